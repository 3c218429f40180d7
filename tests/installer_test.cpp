/*
 * Tests the path from a command line to an installed systemd unit: the parser's reading of the
 * arguments, the installer's writing or removing of the unit file, and the systemctl calls that
 * follow. Parser rows that neither install nor run the service are also given to the built program
 * as a child process. The installer tests share a fixture that makes its own Env the process-wide
 * default and puts the previous one back, and that replaces systemctl with a recorder. The real
 * systemctl runner is tested against a script placed first on PATH. The unit text is compared
 * whole, read back the way systemd reads it and, where possible, given to systemd-analyze.
 */
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "KoravelVersion.h"
#include "platform/Env.h"
#include "platform/linux/InstanceLock.h"
#include "platform/linux/ServiceInstaller.h"
#include "support/fbtest.h"
#include "support/process.h"

namespace koravel {
namespace {

using Args = std::vector<std::string>;

// Builds an argv with the program's name at index 0, so the arguments under test start at 1. The
// casts only satisfy the char** parameter: the strings are literals or c_str() results and must
// not be written to. The vector carries no null entry at the end, so the parser has nothing but
// the count to stop at.
ServiceCommand Parse(std::initializer_list<const char*> args) {
  std::vector<char*> argv{const_cast<char*>("koravel")};
  for (const char* a : args) argv.push_back(const_cast<char*>(a));
  return ParseServiceCommand(static_cast<int>(argv.size()), argv.data());
}

// Every command line case: what the parser makes of it and, for those that
// neither install nor run the service, what the built program does with it in
// a folder of its own whose Koravel.ini would make a running service log at once.
TEST(ServiceCommandLine, EachArgumentListIsParsedAndAnsweredOrRefused) {
  // Rows left at kNone are parsed but not executed, because the real program would install,
  // uninstall or keep running as the service.
  enum Stream { kNone, kOut, kErr };
  // Rows are filled by position, so the order of these members is part of the table. The defaults
  // let a row stop at the last value that matters to it.
  struct Case {
    std::initializer_list<const char*> args;
    ServiceCommand::Action action;
    bool silent;
    Stream text = kNone;       // where the program's text goes when it is run
    const char* shows = "";    // a piece of that text
    int status = 0;
    const char* status_section = "";
    bool json = false;
    // No value means that -timeout was not given, which differs from a given 0: the "-timeout 0"
    // row expects 0 here.
    std::optional<uint32_t> timeout = std::nullopt;
  };
  // A 300-byte argument must come back as its first 200 bytes followed by its full length. Both
  // strings have to outlive the table, whose rows keep only their c_str() pointers.
  const std::string long_argument(300, 'a');
  const std::string long_shown = "\"" + std::string(200, 'a') + " ... (cut: 300 bytes in all)\"";
  // The project version the build sets, which the packages carry too.
  const std::string version_line = std::string("koravel ") + KORAVEL_VERSION + "\n";
  // Exit statuses in these rows: 0 for help and version, 1 for a check or single task that cannot
  // connect, 2 for a refused command line, 3 when -status has no readable section to report. Help
  // wins over another action, and of -uninstall and -install the later one counts. A timeout is
  // plain digits from 0 to 2147483647: 2147483648, "+5", "-1" and "10s" are refused.
  const Case cases[] = {
      {{}, ServiceCommand::kRun, false},
      {{"-install"}, ServiceCommand::kInstall, false},
      {{"/INSTALL"}, ServiceCommand::kInstall, false},
      {{"-InStAlL", "-silent"}, ServiceCommand::kInstall, true},
      {{"/Silent", "/uninstall"}, ServiceCommand::kUninstall, true},
      {{"-UNINSTALL"}, ServiceCommand::kUninstall, false},
      {{"-uninstall", "/install"}, ServiceCommand::kInstall, false},
      {{"-silent"}, ServiceCommand::kRun, true},
      {{"-help"}, ServiceCommand::kHelp, false, kOut, "Usage: koravel ", 0},
      {{"--help"}, ServiceCommand::kHelp, false, kOut, "-check ", 0},
      {{"-h"}, ServiceCommand::kHelp, false, kOut, "Usage: koravel ", 0},
      {{"/?"}, ServiceCommand::kHelp, false, kOut, "Usage: koravel ", 0},
      {{"/HELP", "-install"}, ServiceCommand::kHelp, false, kOut, "Usage: koravel ", 0},
      {{"-version"}, ServiceCommand::kVersion, false, kOut, version_line.c_str(), 0},
      {{"--VERSION"}, ServiceCommand::kVersion, false, kOut, version_line.c_str(), 0},
      {{"-check", "-install"}, ServiceCommand::kUsageError, false, kErr, "\"-install\"", 2},
      {{"-uninstall", "/check"}, ServiceCommand::kUsageError, false, kErr, "\"-uninstall\"", 2},
      {{"install"}, ServiceCommand::kUsageError, false, kErr, "\"install\"\nUsage: koravel ", 2},
      {{"--install"}, ServiceCommand::kUsageError, false, kErr, "\"--install\"", 2},
      {{"-installx"}, ServiceCommand::kUsageError, false, kErr, "\"-installx\"", 2},
      {{"-install", "--help=1"}, ServiceCommand::kUsageError, false, kErr, "\"--help=1\"", 2},
      {{"-silent", "-"}, ServiceCommand::kUsageError, false, kErr, "\"-\"", 2},
      {{""}, ServiceCommand::kUsageError, false, kErr, "\"\"", 2},
      {{"-v"}, ServiceCommand::kUsageError, false, kErr, "\"-v\"", 2},
      {{"--HELP"}, ServiceCommand::kHelp, false, kOut, "-status [SECTION] [-json]", 0},
      {{"-status"}, ServiceCommand::kStatus, false, kOut,
       "KORAVEL UNKNOWN - 0 failed, 0 missed, 0 ok, 1 section unreadable | ", 3},
      {{"/STATUS", "s", "-JSON"}, ServiceCommand::kStatus, false, kOut, "\"name\":\"S\"", 3, "s", true},
      {{"-status", "-json", "S"}, ServiceCommand::kStatus, false, kOut, "\"readable\":false", 3, "S", true},
      {{"-status", "Nope"}, ServiceCommand::kStatus, false, kOut,
       "KORAVEL UNKNOWN - Koravel.ini has no section Nope; its sections: S\n", 3, "Nope"},
      {{"-json"}, ServiceCommand::kUsageError, false, kErr, "\"-json\"", 2},
      {{"S", "-status"}, ServiceCommand::kUsageError, false, kErr, "\"S\"", 2},
      {{"-status", "S", "T"}, ServiceCommand::kUsageError, false, kErr, "\"T\"", 2},
      {{"-status", "-check"}, ServiceCommand::kUsageError, false, kErr, "\"-check\"", 2},
      {{"-install", "-status"}, ServiceCommand::kUsageError, false, kErr, "\"-install\"", 2},
      {{"-run", "S", "1", "-help"}, ServiceCommand::kHelp, false, kOut, "-run SECTION TASK_ID [-force]", 0},
      {{"-run", "S"}, ServiceCommand::kUsageError, false, kErr,
       "koravel: missing TASK_ID after \"-run S\"\nUsage: koravel ", 2},
      {{"-force", "/RUN"}, ServiceCommand::kUsageError, false, kErr,
       "koravel: missing SECTION and TASK_ID after \"/RUN\"\nUsage: koravel ", 2},
      {{"-check", "x"}, ServiceCommand::kUsageError, false, kErr, "koravel: unknown or misplaced argument \"x\"\n", 2},
      {{"-run", "S", "1", "/run", "S", "2"}, ServiceCommand::kUsageError, false, kErr, "\"/run\"", 2},
      {{"-force"}, ServiceCommand::kUsageError, false, kErr, "\"-force\"", 2},
      {{"-run", "S", "1", "/CHECK"}, ServiceCommand::kUsageError, false, kErr, "\"-check\"", 2},
      {{"-install", "-run", "S", "1"}, ServiceCommand::kUsageError, false, kErr, "\"-install\"", 2},
      {{"-check", "-timeout", "0"}, ServiceCommand::kCheck, false, kOut, "  problem: cannot connect: ", 1, "", false, 0},
      {{"/TIMEOUT", "2147483647", "-status"}, ServiceCommand::kStatus, false, kOut,
       "[S] unreadable: cannot connect: ", 3, "", false, 2147483647},
      {{"-run", "S", "1", "-timeout", "7"}, ServiceCommand::kRunTask, false, kErr,
       "S: ID_TASKS=1 not run: cannot connect: ", 1, "", false, 7},
      {{"-timeout", "5"}, ServiceCommand::kUsageError, false, kErr, "\"-timeout\"", 2},
      {{"-install", "-timeout", "5"}, ServiceCommand::kUsageError, false, kErr, "\"-timeout\"", 2},
      {{"-check", "-timeout"}, ServiceCommand::kUsageError, false, kErr, "\"-timeout\"", 2},
      {{"-check", "-timeout", "10s"}, ServiceCommand::kUsageError, false, kErr, "\"-timeout 10s\"", 2},
      {{"-check", "-timeout", "-1"}, ServiceCommand::kUsageError, false, kErr, "\"-timeout -1\"", 2},
      {{"-check", "-timeout", "+5"}, ServiceCommand::kUsageError, false, kErr, "\"-timeout +5\"", 2},
      {{"-check", "-timeout", "2147483648"}, ServiceCommand::kUsageError, false, kErr, "\"-timeout 2147483648\"", 2},
      {{"-check", "-timeout", "1", "-timeout", "2"}, ServiceCommand::kUsageError, false, kErr, "\"-timeout\"", 2},
      // An argument is shown as a name is, on one line and cut.
      {{"-check", "\x1b[2J\n"}, ServiceCommand::kUsageError, false, kErr, "\"\\x1b[2J\\x0a\"\nUsage: ", 2},
      {{long_argument.c_str()}, ServiceCommand::kUsageError, false, kErr, long_shown.c_str(), 2},
  };
  test::TempDir dir("command_line");
  // The program is copied next to a Koravel.ini of the test's own, so a row cannot pick up the
  // configuration or log of the build folder.
  const std::string exe = dir.File("koravel");
  std::filesystem::copy_file(KORAVEL_BINARY, exe);
  // The database address is port 1 on the loopback interface, where no server is expected. The
  // -check, -status and -run rows therefore reach their "cannot connect" texts without a Firebird
  // server.
  std::ofstream(dir.File("Koravel.ini")) << "[S]\nDatabase=127.0.0.1/1:/nowhere.fdb\nInterval=10\n";
  // Held as the service holds it, so that -status answers for the section alone.
  const InstanceLock service_lock(dir.Path());
  for (const auto& c : cases) {
    // Each argument is quoted in the trace so that an empty one, or one with blanks, can still be
    // told apart in a failure.
    std::string shown;
    for (const char* a : c.args) shown += std::string("'") + a + "' ";
    SCOPED_TRACE(shown);
    const ServiceCommand command = Parse(c.args);
    EXPECT_EQ(command.action, c.action);
    EXPECT_EQ(command.silent, c.silent);
    // The section and the JSON flag are compared for -status alone; what they hold after another
    // action is left open here.
    if (command.action == ServiceCommand::kStatus) {
      EXPECT_EQ(command.status_section, c.status_section);
      EXPECT_EQ(command.json, c.json);
    }
    // A refused command line may have stopped before or after reading -timeout, so its value is
    // not pinned down.
    if (command.action != ServiceCommand::kUsageError) {
      EXPECT_EQ(command.timeout, c.timeout);
    }
    if (c.text == kNone) continue;

    std::vector<std::string> argv{exe};
    for (const char* a : c.args) argv.emplace_back(a);
    test::ChildProcess program(argv, dir.File("out.txt"), dir.File("err.txt"));
    // The row with -timeout 2147483647 has to end within these 20 seconds too, so its connection
    // must fail by itself and not by reaching that timeout.
    EXPECT_EQ(program.Wait(std::chrono::seconds(20)), c.status);
    const std::string out = test::ReadFile(dir.File("out.txt"));
    const std::string err = test::ReadFile(dir.File("err.txt"));
    // The expected piece is searched for in one stream and the other must stay empty, so an error
    // text that also reaches standard output fails the row.
    const std::string& text = c.text == kOut ? out : err;
    EXPECT_NE(text.find(c.shows), std::string::npos) << text;
    EXPECT_EQ((c.text == kOut ? err : out), "");
    // The folder is shared by all rows: once one of them leaves a Log.txt, the rows after it fail
    // here as well, and the first failing row is the one to look at.
    EXPECT_FALSE(std::filesystem::exists(dir.File("Log.txt"))) << "nothing may run";
  }
}

// RUN takes the two arguments after it as they stand, even those that look
// like switches; FORCE and SILENT may stand anywhere beside them.
TEST(ServiceCommandLine, RunTakesTheTwoArgumentsAfterIt) {
  // The task number stays text at this stage. "x" passes the parser as it stands, and in the
  // second row "-install" becomes the section and "-2" the task, so the action remains kRunTask
  // and does not turn into kInstall.
  struct Case {
    std::initializer_list<const char*> args;
    std::string section, task_id;
    bool force, silent;
  } cases[] = {
      {{"-run", "Accounts", "7"}, "Accounts", "7", false, false},
      {{"/Force", "-RUN", "-install", "-2"}, "-install", "-2", true, false},
      {{"-run", "My Section", "x", "-silent", "-force"}, "My Section", "x", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    const ServiceCommand command = Parse(c.args);
    EXPECT_EQ(command.action, ServiceCommand::kRunTask);
    EXPECT_EQ(command.section, c.section);
    EXPECT_EQ(command.task_id, c.task_id);
    EXPECT_EQ(command.force, c.force);
    EXPECT_EQ(command.silent, c.silent);
  }
}

// The executable at `path`; its folder, where Koravel.ini is looked for, is `folder`.
class ExecutableAt final : public EnvWrapper {
 public:
  // The base wraps whatever Env is the default at this moment. The object must therefore be built
  // before it is made the default itself, or it would wrap itself.
  ExecutableAt(std::string path, std::string folder)
      : EnvWrapper(Env::Default()), path_(std::move(path)), folder_(std::move(folder)) {}
  // The path and the folder are set independently, so a test can keep the program in one folder
  // and have Koravel.ini looked for in another, as the installer fixture does.
  std::string ExecutablePath() override { return path_; }
  std::string ExecutableDirectory() override { return folder_; }

 private:
  std::string path_;
  std::string folder_;
};

// An installer writing into a temporary unit folder, with systemctl recorded
// rather than run and the texts captured.
class InstallerTest : public ::testing::Test {
 protected:
  // The members are initialised before this body runs, so env_ is complete when it becomes the
  // default. The replaced Env is kept for the destructor.
  InstallerTest() {
    previous_env_ = Env::SetDefault(&env_);
    std::ofstream(dir.File("Koravel.ini")) << "[Accounts]\nDatabase=dbserver:accounts\n";
    // The folder has to exist before the program is written into it: an ofstream that cannot open
    // its file reports nothing here.
    std::filesystem::create_directory(dir.File("Koravel tools"));
    std::ofstream(program) << "#!/bin/sh\n";
    // The mode is set outright because the installer refuses a program that its group or others
    // may write, and the mode of a new file would depend on the umask of whoever runs the tests.
    chmod(program.c_str(), 0755);
  }
  // The previous Env is put back before the members are destroyed, so the default never points at
  // a dead env_.
  ~InstallerTest() override { Env::SetDefault(previous_env_); }

  // The folders for Firebird and package units are passed in, so units present on the machine
  // running the tests cannot change the result. With the default argument no Firebird unit is
  // found and the unit is ordered after the network alone. The callback holds `this` and the
  // streams are passed by address, so the installer must not outlive the fixture.
  ServiceInstaller MakeInstaller(const std::string& folder, std::vector<std::string> firebird_unit_folders = {}) {
    return ServiceInstaller(
        folder,
        [this](const Args& args) {
          // The call is recorded before the failure is raised, so a test can see what was asked of
          // systemctl even when it fails.
          systemctl_calls.push_back(args);
          if (systemctl_failure) throw std::runtime_error(systemctl_failure);
        },
        &out, &err, std::move(firebird_unit_folders), {package_dir.Path()}, kAccount);
  }
  std::string UnitPath() const { return dir.File("FirebirdVexoScheduler.service"); }
  bool UnitExists() const {
    // Any failure of stat counts as no unit, not just a missing file. A test that takes away
    // access to the folder would read that as absence.
    struct stat st;
    return stat(UnitPath().c_str(), &st) == 0;
  }
  // Truncates a unit that is already there. The stream is a temporary, so the text is flushed and
  // the file closed when the statement ends.
  void WriteUnit(const std::string& text) { std::ofstream(UnitPath()) << text; }

  // An account that exists everywhere and owns none of the test's files.
  static constexpr char kAccount[] = "nobody";
  // Declaration order matters in this group: `program` is built from `dir`, and `env_` from both,
  // so neither may move above what it uses.
  test::TempDir dir{"installer"};
  test::TempDir package_dir{"installer_package"};
  const std::string program = dir.File("Koravel tools") + "/koravel";
  // The trailing slash belongs to the value: messages that name this folder repeat it, as in
  // "There is no Koravel.ini in <folder>/".
  ExecutableAt env_{program, dir.Path() + "/"};
  std::vector<Args> systemctl_calls;
  // Null lets each recorded call succeed. Otherwise it is the text of the exception raised, and it
  // must stay alive while the installer runs; a string literal does.
  const char* systemctl_failure = nullptr;
  std::ostringstream out;
  std::ostringstream err;

 private:
  Env* previous_env_;
};

// The text is compared whole, so adding, dropping or moving a directive in the unit has to be
// repeated here. The program's folder has a blank in its name, which is why both paths appear in
// double quotes, and ReadWritePaths names the folder of the program rather than the one holding
// Koravel.ini.
TEST_F(InstallerTest, InstallWritesAndEnablesTheUnit) {
  EXPECT_EQ(MakeInstaller(dir.Path()).Execute({ServiceCommand::kInstall, false}), 0);
  EXPECT_EQ(test::ReadFile(UnitPath()),
            "[Unit]\n"
            "Description=Firebird-quenta-scheduler\n"
            "Wants=network-online.target\n"
            "After=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStart=\"" + program + "\"\n"
            "Restart=on-failure\n"
            "TimeoutStopSec=90s\n"
            "LimitNOFILE=65536\n"
            "\n"
            "User=nobody\n"
            "Group=nobody\n"
            "UMask=0027\n"
            "\n"
            "NoNewPrivileges=yes\n"
            "CapabilityBoundingSet=\n"
            "ProtectSystem=strict\n"
            "ReadWritePaths=\"" + dir.File("Koravel tools") + "/\"\n"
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
            "WantedBy=multi-user.target\n");
  // No daemon-reload is expected after an install, as "systemctl enable" reloads the manager
  // itself.
  EXPECT_EQ(systemctl_calls, (std::vector<Args>{{"enable", "FirebirdVexoScheduler.service"}}));
  EXPECT_EQ(out.str(), "Service installed successfully\n");
  EXPECT_EQ(err.str(), "");
}

// An administrator who follows the install steps before writing Koravel.ini
// learns that the service will have nothing to do; the install still succeeds.
TEST_F(InstallerTest, InstallWithoutKoravelIniSaysTheServiceStartsWithNoDatabases) {
  // The constructor wrote this file for every test of the fixture, so its absence has to be
  // arranged here.
  std::remove(dir.File("Koravel.ini").c_str());
  const std::string note = "There is no Koravel.ini in " + dir.Path() +
                           "/: the service starts with no databases until one is written there.\n";
  // -silent holds back the success line only. The note goes to the error stream in both passes.
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent" : "not silent");
    out.str("");
    err.str("");
    EXPECT_EQ(MakeInstaller(dir.Path()).Execute({ServiceCommand::kInstall, silent}), 0);
    EXPECT_EQ(out.str(), silent ? "" : "Service installed successfully\n");
    EXPECT_EQ(err.str(), note);
    EXPECT_TRUE(UnitExists());
    // Without this the second pass would meet the first one's unit and fail with "File exists".
    std::remove(UnitPath().c_str());
  }
}

TEST_F(InstallerTest, UninstallDisablesAndRemovesTheUnit) {
  WriteUnit("[Unit]\n");
  EXPECT_EQ(MakeInstaller(dir.Path()).Execute({ServiceCommand::kUninstall, false}), 0);
  EXPECT_FALSE(UnitExists());
  // The order is part of the check: the unit is disabled first, and the manager is told to reload
  // after that.
  EXPECT_EQ(systemctl_calls,
            (std::vector<Args>{{"disable", "FirebirdVexoScheduler.service"}, {"daemon-reload"}}));
  EXPECT_EQ(out.str(), "Service uninstalled successfully\n");
  EXPECT_EQ(err.str(), "");
}

TEST_F(InstallerTest, OutcomesAndTheirTexts) {
  const std::string install_error =
      "Service \"Firebird-quenta-scheduler\" failed to install with error: ";
  const std::string uninstall_error =
      "Service \"Firebird-quenta-scheduler\" failed to uninstall with error: ";
  // unit_before puts a unit in place ahead of the command and unit_after says whether one is there
  // when it ends. Both true means that the command had to leave the existing unit alone.
  struct Case {
    const char* what;
    ServiceCommand command;
    bool unit_before;
    int status;
    std::string out;
    std::string err;
    bool unit_after;
  };
  // The rows come in pairs that show what -silent changes: the success text disappears, while a
  // failure keeps its status 1 and its full text.
  const Case cases[] = {
      {"install, silent", {ServiceCommand::kInstall, true}, false, 0, "", "", true},
      {"install over an existing unit",
       {ServiceCommand::kInstall, false},
       true,
       1,
       "",
       install_error + "\"File exists\"\n",
       true},
      {"install over an existing unit, silent",
       {ServiceCommand::kInstall, true},
       true,
       1,
       "",
       install_error + "\"File exists\"\n",
       true},
      {"uninstall, silent", {ServiceCommand::kUninstall, true}, true, 0, "", "", false},
      {"uninstall without a unit",
       {ServiceCommand::kUninstall, false},
       false,
       1,
       "",
       uninstall_error + "\"No such file or directory\"\n",
       false},
      {"uninstall without a unit, silent",
       {ServiceCommand::kUninstall, true},
       false,
       1,
       "",
       uninstall_error + "\"No such file or directory\"\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.unit_before) WriteUnit("# an administrator's own unit\n");
    // The streams belong to the fixture and collect over the rows, so each row starts by emptying
    // them.
    out.str("");
    err.str("");
    EXPECT_EQ(MakeInstaller(dir.Path()).Execute(c.command), c.status);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
    EXPECT_EQ(UnitExists(), c.unit_after);
    // Existence alone would not show an overwritten unit, so its content is compared with what was
    // there before the refused install.
    if (c.unit_before && c.unit_after) {
      EXPECT_EQ(test::ReadFile(UnitPath()), "# an administrator's own unit\n");
    }
    // Clears the way for the next row. The result is ignored, as after an uninstall there is
    // nothing left to remove.
    std::remove(UnitPath().c_str());
  }
}

// The package's unit is left to the package: -install writes nothing that would
// hide it, -uninstall says whose it is, and an administrator's unit beside it
// is still removed.
TEST_F(InstallerTest, AServiceFromAPackageIsLeftToThePackage) {
  // The unit has the same file name as the installer's own but lies in the package folder that
  // MakeInstaller passes on. That is how the installer can tell whose service it is.
  const std::string packaged = package_dir.File("FirebirdVexoScheduler.service");
  std::ofstream(packaged) << "# the package's unit\n";

  EXPECT_EQ(MakeInstaller(dir.Path()).Execute({ServiceCommand::kInstall, true}), 1);
  EXPECT_FALSE(UnitExists());
  EXPECT_EQ(err.str(),
            "Service \"Firebird-quenta-scheduler\" failed to install with error: \"a package installed the "
            "service already, as " + packaged + ": start and stop it with systemctl, change it with 'systemctl "
            "edit FirebirdVexoScheduler', or remove the package before installing by hand\"\n");

  // Only the error stream is emptied between the steps. The output stream keeps collecting, so the
  // last check of this test covers all three runs.
  err.str("");
  EXPECT_EQ(MakeInstaller(dir.Path()).Execute({ServiceCommand::kUninstall, false}), 1);
  EXPECT_EQ(err.str(),
            "Service \"Firebird-quenta-scheduler\" failed to uninstall with error: \"the service belongs to "
            "the package that installed " + packaged + ": remove the package instead\"\n");
  // Covers both refusals above: neither the install nor the uninstall got as far as calling
  // systemctl.
  EXPECT_TRUE(systemctl_calls.empty());

  // With both units present the uninstall succeeds, so the refusal above applies only when there
  // is no unit of the administrator's to remove.
  WriteUnit("# an administrator's own unit\n");
  EXPECT_EQ(MakeInstaller(dir.Path()).Execute({ServiceCommand::kUninstall, true}), 0);
  EXPECT_FALSE(UnitExists());
  EXPECT_EQ(test::ReadFile(packaged), "# the package's unit\n");
  EXPECT_EQ(out.str(), "");
}

TEST_F(InstallerTest, FailedEnableLeavesNoUnitBehind) {
  // The recorder raises this text at the enable call, which comes after the unit is written. The
  // installer has to take the file back, return 1 and put the text at the end of its own message.
  systemctl_failure = "Failed to enable unit: Access denied";
  EXPECT_EQ(MakeInstaller(dir.Path()).Execute({ServiceCommand::kInstall, false}), 1);
  EXPECT_FALSE(UnitExists());
  EXPECT_EQ(err.str(),
            "Service \"Firebird-quenta-scheduler\" failed to install with error: "
            "\"the unit could not be enabled, so it was removed again: "
            "Failed to enable unit: Access denied\"\n");
  EXPECT_EQ(out.str(), "");
}

TEST_F(InstallerTest, MissingUnitFolderFailsInstall) {
  // The unit cannot be created in a folder that does not exist, so the install ends with the
  // system's own error text before it reaches the enable call.
  EXPECT_EQ(MakeInstaller(dir.File("absent")).Execute({ServiceCommand::kInstall, false}), 1);
  EXPECT_EQ(err.str(),
            "Service \"Firebird-quenta-scheduler\" failed to install with error: "
            "\"No such file or directory\"\n");
  EXPECT_TRUE(systemctl_calls.empty());
}

// Neither the account the unit runs as nor any other but root may be able to
// swap the program that root runs too (-check, -version, the upgrade steps):
// -install refuses such a layout with the commands that mend it, and writes
// nothing. The account running the test counts as root, as the one running
// -install does; the rows that give a file to another account need root.
TEST_F(InstallerTest, ALayoutAnotherAccountCouldReplaceIsRefused) {
  const passwd* nobody = getpwnam(kAccount);
  ASSERT_NE(nobody, nullptr);
  // The ids are copied at once because getpwnam returns a pointer to storage that its next call,
  // for "daemon" below, may overwrite.
  const uid_t account_uid = nobody->pw_uid;
  const gid_t account_gid = nobody->pw_gid;
  const passwd* daemon = getpwnam("daemon");
  ASSERT_NE(daemon, nullptr);
  const uid_t other_uid = daemon->pw_uid;
  const group* own_group = getgrgid(getegid());
  ASSERT_NE(own_group, nullptr);
  // The messages name a group, not its number. It is looked up from the effective group because
  // that is the one the files are given to below.
  const std::string runner_group = own_group->gr_name;
  const bool root = geteuid() == 0;
  const std::string folder = dir.File("Koravel tools");
  const std::string above = dir.Path();
  // The commands in the messages need the quotes: the folder is called "Koravel tools", and the
  // shell would otherwise split it in two.
  const std::string quoted_program = "'" + program + "'", quoted_folder = "'" + folder + "'";
  // These helpers build the whole expected message around the party that is blamed, so a row has
  // to get both the finding and the repair commands right. Changing a text in the installer means
  // changing it here as well.
  const auto program_error = [&](const std::string& who) {
    return who + " could change " + program + ", a program root runs too: give it to root (sudo chown root:root " +
           quoted_program + " && sudo chmod 755 " + quoted_program + ")";
  };
  const auto folder_error = [&](const std::string& who) {
    return who + " could replace the program in " + folder +
           ": give the folder to root, writable by the account's group with the sticky bit (sudo chown "
           "root:nobody " + quoted_folder + " && sudo chmod 1770 " + quoted_folder + ")";
  };
  const auto above_error = [&](const std::string& who) {
    return who + " could replace the folders in " + above +
           ", the program's among them: give it to root and let no one else write it (sudo chown root " + above +
           " && sudo chmod go-w " + above + ")";
  };
  // When several parties could make the change, one of them is named. With mode 0777 everyone
  // could, and the rows expect the service's own account to be blamed.
  const std::string service = "the account nobody", other = "the account daemon";
  const std::string group = "the group " + runner_group;
  enum Owner { kRunner, kServiceAccount, kOther };
  // One file or folder whose owner or mode departs from the baseline. The path is a pointer to a
  // string of this test, and account_group gives the file to the service account's group in place
  // of the runner's.
  struct Own {
    const std::string* path;
    mode_t mode;
    Owner owner = kRunner;
    bool account_group = false;
  };
  // A row needs root as soon as it gives something to another owner or group; a changed mode alone
  // can be set by the files' owner.
  struct Case {
    const char* what;
    std::vector<Own> layout;
    bool needs_root;
    std::string error;  // empty: installed
    const char* account = kAccount;
  };
  // The sticky bit lets a user remove or rename only his own entries, so 01777 passes where 0777
  // is refused, but the folder's owner is not bound by it, so 01750 owned by the account is
  // refused. In the 0757 row the account is in the file's group and gets that group's r-x, not the
  // rwx of others. It cannot write while outsiders can, hence "any account".
  const Case cases[] = {
      {"the layout the package makes: folder root:group 1770", {{&folder, 01770, kRunner, true}}, true, ""},
      {"a folder anyone may add to, with the sticky bit", {{&folder, 01777}}, false, ""},
      {"a folder above anyone may add to, with the sticky bit", {{&above, 01777}}, false, ""},
      {"a program anyone may write", {{&program, 0777}}, false, program_error(service)},
      {"a program the account's group may write", {{&program, 0775, kRunner, true}}, true, program_error(service)},
      {"a program the account owns", {{&program, 0755, kServiceAccount}}, true, program_error(service)},
      {"a program its owner's group may write, a group the account is not in", {{&program, 0775}}, false,
       program_error(group)},
      {"a program another account owns", {{&program, 0755, kOther}}, true, program_error(other)},
      {"a program others may write, but not the account's group", {{&program, 0757, kRunner, true}}, true,
       program_error("any account")},
      {"a folder anyone may write, without the sticky bit", {{&folder, 0777}}, false, folder_error(service)},
      {"a folder the account owns, sticky or not", {{&folder, 01750, kServiceAccount, true}}, true,
       folder_error(service)},
      {"a folder the account's group may write, without the sticky bit", {{&folder, 0770, kRunner, true}}, true,
       folder_error(service)},
      {"a folder its owner's group may write, without the sticky bit", {{&folder, 0775}}, false,
       folder_error(group)},
      {"a folder another account owns, with the sticky bit", {{&folder, 01755, kOther}}, true, folder_error(other)},
      {"a folder above that anyone may write", {{&above, 0777}}, false, above_error(service)},
      {"a folder above that the account owns", {{&above, 0755, kServiceAccount}}, true, above_error(service)},
      {"a folder above its owner's group may write", {{&above, 0775}}, false, above_error(group)},
      {"a folder above another account owns", {{&above, 0755, kOther}}, true, above_error(other)},
      {"an account that does not exist", {}, false,
       "there is no account koravel-no-such-account for the service to run as: create it first (sudo useradd "
       "--system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin koravel-no-such-account)",
       "koravel-no-such-account"},
  };
  int skipped = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && !root) {
      ++skipped;
      continue;
    }
    // Every row starts from the same accepted layout, all three owned by the runner with mode
    // 0755, so what an earlier row changed cannot decide a later one.
    for (const std::string* path : {&program, &folder, &above}) {
      ASSERT_EQ(chown(path->c_str(), geteuid(), getegid()), 0);
      ASSERT_EQ(chmod(path->c_str(), 0755), 0);
    }
    for (const Own& own : c.layout) {
      const uid_t owner = own.owner == kServiceAccount ? account_uid : own.owner == kOther ? other_uid : geteuid();
      // The owner is set before the mode, as a change of owner may clear mode bits.
      ASSERT_EQ(chown(own.path->c_str(), owner, own.account_group ? account_gid : getegid()), 0);
      ASSERT_EQ(chmod(own.path->c_str(), own.mode), 0);
    }
    systemctl_calls.clear();
    out.str("");
    err.str("");
    // Built by hand because MakeInstaller fixes the account, which the last row of the table
    // changes.
    ServiceInstaller installer(dir.Path(), [this](const Args& args) { systemctl_calls.push_back(args); }, &out,
                               &err, {}, {package_dir.Path()}, c.account);
    const int status = installer.Execute({ServiceCommand::kInstall, true});
    if (c.error.empty()) {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(err.str(), "");
      EXPECT_TRUE(UnitExists());
    } else {
      EXPECT_EQ(status, 1);
      EXPECT_EQ(err.str(), "Service \"Firebird-quenta-scheduler\" failed to install with error: \"" + c.error +
                               "\"\n");
      // A refusal has to come before anything is written or enabled, so neither a unit nor a
      // systemctl call may be left.
      EXPECT_FALSE(UnitExists());
      EXPECT_TRUE(systemctl_calls.empty());
    }
    std::remove(UnitPath().c_str());
  }
  // Reported as skipped rather than passed, so a run without root does not look complete. A row
  // that failed earlier still makes the test fail.
  if (skipped > 0) {
    GTEST_SKIP() << skipped << " rows that give files to another account need root; the others passed";
  }
}

// A stand-in `systemctl` first on PATH: it records its arguments and behaves as
// its first argument asks.
class FakeSystemctl : public ::testing::Test {
 protected:
  // The script logs its arguments, writes one line to each stream and then acts on its first
  // argument: "refuse" adds an error and exits with 1, "mute" exits with 3 and adds nothing,
  // "mask" fails unless its blocked-signal mask is all zeros. Anything else exits with 0. In
  // "mask" it is grep's own mask that is read, which grep inherits from bash.
  FakeSystemctl() {
    const std::string script = dir.File("systemctl");
    // bash, as dash would clear the signal mask the "mask" case looks at.
    std::ofstream(script) << "#!/bin/bash\n"
                             "echo \"$@\" >> \""
                          << dir.File("calls")
                          << "\"\n"
                             "echo 'Created symlink' >&2\n"
                             "echo 'status line'\n"
                             "case \"$1\" in\n"
                             "  refuse) echo 'Failed to enable unit: Access denied' >&2; exit 1;;\n"
                             "  mute) exit 3;;\n"
                             "  mask) grep -q '^SigBlk:[[:space:]]*0*$' /proc/self/status || "
                             "{ grep SigBlk /proc/self/status >&2; exit 1; };;\n"
                             "esac\n";
    // The stream above is closed by now. Linux refuses to execute a file that is still open for
    // writing.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    // Copied into a string because the setenv below may invalidate the pointer from getenv.
    old_path_ = path ? path : "";
    // The old value stays behind the script's folder, as the script itself needs grep from there.
    setenv("PATH", (dir.Path() + ":" + old_path_).c_str(), 1);
  }
  // PATH belongs to the whole process, so it is restored for the tests that run afterwards.
  ~FakeSystemctl() override { setenv("PATH", old_path_.c_str(), 1); }

