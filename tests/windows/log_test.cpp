// Log.txt on Windows: the line form written by the real WriteLog, the file's
// sharing while a line is written, and the failures other programs and the
// file system cause, with the system's own error codes.
#include <gtest/gtest.h>
#include <windows.h>

#include <ctime>
#include <fstream>
#include <iostream>
#include <string>

#include "platform/AppendFile.h"
#include "platform/Env.h"
#include "platform/InOutError.h"
#include "service/main.h"

#include "tests/log_cases.h"
#include "tests/support/env_fixture.h"
#include "tests/windows/support/temp_folder.h"

namespace koravel {
namespace {

using namespace std::string_literals;

using test::FolderEnv;

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  ASSERT_TRUE(out) << "cannot write " << path;
}

// Owns a handle another program would hold on the log.
class Holder {
 public:
  Holder(const std::string& path, DWORD access, DWORD share)
      : h_(CreateFileA(path.c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)),
        error_(h_ == INVALID_HANDLE_VALUE ? GetLastError() : 0) {}
  ~Holder() { Close(); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  bool Open() const { return h_ != INVALID_HANDLE_VALUE; }
  DWORD Error() const { return error_; }
  void Close() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE h_;
  DWORD error_;
};

class WindowsLogTest : public ::testing::Test {
 protected:
  WindowsLogTest() { env_.SetTime(2009, 11, 30, 8, 5, 9); }

  // The failure WriteLog raises, or an empty text when it succeeds.
  std::string WriteLogFailure(int* code = nullptr) {
    try {
      service_.WriteLog("", "Start service");
    } catch (const EInOutError& e) {
      if (code != nullptr) *code = e.ErrorCode();
      return e.what();
    }
    return "";
  }

  TempFolder dir_{"koravel-log"};
  std::string log_ = dir_.File("Log.txt");
  FolderEnv env_{dir_.Path()};
  TFirebirdVexoScheduler service_;
};

TEST_F(WindowsLogTest, LinesHaveTheTimestampTheSectionAndCrLf) {
  // At the table's time, with the system's own separator, as the service writes.
  const test::LogClock& at = test::kLogLineClock;
  env_.SetTime(at.year, at.month, at.day, at.hour, at.minute, at.second);
  // Earlier bytes stay, even without a line end of their own.
  const std::string before = "earlier \xE9\0 bytes"s;
  WriteBytes(log_, before);
  std::string expected = before;
  for (const test::LogLineCase& c : test::LogLineCases()) {
    service_.WriteLog(c.section, c.message);
    expected += c.line;
  }
  EXPECT_TRUE(ReadBytes(log_) == expected) << ReadBytes(log_);
}

TEST_F(WindowsLogTest, TimestampPadsEveryFieldAndUsesTheSeparator) {
  std::string expected;
  for (const test::LogStampCase& c : test::LogStampCases()) {
    env_.SetTime(c.clock.year, c.clock.month, c.clock.day, c.clock.hour, c.clock.minute, c.clock.second);
    env_.SetSeparator(c.clock.separator);
    service_.WriteLog("", "t");
    expected += c.stamp + " t\r\n";
  }
  EXPECT_EQ(ReadBytes(log_), expected);
}

// Restores the user's time separator when the test is done with it.
class SeparatorRestorer {
 public:
  SeparatorRestorer() {
    char buf[16] = {};
    if (GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_STIME, buf, sizeof buf) > 0) saved_ = buf;
  }
  ~SeparatorRestorer() {
    SetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_STIME, saved_.c_str());
    ReloadTimeSeparator();
  }
  SeparatorRestorer(const SeparatorRestorer&) = delete;
  SeparatorRestorer& operator=(const SeparatorRestorer&) = delete;

 private:
  std::string saved_ = ":";
};

