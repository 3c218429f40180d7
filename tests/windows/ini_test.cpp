// The shared configuration cases against Windows' own profile functions
// (GetPrivateProfileStringA, GetPrivateProfileSectionNamesA) through TIniFile,
// and the files those functions would silently read as empty.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "tests/ini_cases.h"
#include "platform/InOutError.h"
#include "platform/IniFile.h"

#include "tests/windows/support/temp_folder.h"

namespace koravel {
namespace {

// Wine's ntdll exports wine_get_version and Windows' own does not, so looking the name up tells
// the two apart.
bool UnderWine() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Binary mode keeps "\n" from turning into "\r\n", so the file holds exactly the bytes given. The
// stream is closed before the check so that a failed flush counts as well.
void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  ASSERT_TRUE(out) << "cannot write " << path;
}

// A file that cannot be opened gives an empty string here, so a check for absence has to use
// Exists instead.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

class WindowsIniCasesTest : public ::testing::TestWithParam<std::size_t> {};

// The parameter is an index into the case table. A case marked missing gets no file at all, which
// is a different input from an empty file.
TEST_P(WindowsIniCasesTest, ProfileFunctionsAnswerAsTheTableSays) {
  const test::IniCase c = test::IniCases()[GetParam()];
  SCOPED_TRACE(c.name);
  if (c.wine_reason != nullptr && UnderWine()) GTEST_SKIP() << "Wine differs from Windows here: " << c.wine_reason;
  TempFolder dir{"koravel-ini"};
  const std::string path = dir.File("Koravel.ini");
  if (!c.missing) WriteBytes(path, c.content);
  {
    // The inner block destroys the reader before the file is checked, so a write made while it is
    // being destroyed would be noticed too.
    TIniFile ini(path);
    // A case with a windows_reason has its own expected answers in c.windows. The difference is
    // also recorded as a test property, so it reaches the test report as well as the console.
    if (c.windows_reason != nullptr) {
      std::cout << "Windows' own reader differs by design: " << c.windows_reason << "\n";
      RecordProperty("windows_difference", c.windows_reason);
      test::ExpectIniAnswers(ini, c.windows);
    } else {
      test::ExpectIniAnswers(ini, c.expected);
    }
  }
  if (c.missing) {
    EXPECT_FALSE(Exists(path)) << "the reader must not create the file";
  } else {
    EXPECT_TRUE(ReadBytes(path) == c.content) << "the reader must never write the file";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, WindowsIniCasesTest, ::testing::Range<std::size_t>(0, test::IniCases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           // The index goes into the name together with the case's own name,
                           // because gtest needs test names that are unique and hold no spaces or
                           // punctuation.
                           return test::IniCaseId(info.param, test::IniCases()[info.param].name);
                         });

// The profile functions read a file they cannot open as an empty one; the
// reader must say so instead, or the service would start with no databases.
TEST(WindowsIniFileTest, AFileThatExistsButCannotBeReadRaises) {
  TempFolder dir{"koravel-ini"};
  struct Case {
    const char* what;
    std::string path;
    const char* message;
  };
  const std::string folder = dir.File("Koravel.ini");
  ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
  const std::string held = dir.File("held.ini");
  WriteBytes(held, "[S]\nDatabase=db\n");
  // Another program holding the file without sharing it.
  HANDLE h = CreateFileA(held.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  // Share mode 0 makes later opens fail with ERROR_SHARING_VIOLATION, which is 32, the number in
  // the expected message. Without this handle the second case would read normally.
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const Case cases[] = {
      {"a folder", folder, "File access denied"},
      {"a file held without sharing", held, "I/O error 32"},
      {"a device", "NUL", "File access denied"},
  };
  for (const Case& c : cases) {
    TIniFile ini(c.path);
    // The leftover entry shows that ReadSections empties the list even when it raises.
    std::vector<std::string> list{"left over"};
    try {
      ini.ReadSections(list);
      ADD_FAILURE() << c.what << " was read";
    } catch (const EInOutError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.what;
    }
    EXPECT_TRUE(list.empty()) << c.what;
    // Returning the default, here "" or 60000, would hide the failure from the caller, so both
    // reads must raise as well.
    EXPECT_THROW(ini.ReadString("S", "Database", ""), EInOutError) << c.what;
    EXPECT_THROW(ini.ReadInteger("S", "Interval", 60000), EInOutError) << c.what;
  }
  // The file has to be released first, or the read below would fail with code 32 like the one in
  // the loop.
  CloseHandle(h);
  // Once released the same file reads normally.
  TIniFile ini(held);
  EXPECT_EQ(ini.ReadString("S", "Database", ""), "db");
}

// Notepad's "Unicode" (UTF-16 with its byte order mark) is read by Windows'
// own functions as the same file in ANSI; docs/windows.md says so, and that the
// Linux program finds no section in it.
TEST(WindowsIniFileTest, AUtf16FileWithItsByteOrderMarkIsRead) {
  TempFolder dir{"koravel-ini"};
  const std::string text = "[Accounts]\r\nDatabase=dbserver:C:\\data\\accounts.fdb\r\nInterval=30000\r\n[Second]\r\n";
  std::string bytes = "\xFF\xFE";
  for (const char c : text) {
    bytes += c;
    bytes += '\0';
  }
  const std::string path = dir.File("Koravel.ini");
  WriteBytes(path, bytes);
  TIniFile ini(path);
  std::vector<std::string> sections;
  ini.ReadSections(sections);
  EXPECT_EQ(sections, (std::vector<std::string>{"Accounts", "Second"}));
  EXPECT_EQ(ini.ReadString("Accounts", "Database", ""), "dbserver:C:\\data\\accounts.fdb");
  EXPECT_EQ(ini.ReadInteger("Accounts", "Interval", 60000), 30000);
}

// A missing folder gives a different system error from a missing file, yet it must not raise: the
// list is emptied and the caller's default comes back.
TEST(WindowsIniFileTest, AFileInAMissingFolderReadsAsMissing) {
  TempFolder dir{"koravel-ini"};
  TIniFile ini(dir.File("absent\\Koravel.ini"));
  std::vector<std::string> list{"left over"};
  ini.ReadSections(list);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(ini.ReadString("S", "USERNAME", "SYSDBA"), "SYSDBA");
}

}  // namespace
}  // namespace koravel
