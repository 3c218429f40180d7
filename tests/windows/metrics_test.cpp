// The metrics file's write on Windows: the file replaced whole through
// MoveFileEx, the temporary never left, and the failures a reader holding the
// file or a folder in its place cause, with the system's own error codes.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <iterator>
#include <string>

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

// What a reader holds does not change, and the next write gets through once it lets go.
TEST(ReplaceFileWhole, AFailedReplaceKeepsTheOldFileAndRemovesTheTemporary) {
  TempFolder dir("koravel-metrics");
  const std::string path = dir.File("koravel.prom");
  ReplaceFileWhole(path, "old\n");
  HANDLE reader = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  try {
    ReplaceFileWhole(path, "new\n");
    ADD_FAILURE() << "replaced a file a reader holds without delete sharing";
  } catch (const EInOutError& e) {
    EXPECT_TRUE(e.ErrorCode() == ERROR_ACCESS_DENIED || e.ErrorCode() == ERROR_SHARING_VIOLATION) << e.ErrorCode();
  }
  CloseHandle(reader);
  EXPECT_EQ(ReadBytes(path), "old\n");
  EXPECT_FALSE(Exists(ReplacementPath(path)));
  ReplaceFileWhole(path, "new\n");
  EXPECT_EQ(ReadBytes(path), "new\n");

  const std::string folder = dir.File("taken");
  ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
  EXPECT_THROW(ReplaceFileWhole(folder, "x\n"), EInOutError);
  EXPECT_FALSE(Exists(ReplacementPath(folder)));
}

TEST(MetricsPath, ARelativePathCountsFromTheProgramsFolder) {
  test::FolderEnv env("C:\\koravel");
  EXPECT_EQ(MetricsPath("koravel.prom"), "C:\\koravel\\koravel.prom");
  EXPECT_EQ(MetricsPath("D:\\metrics\\koravel.prom"), "D:\\metrics\\koravel.prom");
  EXPECT_EQ(MetricsPath("\\\\host\\share\\koravel.prom"), "\\\\host\\share\\koravel.prom");
}

}  // namespace
}  // namespace koravel
