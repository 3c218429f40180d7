// The log file: line forms, appending, and every way a write can fail.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "log_cases.h"
#include "platform/Env.h"
#include "platform/InOutError.h"
#include "platform/ShownText.h"
#include "service/main.h"
#include "support/env_fixture.h"
#include "support/fbtest.h"
#include "support/logtext.h"
#include "support/process.h"

namespace koravel {
namespace {

namespace fs = std::filesystem;

int OpenFdCount() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

class LogTest : public ::testing::Test {
 protected:
  test::TempDir dir_{"log"};
  test::FolderEnv env_{dir_.Path()};
  TFirebirdVexoScheduler service_;

  std::string Log() { return test::ReadFile(env_.LogPath()); }

  // WriteLog's failure text, or "" when it succeeded; checks no descriptor stays open.
  std::string Failure(const std::string& section = "S", const std::string& message = "m") {
    const int before = OpenFdCount();
    std::string text;
    try {
      service_.WriteLog(section, message);
    } catch (const EInOutError& e) {
      text = e.what();
    }
    EXPECT_EQ(OpenFdCount(), before) << "a failed write left a descriptor open";
    return text;
  }
};

TEST_F(LogTest, LineForms) {
  const test::LogClock& at = test::kLogLineClock;
  env_.SetTime(at.year, at.month, at.day, at.hour, at.minute, at.second);
  env_.SetSeparator(at.separator);
  for (const test::LogLineCase& c : test::LogLineCases()) {
    fs::remove(env_.LogPath());
    service_.WriteLog(c.section, c.message);
    EXPECT_EQ(Log(), c.line) << "section '" << c.section << "'";
  }
}

// The one rule for texts from outside in the program's lines: what is
// escaped, what a multi-line text keeps, and where a name is cut.
TEST(ShownTextTest, ControlBytesAreEscapedAndNamesCut) {
  for (const test::ShownCase& c : test::ShownCases()) {
    SCOPED_TRACE(c.what);
    const TextForm form = c.lines ? TextForm::kLines : TextForm::kOneLine;
    const std::string shown = ShownText(c.text, form, c.limit);
    EXPECT_EQ(shown, c.shown);
    // What it gives is shown as it is.
    EXPECT_EQ(ShownText(shown, form), shown);
  }
}

TEST_F(LogTest, TimestampPiecesAndSeparator) {
  for (const test::LogStampCase& c : test::LogStampCases()) {
    fs::remove(env_.LogPath());
    env_.SetTime(c.clock.year, c.clock.month, c.clock.day, c.clock.hour, c.clock.minute, c.clock.second);
    env_.SetSeparator(c.clock.separator);
    service_.WriteLog("", "x");
    EXPECT_EQ(Log(), c.stamp + " x\r\n");
  }
}

TEST(TimeSeparator, FromLocaleFormat) {
  struct Case {
    const char* format;
    std::string sep;
  } cases[] = {
      {"%H:%M:%S", ":"}, {"%H.%M.%S", "."}, {"%T", ":"},   {"%I:%M:%S %p", ":"},
      {"%H%M%S", ""},    {"%Hh %Mm", ":"},  {nullptr, ":"}, {"", ":"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TimeSeparatorFromFormat(c.format), c.sep) << (c.format ? c.format : "null");
  }
}

TEST_F(LogTest, RealClockStampHasTheFixedShape) {
  service_.WriteLog("", "now");
  const std::string log = Log();
  EXPECT_TRUE(test::StartsWithStamp(log)) << log;
  EXPECT_EQ(log.size(), 19u + 6u) << log;
  EXPECT_EQ(log.substr(19), " now\r\n");
}

TEST_F(LogTest, AppendsAfterTheLastByteAndRecreatesADeletedFile) {
  {
    std::ofstream out(env_.LogPath(), std::ios::binary);
    out << "no line end";
  }
  env_.SetTime(2020, 2, 3, 4, 5, 6);
  service_.WriteLog("A", "one");
  service_.WriteLog("", "two");
  EXPECT_EQ(Log(), "no line end2020.02.03_04:05:06 A: one\r\n2020.02.03_04:05:06 two\r\n");

  fs::remove(env_.LogPath());
  service_.WriteLog("", "three");
  EXPECT_EQ(Log(), "2020.02.03_04:05:06 three\r\n");
}

TEST_F(LogTest, DirectoryNamedLogTxtIsAccessDenied) {
  fs::create_directory(env_.LogPath());
  EXPECT_EQ(Failure(), "File access denied");
  EXPECT_EQ(Failure(), "File access denied");
  fs::remove(env_.LogPath());
  EXPECT_EQ(Failure(), "");
}

TEST_F(LogTest, MissingDirectoryIsFileNotFound) {
  test::FolderEnv gone(dir_.Path() + "/absent");
  EXPECT_EQ(Failure(), "File not found");
}

// Anything but a regular file is refused at once: a FIFO without a reader would
// make the open wait, one with a reader or a device would swallow the line.
TEST_F(LogTest, NonRegularFilesAreAccessDeniedWithoutWaiting) {
  const std::string fifo = dir_.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  struct Case {
    const char* what;
    std::string target;
  } cases[] = {
      {"FIFO without a reader", fifo}, {"/dev/full", "/dev/full"}, {"/dev/null", "/dev/null"}};
  for (const Case& c : cases) {
    fs::create_symlink(c.target, env_.LogPath());
    EXPECT_EQ(Failure(), "File access denied") << c.what;
    fs::remove(env_.LogPath());
  }

  fs::rename(fifo, env_.LogPath());
  const int reader = open(env_.LogPath().c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(Failure(), "File access denied") << "FIFO with a reader";
  char buf[16];
  EXPECT_EQ(read(reader, buf, sizeof buf), 0) << "bytes reached the FIFO";
  close(reader);

  fs::remove(env_.LogPath());
  EXPECT_EQ(Failure("S", "after"), "");
  EXPECT_NE(Log().find("S: after\r\n"), std::string::npos);
}


// Runs `body` in a child process whose log folder `dir` is a tmpfs of two
// pages, one of them taken by the file "filler"; returns what `body` returned,
// or "no tmpfs: " and why it could not run.
std::string InFullFilesystem(const std::string& dir, const std::function<std::string()>& body) {
  return test::InChild([&]() -> std::string {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=8k") != 0)
      return std::string("no tmpfs: ") + std::strerror(errno);
    std::ofstream(dir + "/filler", std::ios::binary) << std::string(4096, 'f');
    return body();
  });
}

// A line longer than the room left fills the disk halfway through: the part
// that went in is taken back, so the next line starts a line of its own.
TEST_F(LogTest, FullDiskGivesIoError112LeavesNoFragmentAndTheNextLineStillWorks) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small filesystem";
  const std::string got = InFullFilesystem(dir_.Path(), [&] {
    std::string first = Failure("S", std::string(8192, 'x'));
    const std::string after_failure = Log();
    fs::remove(dir_.File("filler"));
    std::string second = Failure("S", "after");
    return first + "|" + after_failure + "|" + second + "|" + test::StripStamps(Log());
  });
  // A chroot's root is no mount point, so it cannot be made private there.
  if (got.rfind("no tmpfs", 0) == 0) GTEST_SKIP() << got;
  EXPECT_EQ(got, "I/O error 112|||S: after\r\n");
}

// Runs WriteLog in a child process that has given up root, so that directory
// rights apply; returns the failure text or "" (or "child failed").
std::string FailureAsUnprivileged(TFirebirdVexoScheduler& service) {
  return test::InChild([&]() -> std::string {
    if (setgid(65534) != 0 || setuid(65534) != 0) return "setuid failed";
    try {
      service.WriteLog("S", "m");
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  });
}

TEST_F(LogTest, ReadOnlyDirectoryAndReadOnlyFileAreAccessDenied) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  // The unprivileged user can write here at first, so the refusals below come
  // from the rights under test and nothing else.
  chmod(dir_.Path().c_str(), 0777);
  ASSERT_EQ(FailureAsUnprivileged(service_), "") << "the test folder must be reachable by every user";
  chmod(env_.LogPath().c_str(), 0444);
  EXPECT_EQ(FailureAsUnprivileged(service_), "File access denied");

  std::filesystem::remove(env_.LogPath());
  chmod(dir_.Path().c_str(), 0555);
  EXPECT_EQ(FailureAsUnprivileged(service_), "File access denied");
  chmod(dir_.Path().c_str(), 0777);
  EXPECT_EQ(FailureAsUnprivileged(service_), "");
}

// Who may point Log.txt elsewhere: root and the process's own user. A link of
// another account that may write the folder would otherwise make root (run by
// hand there) append lines partly chosen through task SQL wherever it points.
// Each case runs as `uid` in a child; the folder is writable by all and not
// sticky, so the kernel's own rule for sticky folders plays no part.
TEST_F(LogTest, OnlyRootsAndTheProcesssOwnSymlinksAreFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own links as other accounts and to switch users";
  const uid_t nobody = 65534, other = 65533;
  chmod(dir_.Path().c_str(), 0777);
  const std::string targets = dir_.File("targets");
  fs::create_directory(targets);
  chmod(targets.c_str(), 0777);
  const std::string target = targets + "/target", second = dir_.File("second");
  const auto refusal = [](const std::string& link, uid_t owner) {
    return "File access denied: symbolic link " + link + " is owned by uid " + std::to_string(owner) +
           ", neither root nor the process's user, and is not followed";
  };
  struct Case {
    const char* what;
    uid_t process;
    uid_t link_owner;
    std::optional<uid_t> second_owner;  // Log.txt -> `second` -> target
    bool target_exists;
    std::string failure;  // "" when the line goes to the target
  } cases[] = {
      {"root follows its own link", 0, 0, {}, true, ""},
      {"root follows its own dangling link, creating the target", 0, 0, {}, false, ""},
      {"root refuses another account's link", 0, nobody, {}, true, refusal(env_.LogPath(), nobody)},
      {"root refuses another account's dangling link", 0, nobody, {}, false, refusal(env_.LogPath(), nobody)},
      {"a user follows its own link", nobody, nobody, {}, true, ""},
      {"a user follows root's link", nobody, 0, {}, true, ""},
      {"a user refuses a third account's link", nobody, other, {}, true, refusal(env_.LogPath(), other)},
      {"each link of a chain is checked", 0, 0, nobody, true, refusal(second, nobody)},
      {"a chain of root's links is followed", 0, 0, 0, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(target);
    if (c.target_exists) {
      std::ofstream(target, std::ios::binary) << "before\r\n";
      chmod(target.c_str(), 0666);
    }
    fs::create_symlink(c.second_owner ? second : target, env_.LogPath());
    ASSERT_EQ(lchown(env_.LogPath().c_str(), c.link_owner, c.link_owner), 0);
    if (c.second_owner) {
      fs::create_symlink(target, second);
      ASSERT_EQ(lchown(second.c_str(), *c.second_owner, *c.second_owner), 0);
    }
    const std::string failure = test::InChild([&]() -> std::string {
      if (c.process != 0 && (setgid(c.process) != 0 || setuid(c.process) != 0)) return "setuid failed";
      try {
        service_.WriteLog("S", "line");
      } catch (const std::exception& e) {
        return e.what();
      }
      return "";
    });
    EXPECT_EQ(failure, c.failure);
    if (!c.failure.empty()) {
      EXPECT_EQ(fs::exists(target), c.target_exists) << "a refused dangling link created its target";
      if (c.target_exists) {
        EXPECT_EQ(test::ReadFile(target), "before\r\n");
      }
    } else {
      EXPECT_EQ(test::StripStamps(test::ReadFile(target)), c.target_exists ? "before\r\nS: line\r\n" : "S: line\r\n");
    }
    EXPECT_TRUE(fs::is_symlink(env_.LogPath())) << "the link was replaced";
    fs::remove(env_.LogPath());
    fs::remove(second);
  }
}

// The link is judged and followed as one: while another thread keeps swapping
// Log.txt between root's link and another account's (each swap one rename),
// no line ever reaches the target of the other account's link.
TEST_F(LogTest, ASymlinkSwappedDuringTheOpenIsNeverFollowedUnchecked) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own links as another account";
  const std::string good = dir_.File("good"), victim = dir_.File("victim");
  std::ofstream(victim, std::ios::binary) << "before\n";
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    const std::string staged = dir_.File("staged");
    while (!stop) {
      for (const auto& [target, owner] : {std::pair{victim, uid_t{65534}}, std::pair{good, uid_t{0}}}) {
        fs::remove(staged);
        if (symlink(target.c_str(), staged.c_str()) != 0 || lchown(staged.c_str(), owner, owner) != 0 ||
            rename(staged.c_str(), env_.LogPath().c_str()) != 0)
          return;
      }
      ++swaps;
    }
  });
  int written = 0;
  for (int i = 0; i < 20000; ++i) {
    try {
      service_.WriteLog("S", "line");
      ++written;
    } catch (const EInOutError&) {
    }
  }
  stop = true;
  swapper.join();
  const std::string left = test::ReadFile(victim);
  EXPECT_TRUE(left == "before\n") << (left.size() - 7) << " bytes reached the other account's target";
  EXPECT_GT(swaps.load(), 0) << "the swapping thread did not run";
  EXPECT_GT(written, 0) << "no line was ever written through root's link";
}