  test::TempDir dir{"systemctl"};

 private:
  std::string old_path_;
};

TEST_F(FakeSystemctl, FailureRaisesWhatItWroteAndSuccessIsQuiet) {
  // The script writes to both streams here too, so output alone must not be taken for a failure;
  // the exit status decides.
  EXPECT_NO_THROW(RunSystemctl({"enable", "FirebirdVexoScheduler.service"}));
  try {
    RunSystemctl({"refuse"});
    ADD_FAILURE() << "no failure raised";
  } catch (const std::runtime_error& e) {
    // The message is what the command wrote to its error stream, without the final newline. The
    // "status line" from standard output is not part of it.
    EXPECT_STREQ(e.what(), "Created symlink\nFailed to enable unit: Access denied");
  }
  try {
    RunSystemctl({"mute"});
    ADD_FAILURE() << "no failure raised";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Created symlink");
  }
  EXPECT_EQ(test::ReadFile(dir.File("calls")),
            "enable FirebirdVexoScheduler.service\nrefuse\nmute\n");
}

TEST_F(FakeSystemctl, RunsWithoutTheCallersBlockedSignals) {
  // A blocked-signal mask passes through fork and exec. If the runner did not clear it, the script
  // would see SIGHUP (1) as bit 0 and SIGTERM (15) as bit 14, a SigBlk ending in 4001, and exit
  // with 1.
  sigset_t blocked, old;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGHUP);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &old), 0);
  // The macro catches an exception instead of letting it leave the test, so the mask is restored
  // on the next line either way.
  EXPECT_NO_THROW(RunSystemctl({"mask"}));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Only Firebird server units found in the unit folders order the service;
