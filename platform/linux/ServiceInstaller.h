// Installing and uninstalling the systemd unit FirebirdVexoScheduler.service:
// written into the unit folder and enabled, or disabled and removed; the
// information text goes to standard output, the error text to standard error.
// Main thread of a run that never serves as the service.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "platform/ServiceCommand.h"

namespace koravel {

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

// Folders where packages put their units: the koravel package's unit lives
// there, and a unit of the service's name there belongs to a package.
inline const std::vector<std::string> kPackageUnitFolders = {"/lib/systemd/system",
                                                             "/usr/lib/systemd/system"};

class ServiceInstaller {
 public:
  static constexpr char kDefaultUnitFolder[] = "/etc/systemd/system";
  static constexpr char kUnitName[] = "FirebirdVexoScheduler.service";
  // The system account the unit runs the service as.
  static constexpr char kServiceAccount[] = "koravel";

  // `unit_folder` receives the unit file; `systemctl` enables and disables it;
  // `out` and `err` receive the texts (default std::cout and std::cerr);
  // `firebird_unit_folders` are searched for a local Firebird server's unit,
  // `package_unit_folders` for the unit a package installed; the unit runs the
  // service as `account`.
  explicit ServiceInstaller(std::string unit_folder = kDefaultUnitFolder,
                            SystemctlRunner systemctl = RunSystemctlOnThisMachine,
                            std::ostream* out = nullptr, std::ostream* err = nullptr,
                            std::vector<std::string> firebird_unit_folders = kUnitFolders,
                            std::vector<std::string> package_unit_folders = kPackageUnitFolders,
                            std::string account = kServiceAccount);

  // Installs or uninstalls as `command` says and writes the outcome's text.
  // Returns the exit status: 0 after success, 1 after an error. Nothing for kRun.
  int Execute(const ServiceCommand& command);

  // Writes the unit for the running executable and enables it, whether or not
  // systemd runs. Raises std::runtime_error with the system's text: an existing
  // unit fails with "File exists", a path systemd cannot start fails before
  // anything is written. A unit written but not enabled is removed again. When
  // a package installed the service, nothing is written: a unit in the unit
  // folder would hide the package's, and the service would run another program
  // than the one the package installs and upgrades.
  void Install();
  // Disables and removes the unit. Raises std::runtime_error with the system's
  // text: a missing unit fails with "No such file or directory", or says that
  // the package owns the service when only the package's unit exists.
  void Uninstall();

  // The unit's text for an executable at `executable_path`, ordered after the
  // network and after `firebird_units` (without requiring them), run as
  // kServiceAccount with the system read-only but for the executable's folder.
  // The package's unit is this text too (koravel-unit writes it). Raises
  // std::runtime_error for a path that systemd refuses whatever the quoting:
  // one holding a control character, '"', '\'' or '\\', not absolute, or not
  // valid UTF-8 (which ReadWritePaths= cannot name).
  static std::string UnitText(const std::string& executable_path,
                              const std::vector<std::string>& firebird_units = {},
                              const std::string& account = kServiceAccount);

  // Raises std::runtime_error, with the commands that mend it, when `account`
  // does not exist or when it or any other account but root (and the one
  // running this) could replace what root runs too (koravel -check and
  // -version by hand, the upgrade steps), as sshd's StrictModes judges a
  // user's files: the program at `executable_path` (owned by another account,
  // or writable by a group or by others), its folder or any folder above
  // (owned by another account, or writable by a group or others without the
  // sticky bit, which would let them rename what it holds). The service
  // account is named first when it is among those who could. The owner, group
  // and mode bits count; ACLs are not read. The layout this takes: the folder
  // root:ACCOUNT 1770, the program root's and not writable by others.
  static void CheckLayout(const std::string& executable_path, const std::string& account);

  std::string UnitPath() const;

 private:
  std::string unit_folder_;
  SystemctlRunner systemctl_;
  std::ostream* out_;
  std::ostream* err_;
  std::vector<std::string> firebird_unit_folders_;
  std::vector<std::string> package_unit_folders_;
  std::string account_;

  // The path of the unit a package installed, or "" when there is none.
  std::string PackageUnitPath() const;
};

}  // namespace koravel
