#include "platform/windows/ServiceInstaller.h"

#include <windows.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <utility>

#include "platform/Env.h"
#include "platform/ServiceHost.h"
#include "platform/windows/ServiceControl.h"
#include "platform/windows/SystemMessage.h"

namespace koravel {
namespace {

void Install(SC_HANDLE manager) {
  // Quoted, so that a folder with a blank in its name is not read as a program
  // followed by arguments.
  std::string image_path = Env::Default()->ExecutablePath();
  image_path.insert(image_path.begin(), '"');
  image_path.push_back('"');
  ServiceHandle service(CreateServiceA(manager, kServiceName, kServiceDisplayName,
                                       SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                       SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                       image_path.c_str(), nullptr, nullptr, nullptr, nullptr,
                                       nullptr));
  if (service.Get() == nullptr) RaiseLastServiceError();
}

void Uninstall(SC_HANDLE manager) {
  ServiceHandle service(OpenServiceA(manager, kServiceName, SERVICE_ALL_ACCESS));
  if (service.Get() == nullptr) RaiseLastServiceError();
  if (!DeleteService(service.Get())) RaiseLastServiceError();
}

}  // namespace

int ShowMessageBox(const std::string& text, const std::string& caption, unsigned style) {
  const int result = MessageBoxA(nullptr, text.c_str(), caption.c_str(), style);
  if (result <= 0) {
    // The style also carries button bits, so the icon bits are masked out before comparing.
    std::ostream& out = (style & MB_ICONMASK) == MB_ICONERROR ? std::cerr : std::cout;
    out << text << std::endl;
  }
  return result;
}

ServiceInstaller::ServiceInstaller(MessageBoxFunction message_box)
    : message_box_(std::move(message_box)) {}

// The outcome texts are what administrators' install scripts look for: keep
// them byte for byte.
int ServiceInstaller::Execute(const ServiceCommand& command) {
  if (command.action != ServiceCommand::kInstall && command.action != ServiceCommand::kUninstall) {
    return 0;
  }
  const bool install = command.action == ServiceCommand::kInstall;
  ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (manager.Get() == nullptr) {
    // Nothing can be registered; the box tells why, in the system's words.
    message_box_(SystemMessageText(GetLastError()), kServiceDisplayName, MB_OK | MB_ICONERROR);
    return 1;
  }
  try {
    if (install) {
      Install(manager.Get());
    } else {
      Uninstall(manager.Get());
    }
  } catch (const std::exception& e) {
    message_box_(std::string("Service \"") + kServiceDisplayName + "\" failed to " +
                     (install ? "install" : "uninstall") + " with error: \"" + e.what() + "\"",
                 kServiceDisplayName, MB_OK | MB_ICONERROR);
    return 1;
  }
  // Only the success box depends on silent; the failure paths above have already shown theirs and
  // returned 1.
  if (!command.silent) {
    std::string text = install ? "Service installed successfully" : "Service uninstalled successfully";
    const std::string note = install ? MissingConfigurationNote(Env::Default()->ExecutableDirectory()) : "";
    if (!note.empty()) text += "\n\n" + note;
    message_box_(text, kServiceDisplayName, MB_OK | MB_ICONINFORMATION);
  }
  return 0;
}

// Uses the default ShowMessageBox, so the outcome reaches the real screen or the console streams.
int ExecuteServiceInstaller(const ServiceCommand& command) { return ServiceInstaller().Execute(command); }

std::string ServiceUsageText(const std::string& program) {
  return "Usage: " + program + " [-install | -uninstall] [-silent] | -check [-timeout N]\n"
         "       | -status [SECTION] [-json] [-timeout N] | -run SECTION TASK_ID [-force] [-timeout N]\n"
         "       | -help | -version\n"
         "  (no switch)  run as the service " + std::string(kServiceName) + "; the service control\n"
         "               manager starts it so (sc start " + kServiceName + ")\n"
         "  -install     register the service \"" + kServiceDisplayName + "\", started\n"
         "               automatically under the LocalSystem account\n"
         "  -uninstall   remove that service\n"
         "  -silent      with -install or -uninstall: no message box on success\n" +
         PortableSwitchesText();
}

}  // namespace koravel