// a folder that is missing is passed over.
TEST_F(InstallerTest, OrderedAfterTheLocalFirebirdServerUnits) {
  const std::string etc = dir.File("etc"), lib = dir.File("lib");
  std::filesystem::create_directory(etc);
  std::filesystem::create_directory(lib);
  // The .socket, ssh.service and the name ending in ".service.d" must be passed over, and
  // firebird3.0.service, present in both folders, must be listed once. The expected names are in
  // byte order: "-" sorts before "3".
  for (const std::string& f : {lib + "/firebird3.0.service", lib + "/firebird3.0.socket", lib + "/ssh.service",
                               etc + "/firebird3.0.service", etc + "/firebird-superserver.service",
                               etc + "/FirebirdVexoScheduler.service.d"}) {
    std::ofstream(f) << "";
  }
  EXPECT_EQ(LocalFirebirdUnits({etc, dir.File("absent"), lib}),
            (std::vector<std::string>{"firebird-superserver.service", "firebird3.0.service"}));

  EXPECT_EQ(MakeInstaller(dir.Path(), {etc, lib}).Execute({ServiceCommand::kInstall, true}), 0);
  const std::string unit = test::ReadFile(UnitPath());
  EXPECT_NE(unit.find("\nAfter=network-online.target firebird-superserver.service firebird3.0.service\n"),
            std::string::npos)
      << unit;
  // The order must not become a dependency: the scheduler is started after a local server but does
  // not require one.
  EXPECT_EQ(unit.find("Requires="), std::string::npos) << unit;
}