// The regional time separator reaches the timestamp when it is one character
// or none; a longer one gives way to ":".
TEST_F(WindowsLogTest, TheRegionalTimeSeparatorRulesTheTimestamp) {
  SeparatorRestorer restore;
  struct Case {
    const char* regional;
    const char* used;
  };
  const Case cases[] = {{".", "."}, {"", ""}, {"::", ":"}, {"-.-", ":"}, {":", ":"}};
  std::string expected;
  for (const Case& c : cases) {
    ASSERT_TRUE(SetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_STIME, c.regional)) << c.regional;
    char buf[16] = {};
    ASSERT_GT(GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_STIME, buf, sizeof buf), 0);
    ASSERT_STREQ(buf, c.regional) << "the system did not take the separator";
    ReloadTimeSeparator();
    EXPECT_EQ(Env::Default()->TimeSeparator(), c.used) << '"' << c.regional << '"';
    service_.WriteLog("", "t");
    expected += "2009.11.30_08"s + c.used + "05" + c.used + "09 t\r\n";
  }
  EXPECT_EQ(ReadBytes(log_), expected);
}

TEST(WindowsEnvTest, LocalTimeIsTheSystemsLocalTime) {
  SYSTEMTIME before;
  GetLocalTime(&before);
  const std::tm tm = Env::Default()->LocalTime();
  SYSTEMTIME after;
  GetLocalTime(&after);
  // Seconds since midnight, for a comparison that a second's tick cannot upset.
  auto seconds = [](int h, int m, int s) { return (h * 60 + m) * 60 + s; };
  const int got = seconds(tm.tm_hour, tm.tm_min, tm.tm_sec);
  EXPECT_GE(got, seconds(before.wHour, before.wMinute, before.wSecond));
  EXPECT_LE(got, seconds(after.wHour, after.wMinute, after.wSecond));
  EXPECT_EQ(tm.tm_year + 1900, after.wYear);
  EXPECT_EQ(tm.tm_mon + 1, after.wMonth);
  EXPECT_EQ(tm.tm_mday, after.wDay);
}

TEST_F(WindowsLogTest, FirstLineCreatesTheFileAndAMissingFileIsMadeAgain) {
  ASSERT_EQ(GetFileAttributesA(log_.c_str()), INVALID_FILE_ATTRIBUTES);
  service_.WriteLog("", "one");
  EXPECT_EQ(ReadBytes(log_), "2009.11.30_08:05:09 one\r\n");
  ASSERT_TRUE(MoveFileA(log_.c_str(), dir_.File("old.txt").c_str()));
  service_.WriteLog("", "two");
  EXPECT_EQ(ReadBytes(log_), "2009.11.30_08:05:09 two\r\n");
  EXPECT_EQ(ReadBytes(dir_.File("old.txt")), "2009.11.30_08:05:09 one\r\n");
}

