// The install and uninstall switches of the service application. Installing
// writes the systemd unit FirebirdVexoScheduler.service into the unit folder and
// enables it; uninstalling disables and removes it. The information text goes to
// standard output, the error text to standard error. Used on the main thread of
// a run that never serves as the service.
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

// Runs `systemctl` with the given arguments. Raises std::runtime_error with the
// system's or systemctl's own text when it cannot run or fails.
using SystemctlRunner = std::function<void(const std::vector<std::string>& args)>;

// Runs `systemctl` from PATH with an empty signal mask, its output discarded;
// a failure raises the text it wrote to standard error.
void RunSystemctl(const std::vector<std::string>& args);

// The runner the program uses: RunSystemctl when systemd runs
// (/run/systemd/system exists), nothing otherwise.
void RunSystemctlIfSystemd(const std::vector<std::string>& args);

class ServiceInstaller {
 public:
  static constexpr char kDefaultUnitFolder[] = "/etc/systemd/system";
  static constexpr char kUnitName[] = "FirebirdVexoScheduler.service";

  // `unit_folder` receives the unit file; `systemctl` enables and disables it;
  // `out` and `err` receive the texts (default std::cout and std::cerr).
  explicit ServiceInstaller(std::string unit_folder = kDefaultUnitFolder,
                            SystemctlRunner systemctl = RunSystemctlIfSystemd,
                            std::ostream* out = nullptr, std::ostream* err = nullptr);

  // Installs or uninstalls as `command` says and writes the outcome's text.
  // Returns the exit status: 0 after success, 1 after an error. Nothing for kRun.
  int Execute(const ServiceCommand& command);

  // Writes the unit for the running executable and enables it. Raises
  // std::runtime_error with the system's text: an existing unit fails with
  // "File exists". A unit written but not enabled is removed again.
  void Install();
  // Disables and removes the unit. Raises std::runtime_error with the system's
  // text: a missing unit fails with "No such file or directory".
  void Uninstall();

  // The unit's text for an executable at `executable_path`.
  static std::string UnitText(const std::string& executable_path);

  std::string UnitPath() const;

 private:
  std::string unit_folder_;
  SystemctlRunner systemctl_;
  std::ostream* out_;
  std::ostream* err_;
};

}  // namespace koravel