// A path systemd would refuse makes install fail before anything is written.
TEST_F(InstallerTest, PathSystemdCannotTakeIsRefused) {
  // A relative path is refused along with the special characters. The literal with \x7f is split
  // in two because a hex escape would otherwise take the following "b" as another digit.
  const char* refused[] = {"/opt/a\"b/koravel", "/opt/a'b/koravel", "/opt/a\\b/koravel", "/opt/a\tb/koravel",
                           "/opt/a\nb/koravel", "/opt/a\x7f" "b/koravel", "koravel"};
  for (const char* path : refused) {
    SCOPED_TRACE(path);
    ExecutableAt at(path, dir.Path() + "/");
    // Replaces the fixture's Env for one install. `at` dies at the end of the pass, so the default
    // has to be put back before that, and nothing in between may leave the loop early.
    Env* previous = Env::SetDefault(&at);
    err.str("");
    EXPECT_EQ(MakeInstaller(dir.Path()).Execute({ServiceCommand::kInstall, false}), 1);
    Env::SetDefault(previous);
    EXPECT_NE(err.str().find("systemd cannot start a program whose path holds"), std::string::npos) << err.str();
    // The first newline must also be the last character, so the newline and the tab in the refused
    // paths cannot reach the terminal raw or split the message.
    EXPECT_EQ(err.str().find('\n'), err.str().size() - 1) << "a control character reached the message";
    EXPECT_FALSE(UnitExists());
    EXPECT_TRUE(systemctl_calls.empty());
  }
}

