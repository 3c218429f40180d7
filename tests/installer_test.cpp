#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Env.h"
#include "platform/ServiceInstaller.h"
#include "support/fbtest.h"
#include "support/process.h"

namespace koravel {
namespace {

using Args = std::vector<std::string>;

ServiceCommand Parse(std::initializer_list<const char*> args) {
  std::vector<char*> argv{const_cast<char*>("koravel")};
  for (const char* a : args) argv.push_back(const_cast<char*>(a));
  return ParseServiceCommand(static_cast<int>(argv.size()), argv.data());
}

// Every command line case: what the parser makes of it and, for those that
// neither install nor run the service, what the built program does with it in
// a folder of its own whose Koravel.ini would make a running service log at once.
TEST(ServiceCommandLine, EachArgumentListIsParsedAndAnsweredOrRefused) {
  enum Stream { kNone, kOut, kErr };
  struct Case {
    std::initializer_list<const char*> args;
    ServiceCommand::Action action;
    bool silent;
    Stream text = kNone;       // where the program's text goes when it is run
    const char* shows = "";    // a piece of that text
    int status = 0;
  };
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
      {{"-version"}, ServiceCommand::kVersion, false, kOut, "koravel 1.0.0\n", 0},
      {{"--VERSION"}, ServiceCommand::kVersion, false, kOut, "koravel 1.0.0\n", 0},
      {{"-check", "-install"}, ServiceCommand::kUsageError, false, kErr, "\"-install\"", 2},
      {{"-uninstall", "/check"}, ServiceCommand::kUsageError, false, kErr, "\"-uninstall\"", 2},
      {{"install"}, ServiceCommand::kUsageError, false, kErr, "\"install\"\nUsage: koravel ", 2},
      {{"--install"}, ServiceCommand::kUsageError, false, kErr, "\"--install\"", 2},
      {{"-installx"}, ServiceCommand::kUsageError, false, kErr, "\"-installx\"", 2},
      {{"-install", "--help=1"}, ServiceCommand::kUsageError, false, kErr, "\"--help=1\"", 2},
      {{"-silent", "-"}, ServiceCommand::kUsageError, false, kErr, "\"-\"", 2},
      {{""}, ServiceCommand::kUsageError, false, kErr, "\"\"", 2},
      {{"-v"}, ServiceCommand::kUsageError, false, kErr, "\"-v\"", 2},
  };
  test::TempDir dir("command_line");
  const std::string exe = dir.File("koravel");
  std::filesystem::copy_file(KORAVEL_BINARY, exe);
  std::ofstream(dir.File("Koravel.ini")) << "[S]\nDatabase=127.0.0.1/1:/nowhere.fdb\nInterval=10\n";
  for (const auto& c : cases) {
    std::string shown;
    for (const char* a : c.args) shown += std::string("'") + a + "' ";
    SCOPED_TRACE(shown);
    const ServiceCommand command = Parse(c.args);
    EXPECT_EQ(command.action, c.action);
    EXPECT_EQ(command.silent, c.silent);
    if (c.text == kNone) continue;

    std::vector<std::string> argv{exe};
    for (const char* a : c.args) argv.emplace_back(a);
    test::ChildProcess program(argv, dir.File("out.txt"), dir.File("err.txt"));
    EXPECT_EQ(program.Wait(std::chrono::seconds(20)), c.status);
    const std::string out = test::ReadFile(dir.File("out.txt"));
    const std::string err = test::ReadFile(dir.File("err.txt"));
    const std::string& text = c.text == kOut ? out : err;
    EXPECT_NE(text.find(c.shows), std::string::npos) << text;
    EXPECT_EQ((c.text == kOut ? err : out), "");
    EXPECT_FALSE(std::filesystem::exists(dir.File("Log.txt"))) << "nothing may run";
  }
}

class ExecutableAt final : public EnvWrapper {
 public:
  explicit ExecutableAt(std::string path) : EnvWrapper(Env::Default()), path_(std::move(path)) {}
  std::string ExecutablePath() override { return path_; }

 private:
  std::string path_;
};

// An installer writing into a temporary unit folder, with systemctl recorded
// rather than run and the texts captured.
class InstallerTest : public ::testing::Test {
 protected:
  InstallerTest() { previous_env_ = Env::SetDefault(&env_); }
  ~InstallerTest() override { Env::SetDefault(previous_env_); }

