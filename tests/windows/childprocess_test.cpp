// The OnFailure command on Windows under Wine: CreateProcess with its
// arguments quoted for the C runtime and the event in an environment block,
// its job ended at the limit, and the lines a failing command leaves; a
// program found as -check finds it, and a .cmd script run through cmd.exe.
#include <windows.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/ChildProcess.h"
#include "platform/Env.h"
#include "service/main.h"
#include "support/env_fixture.h"
#include "support/logtext.h"
#include "windows/support/temp_folder.h"
#include "worker/FailureCommand.h"

namespace koravel {
namespace {

using namespace std::chrono_literals;

std::string Helper() { return Env::Default()->ExecutableDirectory() + "childhelper.exe"; }

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

template <class F>
bool Eventually(F done) {
  for (int i = 0; i < 200; ++i) {
    if (done()) return true;
    Sleep(50);
  }
  return done();
}

// Waits for the child to end, ten seconds at most.
std::optional<ChildEnd> AwaitEnd(ChildProcess& child) {
  ChildWaiter waiter;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    if (auto end = child.Ended()) return end;
    waiter.Wait({&child}, 500ms);
  }
  return child.Ended();
}

TEST(WindowsChildProcess, ArgumentsAndVariablesArriveAsGiven) {
  TempFolder folder("onfailure");
  const std::string out = folder.Path() + "\\record.txt";
  const std::vector<std::string> args = {"a b", "say \"hi\"", "C:\\dir\\", "back\\\\\"slash", "", "%PATH%", "x&y|z"};
  std::vector<std::string> argv = {Helper(), "record", out};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string result = "it's \"q\" %PATH% & del x\r\nline2 `y` $(z)";
  ChildProcess child(argv, {{"KORAVEL_EVENT", "failed"}, {"KORAVEL_TASK", "12"}, {"KORAVEL_RESULT", result},
                            {"KORAVEL_TIME", ""}, {"koravel_section", "S"}});
  const auto end = AwaitEnd(child);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->code, 0);
  std::string expected;
  for (const std::string& a : args) expected += "arg=" + a + "\n";
  expected += "KORAVEL_EVENT=failed\nKORAVEL_SECTION=S\nKORAVEL_TASK=12\n"
              "KORAVEL_RESULT=it's \"q\" %PATH% & del x\\r\\nline2 `y` $(z)\nKORAVEL_TIME=\n";
  EXPECT_EQ(Read(out), expected);
}

TEST(WindowsChildProcess, ExitStatusAbsentProgramAndEndOfTheJob) {
  ChildProcess three({Helper(), "exit", "3"}, {});
  const auto end = AwaitEnd(three);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->code, 3);
  EXPECT_FALSE(end->signalled);

  try {
    ChildProcess absent({"C:\\no\\such\\alert.exe"}, {});
    ADD_FAILURE() << "started a program that is not there";
  } catch (const std::runtime_error& e) {
    EXPECT_FALSE(std::string(e.what()).empty());
  }
  EXPECT_EQ(ProgramProblem("C:\\no\\such\\alert.exe"), "the program C:\\no\\such\\alert.exe does not exist: correct the path, or install it");
  std::string found;
  EXPECT_EQ(ProgramProblem(Helper(), &found), "");
  EXPECT_FALSE(found.empty());

  // What the command started goes with it.
  TempFolder folder("onfailure");
  const std::string pid_file = folder.Path() + "\\pid.txt";
  ChildProcess hang({Helper(), "hang", pid_file}, {});
  ASSERT_TRUE(Eventually([&] { return Exists(pid_file); }));
  const DWORD grandchild = std::stoul(Read(pid_file));
  HANDLE other = OpenProcess(SYNCHRONIZE, FALSE, grandchild);
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(hang.Ended().has_value());
  hang.End(false);
  EXPECT_TRUE(AwaitEnd(hang).has_value());
  EXPECT_EQ(WaitForSingleObject(other, 5000), WAIT_OBJECT_0) << "the hanging command's own child still runs";
  CloseHandle(other);
}

