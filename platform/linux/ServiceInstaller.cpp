#include "platform/linux/ServiceInstaller.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "platform/Ascii.h"
#include "platform/Env.h"
#include "platform/EventLog.h"
#include "platform/ServiceHost.h"
#include "platform/linux/UniqueFd.h"

extern char** environ;

namespace koravel {
namespace {

[[noreturn]] void RaiseSystemError(int errnum) {
  throw std::runtime_error(SystemErrorText(errnum));
}

// What systemd refuses in the program's path however it is quoted: control
// characters, quotation marks, apostrophes and backslashes ("Executable name contains
// special characters").
bool SystemdTakesPath(const std::string& path) {
  for (char ch : path) {
    unsigned char u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u == 0x7f || ch == '"' || ch == '\'' || ch == '\\') return false;
  }
  return !path.empty() && path[0] == '/';
}

// The path with its refused characters made visible, for the error text.
std::string Printable(const std::string& path) {
  std::string out;
  for (char ch : path) {
    unsigned char u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u == 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", u);
      out += hex;
    } else {
      out += ch;
    }
  }
  return out;
}

// A path that systemd takes, as one double-quoted word of ExecStart= that its
// parser reads back as the same bytes. "%" would start a specifier, so it is
// doubled. A byte above 127 is written as \x and two hex digits, since systemd
// ignores a line that is not valid UTF-8. "$" stays as it is: systemd expands
// no variables in the program's path, and "$$" would name another file.
std::string QuotedExecPath(const std::string& path) {
  std::string out = "\"";
  for (char ch : path) {
    unsigned char u = static_cast<unsigned char>(ch);
    if (ch == '%') {
      out += "%%";
    } else if (u >= 0x80) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", u);
      out += hex;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

bool SystemdRuns() {
  struct stat st;
  return stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

void WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseSystemError(errno);
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

void RunSystemctl(const std::vector<std::string>& args) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) RaiseSystemError(errno);
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);

  std::vector<char*> argv;
  std::string program = "systemctl";
  argv.push_back(program.data());
  std::vector<std::string> copies(args);
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.Get(), 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The program may have blocked its control signals; systemctl must not inherit that.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // The service ignores SIGPIPE; systemctl gets the default back.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &pipe);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int r = posix_spawnp(&pid, "systemctl", &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (r != 0) RaiseSystemError(r);
  close(write_end.Release());

  std::string output;
  char buf[512];
  for (;;) {
    ssize_t n = read(read_end.Get(), buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) RaiseSystemError(errno);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  while (!output.empty() &&
         (output.back() == '\n' || output.back() == '\r' || output.back() == ' ')) {
    output.pop_back();
  }
  if (!output.empty()) throw std::runtime_error(output);
  throw std::runtime_error("systemctl " + (args.empty() ? std::string() : args[0]) +
                           " ended with status " +
                           std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
}

std::string ServiceUsageText(const std::string& program) {
  return "Usage: " + program + " [-install | -uninstall] [-silent] | -check | -help | -version\n"
         "  (no switch)  run the scheduler in the foreground, as the systemd unit does\n"
         "  -install     write and enable the systemd unit " + std::string(ServiceInstaller::kUnitName) + "\n"
         "  -uninstall   disable and remove that unit\n"
         "  -silent      with -install or -uninstall: no message on success\n"
         "  -check       read Koravel.ini, connect to each database and check its tasks table;\n"
         "               runs no task, changes nothing; exit status 0 when every section is usable\n"
         "  -help        this text (also --help, -h, /?)\n"
         "  -version     the program's version (also --version)\n"
         "Switches ignore case and may begin with - or /.\n";
}

void RunSystemctlOnThisMachine(const std::vector<std::string>& args) {
  if (SystemdRuns()) return RunSystemctl(args);
  // Without a running manager there is nothing to reload, and the unit's links
  // are made or removed in the files themselves.
  if (!args.empty() && args[0] == "daemon-reload") return;
  std::vector<std::string> offline{"--root=/"};
  offline.insert(offline.end(), args.begin(), args.end());
  RunSystemctl(offline);
}

std::vector<std::string> LocalFirebirdUnits(const std::vector<std::string>& unit_folders) {
  std::vector<std::string> units;
  for (const std::string& folder : unit_folders) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) continue;
    while (const dirent* entry = readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name.starts_with("firebird") && name.ends_with(".service")) units.emplace_back(name);
    }
    closedir(dir);
  }
  std::sort(units.begin(), units.end());
  units.erase(std::unique(units.begin(), units.end()), units.end());
  return units;
}

