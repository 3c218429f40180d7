// The command line of the service application and what its install and
// uninstall switches do through the platform's service manager (the systemd
// unit on Linux, the service control manager on Windows). Used on the main
// thread of a run that never serves as the service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace koravel {

// What the command line asks for.
struct ServiceCommand {
  enum Action { kRun, kInstall, kUninstall, kHelp, kVersion, kCheck, kStatus, kRunTask, kUsageError };
  // An action and SILENT, as installers are given them; the rest at its defaults.
  ServiceCommand(Action a = kRun, bool s = false) : action(a), silent(s) {}
  Action action = kRun;
  // Suppresses the information text; errors are still written.
  bool silent = false;
  // With kStatus: the one section to show (empty: every section), and JSON output.
  std::string status_section;
  bool json = false;
  // kRunTask: the two values after RUN, as given, and whether FORCE was given.
  std::string section{};
  std::string task_id{};
  bool force = false;
  // With kCheck, kStatus and kRunTask: the seconds after TIMEOUT (0: no
  // limit); nullopt when not given.
  std::optional<uint32_t> timeout{};
};

// Reads the switches INSTALL, UNINSTALL, SILENT, HELP (also H and ?), VERSION,
// CHECK, STATUS, JSON, RUN with the two arguments after it (SECTION and
// TASK_ID, whatever they hold), FORCE and TIMEOUT with the argument after it
// (whole seconds from 0 to 2147483647, decimal digits only), each behind "-" or
// "/", compared without regard to case, and "--help" and "--version"; STATUS
// (or JSON) may be followed by one argument that is no switch, the section's
// name. argv[0] is the program and is skipped. Any other argument, RUN
// without its two or given twice, and TIMEOUT without its seconds or given
// twice, gives kUsageError. Then HELP wins, then VERSION; CHECK beside
// INSTALL or UNINSTALL, STATUS beside any of these or RUN, JSON without STATUS,
// RUN beside INSTALL, UNINSTALL or CHECK, FORCE without RUN, and TIMEOUT
// without CHECK, STATUS or RUN give kUsageError; INSTALL wins over UNINSTALL,
// then CHECK, then STATUS, then RUN. SILENT alone leaves kRun. With
// kUsageError, `complaint` (when given) receives what is wrong, for a line
// after the program's name: the argument that was not understood ("unknown
// or misplaced argument ...", its control bytes escaped), or what RUN lacks
// ("missing TASK_ID after ...").
ServiceCommand ParseServiceCommand(int argc, char** argv, std::string* complaint = nullptr);

// The usage text: one line per switch, for standard output or standard error.
std::string ServiceUsageText(const std::string& program);
// Its lines for the switches that mean the same on every platform, -check on.
std::string PortableSwitchesText();

// Installs or uninstalls the service as `command` says, with the platform's
// ServiceInstaller, and tells the outcome the platform's way. Returns the exit
// status: 0 after success, 1 after an error; 0 for any other action.
int ExecuteServiceInstaller(const ServiceCommand& command);

// What -install adds, and the service's start writes to standard error, when
// `folder` holds no Koravel.ini; empty when it does.
std::string MissingConfigurationNote(const std::string& folder);

}  // namespace koravel

