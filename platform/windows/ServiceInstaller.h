// Installing and uninstalling the Windows service through the service control
// manager, with the outcome shown in message boxes. Main thread of a run that
// never serves as the service.
#pragma once

#include <functional>
#include <string>

#include "platform/ServiceCommand.h"

namespace koravel {

// Shows one message box with `text`, `caption` and the MB_* `style`, and
// returns what MessageBoxA returns (0 or less when no box could be shown).
using MessageBoxFunction =
    std::function<int(const std::string& text, const std::string& caption, unsigned style)>;

// MessageBoxA without an owner window. Where no box can be shown (a session
// without a desktop), the text goes to standard output, or to standard error
// for an error box, so that whoever ran the switch still learns the outcome.
int ShowMessageBox(const std::string& text, const std::string& caption, unsigned style);

// Registers and removes the service through the service control manager: the
// service name, the display name, a Win32 service of its own process (0x10),
// started automatically (2), normal error control (1), the LocalSystem account,
// and the executable's full path in double quotation marks as its image path.
class ServiceInstaller {
 public:
  // `message_box` shows the outcome's text; tests pass one that records it.
  explicit ServiceInstaller(MessageBoxFunction message_box = ShowMessageBox);

  // Installs or uninstalls as `command` says and shows the outcome's text: an
  // information box after success (none with SILENT), an error box after a
  // failure (also with SILENT). Returns the exit status: 0 after success, 1
  // after an error. Nothing for kRun.
  int Execute(const ServiceCommand& command);

 private:
  MessageBoxFunction message_box_;
};

}  // namespace koravel
