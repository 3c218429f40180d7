// The command line and the install and uninstall switches of the service
// application. On Linux, installing writes the systemd unit
// FirebirdVexoScheduler.service into the unit folder and enables it;
// uninstalling disables and removes it; the information text goes to standard
// output, the error text to standard error. On Windows the service control
// manager registers the service. Used on the main thread of a run that never
// serves as the service.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace koravel {

// What the command line asks for.
struct ServiceCommand {
  enum Action { kRun, kInstall, kUninstall, kHelp, kVersion, kCheck, kUsageError };
  Action action = kRun;
  // Suppresses the information text; errors are still written.
  bool silent = false;
};

// Reads the switches INSTALL, UNINSTALL, SILENT, HELP (also H and ?), VERSION
// and CHECK, each behind "-" or "/", compared without regard to case, and
// "--help" and "--version". argv[0] is the program and is skipped. Any other
// argument gives kUsageError. Then HELP wins, then VERSION; CHECK beside INSTALL
// or UNINSTALL gives kUsageError; INSTALL wins over UNINSTALL, then CHECK.
// SILENT alone leaves kRun. With kUsageError, `bad_argument` (when given)
// receives the argument that was not understood.
ServiceCommand ParseServiceCommand(int argc, char** argv, std::string* bad_argument = nullptr);

// The usage text: one line per switch, for standard output or standard error.
std::string ServiceUsageText(const std::string& program);

#ifdef _WIN32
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
#else
// Runs `systemctl` with the given arguments. Raises std::runtime_error with the
// system's or systemctl's own text when it cannot run or fails.
using SystemctlRunner = std::function<void(const std::vector<std::string>& args)>;

// Runs `systemctl` from PATH with an empty signal mask, its output discarded;
// a failure raises the text it wrote to standard error.
void RunSystemctl(const std::vector<std::string>& args);

// The runner the program uses: RunSystemctl when systemd runs
// (/run/systemd/system exists). Otherwise `systemctl --root=/`, which enables
// and disables in the unit files themselves, and nothing for daemon-reload.
void RunSystemctlOnThisMachine(const std::vector<std::string>& args);

// Folders where packages and administrators put unit files.
inline const std::vector<std::string> kUnitFolders = {
    "/etc/systemd/system", "/run/systemd/system", "/usr/local/lib/systemd/system",
    "/lib/systemd/system", "/usr/lib/systemd/system"};

// The Firebird server units installed here ("firebird3.0.service" on Debian):
// names beginning "firebird" and ending ".service" in `unit_folders`, sorted,
// each once. Folders that cannot be read are passed over.
std::vector<std::string> LocalFirebirdUnits(const std::vector<std::string>& unit_folders);

class ServiceInstaller {
 public:
  static constexpr char kDefaultUnitFolder[] = "/etc/systemd/system";
  static constexpr char kUnitName[] = "FirebirdVexoScheduler.service";

  // `unit_folder` receives the unit file; `systemctl` enables and disables it;
  // `out` and `err` receive the texts (default std::cout and std::cerr);
  // `firebird_unit_folders` are searched for a local Firebird server's unit.
  explicit ServiceInstaller(std::string unit_folder = kDefaultUnitFolder,
                            SystemctlRunner systemctl = RunSystemctlOnThisMachine,
                            std::ostream* out = nullptr, std::ostream* err = nullptr,
                            std::vector<std::string> firebird_unit_folders = kUnitFolders);

  // Installs or uninstalls as `command` says and writes the outcome's text.
  // Returns the exit status: 0 after success, 1 after an error. Nothing for kRun.
  int Execute(const ServiceCommand& command);

  // Writes the unit for the running executable and enables it, whether or not
  // systemd runs. Raises std::runtime_error with the system's text: an existing
  // unit fails with "File exists", a path systemd cannot start fails before
  // anything is written. A unit written but not enabled is removed again.
  void Install();
  // Disables and removes the unit. Raises std::runtime_error with the system's
  // text: a missing unit fails with "No such file or directory".
  void Uninstall();

  // The unit's text for an executable at `executable_path`, ordered after the
  // network and after `firebird_units` (without requiring them). Raises
  // std::runtime_error for a path that systemd refuses whatever the quoting:
  // one holding a control character, '"', '\'' or '\\', or not absolute.
  static std::string UnitText(const std::string& executable_path,
                              const std::vector<std::string>& firebird_units = {});

  std::string UnitPath() const;

 private:
  std::string unit_folder_;
  SystemctlRunner systemctl_;
  std::ostream* out_;
  std::ostream* err_;
  std::vector<std::string> firebird_unit_folders_;
};

#endif

}  // namespace koravel
