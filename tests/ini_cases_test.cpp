// The shared configuration cases against our own initialization-file reader.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "ini_cases.h"
#include "platform/IniFile.h"
#include "support/fbtest.h"

namespace koravel {
namespace {

// The parameter is an index into test::IniCases(); the case itself is looked up inside the test
// body.
class IniCasesTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(IniCasesTest, ReaderAnswersAsTheTableSays) {
  const test::IniCase c = test::IniCases()[GetParam()];
  SCOPED_TRACE(c.name);
  test::TempDir dir("inicases");
  const std::string path = dir.File("Koravel.ini");
  if (!c.missing) {
    std::ofstream out(path, std::ios::binary);
    out << c.content;
    // Closing flushes the buffered bytes, so the check on the next line also catches a write that
    // fails late.
    out.close();
    ASSERT_TRUE(out) << "cannot write " << path;
  }
  {
    // The reader's scope ends before the file is looked at again, so even a write from its
    // destructor would be noticed.
    TIniFile ini(path);
    test::ExpectIniAnswers(ini, c.expected);
  }
  if (c.missing) {
    EXPECT_THROW(test::ReadFile(path), std::exception) << "the reader must not create the file";
  } else {
    EXPECT_TRUE(test::ReadFile(path) == c.content) << "the reader must never write the file";
  }
}

// Range leaves out its end, so the indices run from 0 to size() - 1 and are valid for the table.
INSTANTIATE_TEST_SUITE_P(Table, IniCasesTest, ::testing::Range<std::size_t>(0, test::IniCases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return test::IniCaseId(info.param, test::IniCases()[info.param].name);
                         });

}  // namespace
}  // namespace koravel