// Another writer that holds the file for a moment, as a run by hand beside
// the service does for each of its lines, costs no line.
TEST_F(LogTest, AWriterHoldingTheFileForAMomentCostsNoLine) {
  service_.WriteLog("", "before");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(env_.LogPath().c_str(), O_WRONLY);
    char c = (fd >= 0 && flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(2);
    usleep(2000);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(Failure("S", "while held"), "");
  int status = 0;
  waitpid(pid, &status, 0);
  for (int fd : {ready[0], ready[1]}) close(fd);
  EXPECT_NE(Log().find("S: while held\r\n"), std::string::npos) << Log();
}

TEST_F(LogTest, AnotherProcessHoldingTheFileGivesIoError32UntilItLetsGo) {
  service_.WriteLog("", "before");
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(env_.LogPath().c_str(), O_WRONLY);
    char c = (fd >= 0 && flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(2);
    if (read(release[0], &c, 1) < 0) _exit(2);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(Failure("S", "blocked"), "I/O error 32");
  EXPECT_EQ(Failure("S", "blocked"), "I/O error 32");
  ASSERT_EQ(write(release[1], "x", 1), 1);
  int status = 0;
  waitpid(pid, &status, 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
  EXPECT_EQ(Failure("S", "after"), "");
  const std::string log = Log();
  EXPECT_EQ(log.find("blocked"), std::string::npos);
  EXPECT_NE(log.find("S: after\r\n"), std::string::npos);
}

// A process that resolves another's open descriptors (lsof, a monitoring agent)
// briefly holds a reference to the open file; the lock of a line just closed
// must not outlive the line because of it.
TEST_F(LogTest, ADescriptorScannerNeverBlocksTheNextLine) {
  std::atomic<bool> stop{false};
  std::thread scanner([&] {
    while (!stop) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) (void)fs::read_symlink(e.path(), ec);
    }
  });
  std::string failure;
  for (int i = 0; i < 20000 && failure.empty(); ++i) {
    try {
      service_.WriteLog("S", "line");
    } catch (const EInOutError& e) {
      failure = std::string(e.what()) + " at line " + std::to_string(i);
    }
  }
  stop = true;
  scanner.join();
  EXPECT_EQ(failure, "");
}

TEST(LogLocation, TheProgramUsesItsOwnFolder) {
  const std::string dir = Env::Default()->ExecutableDirectory();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.back(), '/');
  EXPECT_TRUE(fs::exists(dir + "log_test")) << dir;
}

TEST(InOutErrorText, CodesAndErrnoMapping) {
  struct Case {
    int errnum;
    std::string text;
  } cases[] = {
      {EACCES, "File access denied"}, {EPERM, "File access denied"},   {EISDIR, "File access denied"},
      {EROFS, "File access denied"},  {ENOENT, "File not found"},      {ENOTDIR, "Invalid filename"},
      {EMFILE, "Too many open files"}, {ENFILE, "Too many open files"}, {ENOSPC, "I/O error 112"},
      {EDQUOT, "I/O error 112"},      {ENAMETOOLONG, "I/O error 206"}, {EIO, "I/O error 5"},
      {EWOULDBLOCK, "I/O error 32"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrnoText(c.errnum), c.text) << c.errnum;
  EXPECT_EQ(InOutErrorText(100), "Read beyond end of file");
  EXPECT_EQ(InOutErrorText(101), "Disk full");
  EXPECT_EQ(InOutErrorText(106), "Invalid numeric input");
}

}  // namespace
}  // namespace koravel