// The program's path as systemd reads a double-quoted ExecStart= word: "%%"
// gives "%" (any other specifier is not expected here), then the quotes come
// off and C-style escapes are undone. Empty when the line is not one word.
std::string ParseExecStart(const std::string& value) {
  // Specifiers are undone first, over the whole value, and only then quotes and escapes. An empty
  // result stands for any malformed value and cannot equal a real path.
  std::string expanded;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%') {
      // A lone "%" would start a specifier, so it makes the value unusable. "per%%cent" becomes
      // "per%cent", the second sign being skipped.
      if (i + 1 >= value.size() || value[i + 1] != '%') return "";
      ++i;
    }
    expanded += value[i];
  }
  if (expanded.size() < 2 || expanded.front() != '"' || expanded.back() != '"') return "";
  std::string word;
  // The loop runs between the two outer quotes. A bare quote inside would end the word early, so
  // it is rejected as well.
  for (std::size_t i = 1; i + 1 < expanded.size(); ++i) {
    char c = expanded[i];
    if (c == '"') return "";
    if (c != '\\') {
      word += c;
      continue;
    }
    // Steps onto the character after the backslash and rejects the value if that is the closing
    // quote, as nothing would be left to end the word.
    if (++i + 1 >= expanded.size()) return "";
    switch (expanded[i]) {
      case '\\': word += '\\'; break;
      case '"': word += '"'; break;
      case 'x':
        // Both hex digits must lie before the closing quote. In "\x41" with its quotes the size is
        // 6 and the x is at 2, so 2 + 3 > 5 is false and the byte 0x41 is taken. The two digits
        // are then skipped.
        if (i + 3 > expanded.size() - 1) return "";
        word += static_cast<char>(std::stoi(expanded.substr(i + 1, 2), nullptr, 16));
        i += 2;
        break;
      default: return "";
    }
  }
  return word;
}