void Write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A script named without its path is the one in the program's folder, for
// ProgramProblem (-check) and ChildProcess (the service) alike: not the one in
// the current folder, which -check's and the service's are not the same.
TEST(WindowsChildProcess, AScriptIsFoundInTheProgramsFolderAndRunByCmd) {
  TempFolder program_folder("onfailure");
  TempFolder current("onfailure-cwd");
  const std::string helper = Helper();
  const std::string out = program_folder.Path() + "\\record.txt";
  // The script hands its arguments to the helper, which records them as the C
  // runtime reads them, and exits with the helper's status plus 40.
  const std::string script = "@\"" + helper + "\" record \"" + out + "\" %*\r\n@exit /b 4%errorlevel%\r\n";
  Write(program_folder.Path() + "\\alert.cmd", script);
  CreateDirectoryA((program_folder.Path() + "\\tools").c_str(), nullptr);
  Write(program_folder.Path() + "\\tools\\nested.bat", script);
  Write(current.Path() + "\\elsewhere.cmd", script);
  Write(program_folder.Path() + "\\notes.ps1", "Write-Output 1\r\n");
  char before[MAX_PATH] = {};
  GetCurrentDirectoryA(sizeof before, before);
  ASSERT_TRUE(SetCurrentDirectoryA(current.Path().c_str()));
  test::FolderEnv env(program_folder.Path());

  std::string found;
  EXPECT_EQ(ProgramProblem("alert.cmd", &found), "");
  char system_folder[MAX_PATH] = {};
  GetSystemDirectoryA(system_folder, sizeof system_folder);
  EXPECT_EQ(found, program_folder.Path() + "\\alert.cmd, run by " + system_folder + "\\cmd.exe /c");
  EXPECT_EQ(ProgramProblem("tools\\nested.bat", &found), "") << "a relative path counts from the program's folder";
  EXPECT_EQ(found.substr(0, found.find(',')), program_folder.Path() + "\\tools\\nested.bat");
  EXPECT_EQ(ProgramProblem("elsewhere.cmd"),
            "the program elsewhere.cmd is not found in koravel.exe's folder, the system folders or PATH: give its full "
            "path, or install it");
  EXPECT_EQ(ProgramProblem("notes.ps1"),
            "the program " + program_folder.Path() + "\\notes.ps1 is no program Windows starts (an .exe, or a .cmd or "
            ".bat script): name its interpreter first, as in powershell.exe -NoProfile -File \"" +
                program_folder.Path() + "\\notes.ps1\"");
  EXPECT_EQ(ProgramProblem("cmd", &found), "") << "found in the system folder, .exe added";
  EXPECT_EQ(found, std::string(system_folder) + "\\cmd.exe");

  const std::vector<std::string> args = {"a b", "x&y|z<>^()", "say \"hi\"", "C:\\dir\\", "", "plain"};
  for (const char* name : {"alert.cmd", "tools\\nested.bat"}) {
    SCOPED_TRACE(name);
    DeleteFileA(out.c_str());
    std::vector<std::string> argv = {name};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess child(argv, {{"KORAVEL_EVENT", "failed"}, {"KORAVEL_RESULT", "100% \"done\" & more"}});
    const auto end = AwaitEnd(child);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->code, 40) << "the script's own exit status";
    std::string expected;
    for (const std::string& a : args) expected += "arg=" + a + "\n";
    expected += "KORAVEL_EVENT=failed\nKORAVEL_SECTION unset\nKORAVEL_TASK unset\nKORAVEL_RESULT=100% \"done\" & more\n"
                "KORAVEL_TIME unset\n";
    EXPECT_EQ(Read(out), expected);
  }
  EXPECT_THROW(ChildProcess({"elsewhere.cmd"}, {}), std::runtime_error);
  SetCurrentDirectoryA(before);
}

TEST(WindowsFailureCommand, StartsTheCommandAndLogsItsFailuresAndItsLimit) {
  TempFolder folder("onfailure");
  // Before the log's folder stands in for the executable's.
  const std::string helper = Helper();
  test::FolderEnv env(folder.Path());
  TFirebirdVexoScheduler service;
  const std::string record = folder.Path() + "\\event.txt";
  const auto failed = [](int id) {
    return TaskEvent{id, TaskEvent::Outcome::kFailed, "boom\r\n\"x\"", std::chrono::system_clock::now()};
  };
  {
    FailureCommand recorder("S", {helper, "record", record, "with blank"}, service);
    recorder.TaskRecorded(failed(7));
    ASSERT_TRUE(Eventually([&] { return Exists(record); })) << (Exists(env.LogPath()) ? Read(env.LogPath()) : "");
  }
  const std::string text = Read(record);
  EXPECT_EQ(text.substr(0, text.find("KORAVEL_TIME=")),
            "arg=with blank\nKORAVEL_EVENT=failed\nKORAVEL_SECTION=S\nKORAVEL_TASK=7\nKORAVEL_RESULT=boom\\n\"x\"\n");
  EXPECT_NE(text.find("KORAVEL_TIME=20"), std::string::npos) << text;

  const std::string log = env.LogPath();
  {
    FailureCommand three("S", {helper, "exit", "3"}, service);
    three.TaskRecorded(failed(1));
    FailureCommand absent("S", {folder.Path() + "\\absent.exe"}, service);
    absent.TaskRecorded(failed(2));
    FailureCommand hang("S", {helper, "hang", folder.Path() + "\\pid.txt"}, service);
    FailureCommand::Limits limits;
    limits.run = 1000ms;
    hang.SetLimits(limits);
    hang.TaskRecorded(failed(3));
    EXPECT_TRUE(Eventually([&] {
      const std::string lines = Exists(log) ? test::StripStamps(Read(log)) : "";
      return lines.find("S: OnFailure for failed ID_TASKS=3 ended at its limit of 1 seconds\r\n") != std::string::npos;
    }));
  }
  const std::string lines = test::StripStamps(Read(log));
  EXPECT_NE(lines.find("S: OnFailure for failed ID_TASKS=1 exited with status 3\r\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("S: OnFailure for failed ID_TASKS=2 could not start " + folder.Path() + "\\absent.exe: "),
            std::string::npos)
      << lines;
}

}  // namespace
}  // namespace koravel