  ServiceInstaller MakeInstaller(const std::string& folder) {
    return ServiceInstaller(
        folder,
        [this](const Args& args) {
          systemctl_calls.push_back(args);
          if (systemctl_failure) throw std::runtime_error(systemctl_failure);
        },
        &out, &err);
  }
  std::string UnitPath() const { return dir.File("FirebirdVexoScheduler.service"); }
  bool UnitExists() const {
    struct stat st;
    return stat(UnitPath().c_str(), &st) == 0;
  }
  void WriteUnit(const std::string& text) { std::ofstream(UnitPath()) << text; }

  test::TempDir dir{"installer"};
  ExecutableAt env_{"/opt/Koravel tools/koravel"};
  std::vector<Args> systemctl_calls;
  const char* systemctl_failure = nullptr;
  std::ostringstream out;
  std::ostringstream err;

 private:
  Env* previous_env_;
};

TEST_F(InstallerTest, InstallWritesAndEnablesTheUnit) {
  EXPECT_EQ(MakeInstaller(dir.Path()).Execute({ServiceCommand::kInstall, false}), 0);
  EXPECT_EQ(test::ReadFile(UnitPath()),
            "[Unit]\n"
            "Description=Firebird-quenta-scheduler\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStart=\"/opt/Koravel tools/koravel\"\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  EXPECT_EQ(systemctl_calls, (std::vector<Args>{{"enable", "FirebirdVexoScheduler.service"}}));
  EXPECT_EQ(out.str(), "Service installed successfully\n");
  EXPECT_EQ(err.str(), "");
}

TEST_F(InstallerTest, UninstallDisablesAndRemovesTheUnit) {
  WriteUnit("[Unit]\n");
  EXPECT_EQ(MakeInstaller(dir.Path()).Execute({ServiceCommand::kUninstall, false}), 0);
  EXPECT_FALSE(UnitExists());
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
  struct Case {
    const char* what;
    ServiceCommand command;
    bool unit_before;
    int status;
    std::string out;
    std::string err;
    bool unit_after;
  };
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
    out.str("");
    err.str("");
    EXPECT_EQ(MakeInstaller(dir.Path()).Execute(c.command), c.status);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
    EXPECT_EQ(UnitExists(), c.unit_after);
    if (c.unit_before && c.unit_after) {
      EXPECT_EQ(test::ReadFile(UnitPath()), "# an administrator's own unit\n");
    }
    std::remove(UnitPath().c_str());
  }
}

TEST_F(InstallerTest, FailedEnableLeavesNoUnitBehind) {
  systemctl_failure = "Failed to enable unit: Access denied";
  EXPECT_EQ(MakeInstaller(dir.Path()).Execute({ServiceCommand::kInstall, false}), 1);
  EXPECT_FALSE(UnitExists());
  EXPECT_EQ(err.str(),
            "Service \"Firebird-quenta-scheduler\" failed to install with error: "
            "\"Failed to enable unit: Access denied\"\n");
  EXPECT_EQ(out.str(), "");
}

TEST_F(InstallerTest, MissingUnitFolderFailsInstall) {
  EXPECT_EQ(MakeInstaller(dir.File("absent")).Execute({ServiceCommand::kInstall, false}), 1);
  EXPECT_EQ(err.str(),
            "Service \"Firebird-quenta-scheduler\" failed to install with error: "
            "\"No such file or directory\"\n");
  EXPECT_TRUE(systemctl_calls.empty());
}

// A stand-in `systemctl` first on PATH: it records its arguments and behaves as
// its first argument asks.
class FakeSystemctl : public ::testing::Test {
 protected:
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
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    setenv("PATH", (dir.Path() + ":" + old_path_).c_str(), 1);
  }
  ~FakeSystemctl() override { setenv("PATH", old_path_.c_str(), 1); }

  test::TempDir dir{"systemctl"};

 private:
  std::string old_path_;
};

TEST_F(FakeSystemctl, FailureRaisesWhatItWroteAndSuccessIsQuiet) {
  EXPECT_NO_THROW(RunSystemctl({"enable", "FirebirdVexoScheduler.service"}));
  try {
    RunSystemctl({"refuse"});
    ADD_FAILURE() << "no failure raised";
  } catch (const std::runtime_error& e) {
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
  sigset_t blocked, old;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGHUP);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &old), 0);
  EXPECT_NO_THROW(RunSystemctl({"mask"}));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(ServiceUnit, ExecutablePathIsOneLiteralQuotedWord) {
  const std::string text = ServiceInstaller::UnitText("/srv/a\"b\\c%d$e/koravel");
  EXPECT_NE(text.find("\nExecStart=\"/srv/a\\\"b\\\\c%%d$$e/koravel\"\n"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace koravel