// Runs `command` through the shell; its exit status, with its output in `output`.
int RunShell(const std::string& command, std::string& output) {
  // Cleared first, so that a caller reusing one string does not see the output of its previous
  // command.
  output.clear();
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  char buf[512];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
  // The pipe has been read to its end before pclose waits. A command with much output could
  // otherwise block on a full pipe.
  int status = pclose(pipe);
  // A command ended by a signal gives -1, as does a shell that could not be started. Neither can
  // be mistaken for an exit status, which is 0 to 255.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Paths that need care in a unit file: each unit is read back here as systemd
// reads it and, where systemd-analyze is present, checked by systemd itself,
// which also finds the program at the path.
TEST(ServiceUnit, ExecStartNamesTheProgramForSystemd) {
  test::TempDir dir{"unit"};
  std::string out;
  // "command -v" exits with 0 only when the shell finds the tool.
  const bool analyze = RunShell("command -v systemd-analyze", out) == 0;
  // Each name has something that a unit file could read differently: a blank that splits words,
  // "%" for specifiers, "$" for variables, ";" between commands, and bytes outside ASCII.
  const std::string folders[] = {"with blank", "per%cent", "100%%", "dollar$HOME", "dollar${X}", "a;b",
                                 "Za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87"};
  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder);
    const std::string exe = dir.File(folder) + "/koravel";
    std::filesystem::create_directory(dir.File(folder));
    std::ofstream(exe) << "#!/bin/sh\n";
    // systemd-analyze checks that the program exists and can be executed, so a real executable
    // file has to be at each path.
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);

    const std::string text = ServiceInstaller::UnitText(exe, {"firebird3.0.service"});
    const std::size_t at = text.find("\nExecStart=");
    ASSERT_NE(at, std::string::npos) << text;
    // 11 is the length of the searched text including its leading newline, which keeps the match
    // at the start of a line. The value then runs up to the next newline.
    const std::size_t from = at + 11;
    EXPECT_EQ(ParseExecStart(text.substr(from, text.find('\n', from) - from)), exe) << text;
    // ReadWritePaths= undoes the quotes and "%%" only, not C escapes.
    const std::size_t paths_at = text.find("\nReadWritePaths=\"");
    ASSERT_NE(paths_at, std::string::npos) << text;
    // 17 skips the newline, "ReadWritePaths=" and the opening quote, so what follows up to the
    // closing quote is the bare path.
    const std::size_t paths_from = paths_at + 17;
    std::string paths = text.substr(paths_from, text.find("\"\n", paths_from) - paths_from);
    // Each pair loses one sign and the search goes on behind the one kept. The folder "100%%" is
    // written as "100%%%%": the first pass leaves three signs, the second two, and the kept sign
    // is not paired again.
    for (std::size_t p = paths.find("%%"); p != std::string::npos; p = paths.find("%%", p + 1)) paths.erase(p, 1);
    EXPECT_EQ(paths, dir.File(folder) + "/") << text;

    if (!analyze) continue;
    const std::string unit_dir = dir.File("units");
    // Does nothing when the folder exists, as it does from the second name on. The refused paths
    // further down write their units into it too.
    std::filesystem::create_directories(unit_dir);
    const std::string unit = unit_dir + "/FirebirdVexoScheduler.service";
    std::ofstream(unit, std::ios::binary | std::ios::trunc) << text;
    EXPECT_EQ(RunShell("systemd-analyze verify --man=no '" + unit + "'", out), 0) << out << text;
    // Success is not enough: systemd-analyze can print a warning about a line it ignores and still
    // exit with 0.
    EXPECT_EQ(out, "") << text;
  }
  // A folder name that is not UTF-8 cannot be named in ReadWritePaths=, whose
  // line systemd would drop.
  EXPECT_THROW(ServiceInstaller::UnitText(dir.File("bad\xFFutf8") + "/koravel"), std::runtime_error);
  // C0 AF is an overlong encoding of "/". It has the shape of a two-byte sequence but is not valid
  // UTF-8, so a check of lead and continuation bytes alone would let it through.
  EXPECT_THROW(ServiceInstaller::UnitText(dir.File("bad\xC0\xAFutf8") + "/koravel"), std::runtime_error);
  if (!analyze) GTEST_SKIP() << "systemd-analyze is not installed: units only read back here";

  // What the installer refuses, systemd refuses too, escaped as its parser
  // wants or not.
  const std::pair<std::string, std::string> refused[] = {
      {"quote\"", "quote\\\""}, {"apostrophe'", "apostrophe'"}, {"back\\slash", "back\\\\slash"},
      {"tab\t", "tab\\t"}};
  for (const auto& [folder, escaped] : refused) {
    SCOPED_TRACE(folder);
    std::filesystem::create_directory(dir.File(folder));
    std::ofstream(dir.File(folder) + "/koravel") << "#!/bin/sh\n";
    std::filesystem::permissions(dir.File(folder) + "/koravel", std::filesystem::perms::owner_all);
    // UnitText throws for the refused paths, so the unit is made for the plain folder "a;b" from
    // the loop above and its ExecStart line is then replaced. The other lines stay valid, which
    // leaves that path as the sole reason for systemd to object.
    const std::string good = ServiceInstaller::UnitText(dir.File("a;b") + "/koravel");
    const std::string unit = dir.File("units") + "/FirebirdVexoScheduler.service";
    const std::string line = "ExecStart=\"" + dir.File("a;b") + "/koravel\"";
    std::string text = good;
    // The searched line must match the unit exactly. If it were not found, replace would throw for
    // a position past the end instead of checking an unchanged unit.
    text.replace(text.find(line), line.size(), "ExecStart=\"" + dir.File(escaped) + "/koravel\"");
    std::ofstream(unit, std::ios::binary | std::ios::trunc) << text;
    EXPECT_NE(RunShell("systemd-analyze verify --man=no '" + unit + "'", out), 0) << text;
    // Ties the failure to the path itself, since a unit can be rejected for other reasons.
    EXPECT_NE(out.find("special characters"), std::string::npos) << out;
    EXPECT_THROW(ServiceInstaller::UnitText(dir.File(folder) + "/koravel"), std::runtime_error);
  }
}

// Without a running systemd the unit is enabled in the files themselves, and
// there is no manager to reload.
TEST_F(FakeSystemctl, OnThisMachineWorksWithOrWithoutARunningSystemd) {
  RunSystemctlOnThisMachine({"enable", "FirebirdVexoScheduler.service"});
  RunSystemctlOnThisMachine({"daemon-reload"});
  // systemd creates this folder at boot, and its presence is the usual sign that systemd is the
  // running init. The test accepts either case, as containers often lack it.
  const bool runs = std::filesystem::is_directory("/run/systemd/system");
  // Without systemd the enable call gains "--root=/", which works on the files directly, and
  // daemon-reload leaves no line in the log because systemctl is not called for it.
  EXPECT_EQ(test::ReadFile(dir.File("calls")),
            runs ? "enable FirebirdVexoScheduler.service\ndaemon-reload\n"
                 : "--root=/ enable FirebirdVexoScheduler.service\n");
}

}  // namespace
}  // namespace koravel
