// The metrics file's write on Windows: the file replaced whole through
// MoveFileEx, the temporary never left, the replace tried again while a reader
// holds the file without delete sharing, and the failures such a reader or a
// folder in its place cause.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/InOutError.h"
#include "platform/ReplaceFile.h"
#include "tests/support/env_fixture.h"
#include "tests/windows/support/temp_folder.h"
#include "worker/MetricsFile.h"

namespace koravel {
namespace {

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

TEST(ReplaceFileWhole, ReplacesAnExistingFileAndLeavesNoTemporary) {
  TempFolder dir("koravel-metrics");
  const std::string path = dir.File("koravel.prom");
  ReplaceFileWhole(path, "first\n");
  EXPECT_EQ(ReadBytes(path), "first\n");
  ReplaceFileWhole(path, std::string(100000, 'x') + "\n");
  EXPECT_EQ(ReadBytes(path).size(), 100001u);
  ReplaceFileWhole(path, "");
  EXPECT_EQ(ReadBytes(path), "");
  EXPECT_FALSE(Exists(ReplacementPath(path)));
}

// A reader that holds the file open (by default without delete sharing, as
// Go's os.Open opens it) until `Release` or its end.
class Reader {
 public:
  Reader(const std::string& path, DWORD sharing = FILE_SHARE_READ | FILE_SHARE_WRITE)
      : h_(CreateFileA(path.c_str(), GENERIC_READ, sharing, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {
    EXPECT_NE(h_, INVALID_HANDLE_VALUE) << GetLastError();
  }
  ~Reader() { Release(); }
  void Release() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }
  // Lets go after `ms` on a thread of its own.
  std::thread ReleaseAfter(DWORD ms) {
    return std::thread([this, ms] {
      Sleep(ms);
      Release();
    });
  }

 private:
  HANDLE h_;
};

const char kReaderText[] =
    "another program held it open for the 500 ms the write was tried, and Windows replaces no file that is open: the "
    "program that reads it must close it after each read";

// A reader that holds the file for the whole retry keeps the old contents and
// fails the write with code 32 and what the reader must do; the next write
// gets through once it lets go, and so does one while it lets go.
TEST(ReplaceFileWhole, AReaderIsWaitedForThenNamed) {
  TempFolder dir("koravel-metrics");
  const std::string path = dir.File("koravel.prom");
  ReplaceFileWhole(path, "old\n");
  {
    Reader reader(path);
    const auto started = std::chrono::steady_clock::now();
    try {
      ReplaceFileWhole(path, "new\n");
      ADD_FAILURE() << "replaced a file a reader holds without delete sharing";
    } catch (const EInOutError& e) {
      EXPECT_EQ(e.ErrorCode(), 32);
      EXPECT_EQ(std::string(e.what()), kReaderText);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(450)) << "no retries";
  }
  EXPECT_EQ(ReadBytes(path), "old\n");
  EXPECT_FALSE(Exists(ReplacementPath(path)));
  ReplaceFileWhole(path, "new\n");
  EXPECT_EQ(ReadBytes(path), "new\n");

  Reader brief(path);
  std::thread lets_go = brief.ReleaseAfter(150);
  EXPECT_NO_THROW(ReplaceFileWhole(path, "while it let go\n"));
  lets_go.join();
  EXPECT_EQ(ReadBytes(path), "while it let go\n");

  // Delete sharing does not let MoveFileEx replace a file that is open.
  {
    Reader sharing(path, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    try {
      ReplaceFileWhole(path, "beside a sharing reader\n");
      ADD_FAILURE() << "replaced a file that is open";
    } catch (const EInOutError& e) {
      EXPECT_EQ(std::string(e.what()), kReaderText);
    }
  }
  EXPECT_EQ(ReadBytes(path), "while it let go\n");

  const std::string folder = dir.File("taken");
  ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(ReplaceFileWhole(folder, "x\n"), EInOutError);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(450)) << "a folder is no reader";
  EXPECT_FALSE(Exists(ReplacementPath(folder)));
}

// The watcher of a section: a tick while a reader holds the file logs one line
// that names what the reader must do; the first tick after it lets go writes
// the file, with that tick in it, and logs nothing.
TEST(MetricsWatcher, AHeldFileIsStaleForNoMoreThanTheTicksWhileItIsHeld) {
  TempFolder dir("koravel-metrics");
  const std::string path = dir.File("koravel.prom");
  std::vector<std::string> lines;
  auto watcher = MakeMetricsWatcher(path, "S", [&](const std::string& line) { lines.push_back(line); });
  const auto tick = [&](int64_t unix_seconds) {
    TickReport report;
    report.section = "S";
    report.started = std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds));
    report.connected = true;
    watcher->TickEnded(report);
  };
  const std::string first = "koravel_section_last_tick_timestamp_seconds{section=\"S\"} 1767225600.000";
  const std::string third = "koravel_section_last_tick_timestamp_seconds{section=\"S\"} 1767225720.000";
  tick(1767225600);
  ASSERT_NE(ReadBytes(path).find(first), std::string::npos);
  {
    Reader reader(path);
    tick(1767225660);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], MetricsFailureLine(path, kReaderText));
  }
  EXPECT_NE(ReadBytes(path).find(first), std::string::npos) << "the old file stays whole";
  tick(1767225720);
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_NE(ReadBytes(path).find(third), std::string::npos) << ReadBytes(path);
}

TEST(MetricsPath, ARelativePathCountsFromTheProgramsFolder) {
  test::FolderEnv env("C:\\koravel");
  EXPECT_EQ(MetricsPath("koravel.prom"), "C:\\koravel\\koravel.prom");
  EXPECT_EQ(MetricsPath("D:\\metrics\\koravel.prom"), "D:\\metrics\\koravel.prom");
  EXPECT_EQ(MetricsPath("\\\\host\\share\\koravel.prom"), "\\\\host\\share\\koravel.prom");
}

}  // namespace
}  // namespace koravel
