#include "platform/linux/ServiceInstaller.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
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
    // Where plain char is signed, a byte above 127 would be negative and pass for a control
    // character in the test below.
    unsigned char u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u == 0x7f || ch == '"' || ch == '\'' || ch == '\\') return false;
  }
  // The path must also be absolute; an empty one is refused here.
  return !path.empty() && path[0] == '/';
}

// The path with its refused characters made visible, for the error text.
std::string Printable(const std::string& path) {
  std::string out;
  for (char ch : path) {
    unsigned char u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u == 0x7f) {
      // Room for four characters and the closing zero: byte 10 becomes \x0a.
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
  // For example /opt/50%/é, stored as UTF-8, becomes "/opt/50%%/\xc3\xa9" with the quotation
  // marks. Quotation marks and backslashes get no escape here, because UnitText refuses such paths
  // before it calls this.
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

// A system account as the kernel checks it: its user number and every group it is in.
struct Account {
  uid_t uid;
  std::vector<gid_t> groups;
};

Account LookUpAccount(const std::string& name) {
  std::vector<char> buf(16384);
  passwd pw;
  passwd* found = nullptr;
  const int r = getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
  if (found == nullptr) {
    if (r != 0) RaiseSystemError(r);
    throw std::runtime_error("there is no account " + name +
                             " for the service to run as: create it first (sudo useradd --system "
                             "--no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin " +
                             name + ")");
  }
  Account account{pw.pw_uid, {}};
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  while (getgrouplist(name.c_str(), pw.pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
  }
  groups.resize(static_cast<std::size_t>(count));
  account.groups = std::move(groups);
  return account;
}

// Whether the mode bits let `account` write the file `st`, as the kernel
// chooses among them: the owner's, else the group's, else the others'.
bool MayWrite(const struct stat& st, const Account& account) {
  if (st.st_uid == account.uid) return (st.st_mode & S_IWUSR) != 0;
  if (std::find(account.groups.begin(), account.groups.end(), st.st_gid) != account.groups.end()) {
    return (st.st_mode & S_IWGRP) != 0;
  }
  return (st.st_mode & S_IWOTH) != 0;
}

// Who else but root could write the file or folder `st`, as the subject of a
// refusal ("the account alice", "the group staff", "any account"); empty when
// no one. The account running -install counts as root: it may write the unit
// folder, and a file it owns is as safe as its own unit. A folder with the
// sticky bit lets others add entries but not rename its owner's.
std::string OtherWriter(const struct stat& st, bool sticky) {
  if (st.st_uid != 0 && st.st_uid != geteuid()) {
    std::vector<char> buf(16384);
    passwd pw;
    passwd* found = nullptr;
    getpwuid_r(st.st_uid, &pw, buf.data(), buf.size(), &found);
    return "the account " + (found ? std::string(found->pw_name) : std::to_string(st.st_uid));
  }
  if (sticky) return "";
  if ((st.st_mode & S_IWGRP) != 0) {
    std::vector<char> buf(16384);
    group gr;
    group* found = nullptr;
    getgrgid_r(st.st_gid, &gr, buf.data(), buf.size(), &found);
    return "the group " + (found ? std::string(found->gr_name) : std::to_string(st.st_gid));
  }
  return (st.st_mode & S_IWOTH) != 0 ? "any account" : "";
}

// The path as one word for the shell, for the commands in the error texts. The
// path holds no apostrophe: the unit's text refused it before.
std::string ShellWord(const std::string& path) {
  for (char ch : path) {
    const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                       std::string_view("/._-+:@%,").find(ch) != std::string_view::npos;
    if (!plain) {
      return "'" + path + "'";
    }
  }
  return path;
}

// A path as one double-quoted word of a list of paths (ReadWritePaths=),
// which systemd reads without undoing C escapes: the bytes as they are, "%"
// doubled. The path is valid UTF-8 and holds no '"' or '\\'.
std::string QuotedListPath(const std::string& path) {
  std::string out = "\"";
  for (char ch : path) out += ch == '%' ? std::string("%%") : std::string(1, ch);
  return out + "\"";
}

// Whether systemd would take the text as UTF-8: shortest forms only, no
// surrogates, nothing above U+10FFFF.
bool ValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80           ? 1
                               : (lead >> 5) == 0x6  ? 2
                               : (lead >> 4) == 0xe  ? 3
                               : (lead >> 3) == 0x1e ? 4
                                                     : 0;
    if (length == 0 || i + length > text.size()) return false;
    std::uint32_t code = length == 1 ? lead : lead & (0x7f >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      code = (code << 6) | (next & 0x3f);
    }
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
    i += length;
  }
  return true;
}

// The same folder that sd_booted looks for: it exists when systemd is the running init, not merely
// installed.
bool SystemdRuns() {
  struct stat st;
  return stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

// write may take fewer bytes than asked, so each round goes on after the part already taken.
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

// Blocks until systemctl has ended. The pipe is read to its end before waitpid: a child with more
// text than the pipe holds would otherwise wait for a reader while this process waits for the
// child.
void RunSystemctl(const std::vector<std::string>& args) {
  int pipe_fds[2];
  // Both ends close on exec, so systemctl holds no stray copies; the duplicate made as descriptor
  // 2 below stays open because dup2 does not carry the flag over.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) RaiseSystemError(errno);
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);

  std::vector<char*> argv;
  std::string program = "systemctl";
  argv.push_back(program.data());
  // posix_spawnp wants writable char pointers, hence the copies. Neither they nor program may
  // change once argv points into them.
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
  // Without these flags the signal mask and the default set above would be ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int r = posix_spawnp(&pid, "systemctl", &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself instead of setting errno. The check follows the
  // two destroy calls so that a failure frees them too.
  if (r != 0) RaiseSystemError(r);
  // While this process holds a write end, the read below would never see the end of the pipe.
  // Release keeps the guard from closing the same number again.
  close(write_end.Release());

  std::string output;
  char buf[512];
  for (;;) {
    ssize_t n = read(read_end.Get(), buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      // The end of the pipe or a read error; the text gathered so far is kept either way, and the
      // exit status decides the outcome.
      break;
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) RaiseSystemError(errno);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  // Trailing line ends would break the quoted message that Execute builds from this text.
  while (!output.empty() &&
         (output.back() == '\n' || output.back() == '\r' || output.back() == ' ')) {
    output.pop_back();
  }
  if (!output.empty()) throw std::runtime_error(output);
  // systemctl failed without a word, so the status has to serve; -1 stands for an end by a signal.
  throw std::runtime_error("systemctl " + (args.empty() ? std::string() : args[0]) +
                           " ended with status " +
                           std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
}

std::string ServiceUsageText(const std::string& program) {
  return "Usage: " + program + " [-install | -uninstall] [-silent] | -check [-timeout N]\n"
         "       | -status [SECTION] [-json] [-timeout N] | -run SECTION TASK_ID [-force] [-timeout N]\n"
         "       | -help | -version\n"
         "  (no switch)  run the scheduler in the foreground, as the systemd unit does\n"
         "  -install     write and enable the systemd unit " + std::string(ServiceInstaller::kUnitName) + "\n"
         "  -uninstall   disable and remove that unit\n"
         "  -silent      with -install or -uninstall: no message on success\n" +
         PortableSwitchesText();
}

void RunSystemctlOnThisMachine(const std::vector<std::string>& args) {
  if (SystemdRuns()) return RunSystemctl(args);
  // Without a running manager there is nothing to reload, and the unit's links
  // are made or removed in the files themselves.
  if (!args.empty() && args[0] == "daemon-reload") return;
  // The option goes first: enable with a unit name becomes systemctl --root=/ enable and that
  // name.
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
  // unique drops only equal neighbours, so the sort must come first. Duplicates are normal where
  // /lib is a link to /usr/lib and both are searched.
  std::sort(units.begin(), units.end());
  units.erase(std::unique(units.begin(), units.end()), units.end());
  return units;
}

ServiceInstaller::ServiceInstaller(std::string unit_folder, SystemctlRunner systemctl,
                                   std::ostream* out, std::ostream* err,
                                   std::vector<std::string> firebird_unit_folders,
                                   std::vector<std::string> package_unit_folders,
                                   std::string account)
    : unit_folder_(std::move(unit_folder)),
      systemctl_(std::move(systemctl)),
      out_(out ? out : &std::cout),
      err_(err ? err : &std::cerr),
      firebird_unit_folders_(std::move(firebird_unit_folders)),
      package_unit_folders_(std::move(package_unit_folders)),
      account_(std::move(account)) {}

std::string ServiceInstaller::UnitPath() const { return unit_folder_ + "/" + kUnitName; }

std::string ServiceInstaller::PackageUnitPath() const {
  for (const std::string& folder : package_unit_folders_) {
    const std::string path = folder + "/" + kUnitName;
    struct stat st;
    // lstat, so that a link counts as a unit even when its target is missing.
    if (lstat(path.c_str(), &st) == 0) return path;
  }
  return "";
}

std::string ServiceInstaller::UnitText(const std::string& executable_path,
                                       const std::vector<std::string>& firebird_units,
                                       const std::string& account) {
  if (!SystemdTakesPath(executable_path)) {
    throw std::runtime_error(
        "systemd cannot start a program whose path holds a control character, a quotation "
        "mark, an apostrophe or a backslash; move it to a folder without one: " +
        Printable(executable_path));
  }
  if (!ValidUtf8(executable_path)) {
    throw std::runtime_error(
        "systemd cannot let the service write a folder whose name is not UTF-8; move the program to "
        "a folder whose path is: " + Printable(executable_path));
  }
  std::string after = "network-online.target";
  for (const std::string& unit : firebird_units) after += " " + unit;
  const std::string folder = executable_path.substr(0, executable_path.rfind('/') + 1);
  // docs/operations.md gives each setting in one line, and how a drop-in relaxes it.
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
         // Room for the largest pool of OwnThread sections ticking at once, each with its connection, and for
         // OnFailure's commands; soft and hard alike, so that the service has nothing to raise.
         "LimitNOFILE=65536\n"
         "\n"
         "User=" + account + "\n"
         "Group=" + account + "\n"
         "UMask=0027\n"
         "\n"
         "NoNewPrivileges=yes\n"
         "CapabilityBoundingSet=\n"
         "ProtectSystem=strict\n"
         "ReadWritePaths=" + QuotedListPath(folder) + "\n"
         "ProtectHome=yes\n"
         "PrivateTmp=yes\n"
         "PrivateDevices=yes\n"
         "PrivateUsers=yes\n"
         "ProtectKernelTunables=yes\n"
         "ProtectKernelModules=yes\n"
         "ProtectKernelLogs=yes\n"
         "ProtectControlGroups=yes\n"
         "ProtectClock=yes\n"
         "ProtectHostname=yes\n"
         "ProtectProc=invisible\n"
         "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n"
         "RestrictNamespaces=yes\n"
         "RestrictRealtime=yes\n"
         "RestrictSUIDSGID=yes\n"
         "LockPersonality=yes\n"
         "MemoryDenyWriteExecute=yes\n"
         "RemoveIPC=yes\n"
         "SystemCallArchitectures=native\n"
         "SystemCallFilter=@system-service\n"
         "SystemCallFilter=~@privileged @resources\n"
         "SystemCallErrorNumber=EPERM\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

void ServiceInstaller::CheckLayout(const std::string& executable_path, const std::string& account) {
  const Account who = LookUpAccount(account);
  const std::string& program = executable_path;
  const std::string word = ShellWord(program);
  const std::string service = "the account " + account;
  struct stat st;
  if (lstat(program.c_str(), &st) != 0) RaiseSystemError(errno);
  std::string writer = st.st_uid == who.uid || MayWrite(st, who) ? service : OtherWriter(st, false);
  if (!writer.empty()) {
    throw std::runtime_error(writer + " could change " + program +
                             ", a program root runs too: give it to root (sudo chown root:root " + word +
                             " && sudo chmod 755 " + word + ")");
  }
  // The program's folder, then each folder above it up to the root.
  std::string path = program.substr(0, program.rfind('/'));
  // Not `path = "/"`: GCC 12 at -O3 takes that for an overlapping copy (-Wrestrict).
  if (path.empty()) path.push_back('/');
  for (bool first = true;; first = false) {
    if (lstat(path.c_str(), &st) != 0) RaiseSystemError(errno);
    const bool sticky = (st.st_mode & S_ISVTX) != 0;
    writer = st.st_uid == who.uid || (MayWrite(st, who) && !sticky) ? service : OtherWriter(st, sticky);
    if (!writer.empty()) {
      const std::string folder = ShellWord(path);
      if (first) {
        throw std::runtime_error(
            writer + " could replace the program in " + path +
            ": give the folder to root, writable by the account's group with the sticky bit (sudo chown root:" +
            account + " " + folder + " && sudo chmod 1770 " + folder + ")");
      }
      throw std::runtime_error(writer + " could replace the folders in " + path +
                               ", the program's among them: give it to root and let no one else write it "
                               "(sudo chown root " + folder + " && sudo chmod go-w " + folder + ")");
    }
    if (path == "/") break;
    const std::size_t slash = path.rfind('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
}

void ServiceInstaller::Install() {
  if (const std::string packaged = PackageUnitPath(); !packaged.empty()) {
    throw std::runtime_error("a package installed the service already, as " + packaged +
                             ": start and stop it with systemctl, change it with 'systemctl edit " +
                             kServiceName + "', or remove the package before installing by hand");
  }
  const std::string program = Env::Default()->ExecutablePath();
  const std::string text = UnitText(program, LocalFirebirdUnits(firebird_unit_folders_), account_);
  CheckLayout(program, account_);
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
    // Saved at once, because PackageUnitPath makes system calls that may overwrite errno.
    const int error = errno;
    if (const std::string packaged = PackageUnitPath(); error == ENOENT && !packaged.empty()) {
      throw std::runtime_error("the service belongs to the package that installed " + packaged +
                               ": remove the package instead");
    }
    RaiseSystemError(error);
  }
  // Done before the unlink: if disabling fails, the exception leaves the unit file in place and
  // the uninstall can be repeated.
  systemctl_({"disable", kUnitName});
  if (unlink(path.c_str()) != 0) RaiseSystemError(errno);
  // A running manager keeps the unit it has loaded until it reads the folders again.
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
    // The note about the configuration goes to standard error even with -silent, and the exit
    // status stays 0.
    const std::string note = MissingConfigurationNote(Env::Default()->ExecutableDirectory());
    if (!note.empty()) *err_ << note << std::endl;
  }
  return 0;
}

int ExecuteServiceInstaller(const ServiceCommand& command) { return ServiceInstaller().Execute(command); }

}  // namespace koravel