ServiceInstaller::ServiceInstaller(std::string unit_folder, SystemctlRunner systemctl,
                                   std::ostream* out, std::ostream* err,
                                   std::vector<std::string> firebird_unit_folders,
                                   std::vector<std::string> package_unit_folders)
    : unit_folder_(std::move(unit_folder)),
      systemctl_(std::move(systemctl)),
      out_(out ? out : &std::cout),
      err_(err ? err : &std::cerr),
      firebird_unit_folders_(std::move(firebird_unit_folders)),
      package_unit_folders_(std::move(package_unit_folders)) {}

std::string ServiceInstaller::UnitPath() const { return unit_folder_ + "/" + kUnitName; }

std::string ServiceInstaller::PackageUnitPath() const {
  for (const std::string& folder : package_unit_folders_) {
    const std::string path = folder + "/" + kUnitName;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) return path;
  }
  return "";
}

std::string ServiceInstaller::UnitText(const std::string& executable_path,
                                       const std::vector<std::string>& firebird_units) {
  if (!SystemdTakesPath(executable_path)) {
    throw std::runtime_error(
        "systemd cannot start a program whose path holds a control character, a quotation "
        "mark, an apostrophe or a backslash; move it to a folder without one: " +
        Printable(executable_path));
  }
  std::string after = "network-online.target";
  for (const std::string& unit : firebird_units) after += " " + unit;
  return std::string("[Unit]\n") + "Description=" + kServiceDisplayName + "\n" +
         "Wants=network-online.target\n"
         "After=" + after + "\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=" + QuotedExecPath(executable_path) + "\n"
         "Restart=on-failure\n"
         // A stop that waits for a running task asks for more time (StopWait bounds it); this bounds one that hangs.
         "TimeoutStopSec=90s\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

void ServiceInstaller::Install() {
  if (const std::string packaged = PackageUnitPath(); !packaged.empty()) {
    throw std::runtime_error("a package installed the service already, as " + packaged +
                             ": start and stop it with systemctl, change it with 'systemctl edit " +
                             kServiceName + "', or remove the package before installing by hand");
  }
  const std::string text =
      UnitText(Env::Default()->ExecutablePath(), LocalFirebirdUnits(firebird_unit_folders_));
  const std::string path = UnitPath();
  {
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd.Get() < 0) RaiseSystemError(errno);
    try {
      WriteAll(fd.Get(), text);
      if (close(fd.Release()) != 0) RaiseSystemError(errno);
    } catch (...) {
      unlink(path.c_str());
      throw;
    }
  }
  try {
    systemctl_({"enable", kUnitName});
  } catch (const std::exception& e) {
    unlink(path.c_str());
    throw std::runtime_error(std::string("the unit could not be enabled, so it was removed again: ") +
                             e.what());
  }
}

void ServiceInstaller::Uninstall() {
  const std::string path = UnitPath();
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    const int error = errno;
    if (const std::string packaged = PackageUnitPath(); error == ENOENT && !packaged.empty()) {
      throw std::runtime_error("the service belongs to the package that installed " + packaged +
                               ": remove the package instead");
    }
    RaiseSystemError(error);
  }
  systemctl_({"disable", kUnitName});
  if (unlink(path.c_str()) != 0) RaiseSystemError(errno);
  systemctl_({"daemon-reload"});
}

// The outcome texts are what administrators' install scripts look for: keep
// them byte for byte.
int ServiceInstaller::Execute(const ServiceCommand& command) {
  if (command.action == ServiceCommand::kRun) return 0;
  const bool install = command.action == ServiceCommand::kInstall;
  try {
    if (install) {
      Install();
    } else {
      Uninstall();
    }
  } catch (const std::exception& e) {
    *err_ << "Service \"" << kServiceDisplayName << "\" failed to "
          << (install ? "install" : "uninstall") << " with error: \"" << e.what() << "\""
          << std::endl;
    return 1;
  }
  if (!command.silent) {
    *out_ << (install ? "Service installed successfully" : "Service uninstalled successfully")
          << std::endl;
  }
  if (install) {
    const std::string note = MissingConfigurationNote(Env::Default()->ExecutableDirectory());
    if (!note.empty()) *err_ << note << std::endl;
  }
  return 0;
}

int ExecuteServiceInstaller(const ServiceCommand& command) { return ServiceInstaller().Execute(command); }

}  // namespace koravel