// While a line is written the log is open with read sharing only: another
// handle may read it, but not write or delete it.
TEST_F(WindowsLogTest, WhileALineIsWrittenOthersMayOnlyRead) {
  service_.WriteLog("", "first");
  {
    AppendFile file(log_);  // as WriteLog holds it
    Holder reader(log_, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    EXPECT_TRUE(reader.Open()) << "error " << reader.Error();
    Holder writer(log_, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
    EXPECT_FALSE(writer.Open());
    EXPECT_EQ(writer.Error(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(DeleteFileA(log_.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    file.Write("partial");
    file.Close();
  }
  EXPECT_EQ(ReadBytes(log_), "2009.11.30_08:05:09 first\r\npartial");
  Holder exclusive(log_, GENERIC_READ | GENERIC_WRITE, 0);
  EXPECT_TRUE(exclusive.Open()) << "the log stayed open after Close: error " << exclusive.Error();
}

// Another program holding the log in a way that excludes this writer fails
// every line with code 32; once it lets go, the next line goes through.
TEST_F(WindowsLogTest, AnotherWriterMakesTheLineFailWithCode32UntilItCloses) {
  service_.WriteLog("", "before");
  struct Case {
    const char* what;
    DWORD access;
    DWORD share;
    bool excludes;
  };
  const Case cases[] = {
      {"a writer sharing read and write", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
      {"a writer sharing read", GENERIC_WRITE, FILE_SHARE_READ, true},
      {"a reader sharing read only", GENERIC_READ, FILE_SHARE_READ, true},
      {"a reader sharing nothing", GENERIC_READ, 0, true},
      {"a reader sharing read and write", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, false},
  };
  std::string expected = "2009.11.30_08:05:09 before\r\n";
  for (const Case& c : cases) {
    Holder other(log_, c.access, c.share);
    ASSERT_TRUE(other.Open()) << c.what << ": error " << other.Error();
    int code = 0;
    const std::string failure = WriteLogFailure(&code);
    if (c.excludes) {
      EXPECT_EQ(failure, "I/O error 32") << c.what;
      EXPECT_EQ(code, 32) << c.what;
    } else {
      EXPECT_EQ(failure, "") << c.what;
      expected += "2009.11.30_08:05:09 Start service\r\n";
    }
    other.Close();
    EXPECT_EQ(WriteLogFailure(), "") << c.what << ", after it closed";
    expected += "2009.11.30_08:05:09 Start service\r\n";
  }
  EXPECT_EQ(ReadBytes(log_), expected);
}

TEST_F(WindowsLogTest, AFolderNamedLogTxtIsAccessDenied) {
  ASSERT_TRUE(CreateDirectoryA(log_.c_str(), nullptr));
  for (int i = 0; i < 2; ++i) {
    int code = 0;
    EXPECT_EQ(WriteLogFailure(&code), "File access denied");
    EXPECT_EQ(code, 5);
  }
  ASSERT_TRUE(RemoveDirectoryA(log_.c_str()));
  EXPECT_EQ(WriteLogFailure(), "");
}

// Windows refuses a writer on a read-only file. Wine keeps the attribute as
// the Unix write permission, which a process of the superuser passes: there
// the line goes in, as any other writer's would.
TEST_F(WindowsLogTest, AReadOnlyLogIsAccessDeniedAndLeftAlone) {
  WriteBytes(log_, "kept\r\n");
  ASSERT_TRUE(SetFileAttributesA(log_.c_str(), FILE_ATTRIBUTE_READONLY));
  bool enforced = true;
  {
    Holder probe(log_, GENERIC_WRITE, FILE_SHARE_READ);
    if (probe.Open()) {
      enforced = false;
      std::cout << "The system lets writers into read-only files here (Wine run by the superuser)\n";
    } else {
      EXPECT_EQ(probe.Error(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
  }
  int code = 0;
  const std::string failure = WriteLogFailure(&code);
  std::string expected = "kept\r\n";
  if (enforced) {
    EXPECT_EQ(failure, "File access denied");
    EXPECT_EQ(code, 5);
  } else {
    EXPECT_EQ(failure, "");
    expected += "2009.11.30_08:05:09 Start service\r\n";
  }
  EXPECT_EQ(ReadBytes(log_), expected);
  ASSERT_TRUE(SetFileAttributesA(log_.c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(WriteLogFailure(), "");
  EXPECT_EQ(ReadBytes(log_), expected + "2009.11.30_08:05:09 Start service\r\n");
}

TEST_F(WindowsLogTest, AMissingFolderIsAPathNotFound) {
  FolderEnv gone(dir_.File("no such folder"));
  int code = 0;
  EXPECT_EQ(WriteLogFailure(&code), "Invalid filename");
  EXPECT_EQ(code, ERROR_PATH_NOT_FOUND);
}

// A name beyond the system's limit fails at the open with the system's code
// for it, like any other path the system refuses.
TEST_F(WindowsLogTest, AFolderNameBeyondTheLimitFailsAtTheOpen) {
  FolderEnv deep(dir_.File(std::string(MAX_PATH, 'd')));
  int code = 0;
  EXPECT_EQ(WriteLogFailure(&code), "I/O error 206");
  EXPECT_EQ(code, ERROR_FILENAME_EXCED_RANGE);
}

TEST_F(WindowsLogTest, ADeviceIsNoLog) {
  AppendFile* opened = nullptr;
  try {
    opened = new AppendFile("NUL");
  } catch (const EInOutError& e) {
    EXPECT_STREQ(e.what(), "File access denied");
  }
  EXPECT_EQ(opened, nullptr) << "NUL was taken as a log file";
  delete opened;
}

}  // namespace
}  // namespace koravel
