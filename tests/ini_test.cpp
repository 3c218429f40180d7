#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/InOutError.h"
#include "platform/IniFile.h"
#include "support/fbtest.h"

namespace koravel {
namespace {

using Names = std::vector<std::string>;
using namespace std::string_literals;

class IniTest : public ::testing::Test {
 protected:
  // Writes `content` byte for byte as the configuration file and returns its path.
  std::string Write(const std::string& content) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    EXPECT_TRUE(out) << "cannot write " << path_;
    return path_;
  }

  Names Sections(const TIniFile& ini) {
    Names list{"left over"};
    ini.ReadSections(list);
    return list;
  }

  test::TempDir dir_{"ini"};
  std::string path_ = dir_.File("Koravel.ini");
};

constexpr char kExample[] =
    "[Accounts]\r\n"
    "Database=dbserver:accounts\r\n"
    "USERNAME=REPORTER\r\n"
    "TasksTableName=NIGHT_TASKS\r\n"
    "Interval=300000\r\n"
    "\r\n"
    "[Warehouse]\r\n"
    "Database=dbserver:D:\\Data\\warehouse.fdb\r\n"
    "Interval=0x7530\r\n";

TEST_F(IniTest, TwoSectionExampleYieldsBothWorkersSettings) {
  const std::string path = Write(kExample);
  {
    TIniFile ini(path);
    EXPECT_EQ(Sections(ini), (Names{"Accounts", "Warehouse"}));

    EXPECT_EQ(ini.ReadString("Accounts", "Database", ""), "dbserver:accounts");
    EXPECT_EQ(ini.ReadString("Accounts", "USERNAME", "SYSDBA"), "REPORTER");
    EXPECT_EQ(ini.ReadString("Accounts", "PASSWORD", "fallback"), "fallback");
    EXPECT_EQ(ini.ReadString("Accounts", "TasksTableName", "TASKS"), "NIGHT_TASKS");
    EXPECT_EQ(ini.ReadInteger("Accounts", "Interval", 60000), 300000);

    EXPECT_EQ(ini.ReadString("Warehouse", "Database", ""), "dbserver:D:\\Data\\warehouse.fdb");
    EXPECT_EQ(ini.ReadString("Warehouse", "USERNAME", "SYSDBA"), "SYSDBA");
    EXPECT_EQ(ini.ReadString("Warehouse", "PASSWORD", "fallback"), "fallback");
    EXPECT_EQ(ini.ReadString("Warehouse", "TasksTableName", "TASKS"), "TASKS");
    EXPECT_EQ(ini.ReadInteger("Warehouse", "Interval", 60000), 30000);
  }
  EXPECT_EQ(test::ReadFile(path), kExample) << "the reader must never write the file";
}

TEST_F(IniTest, IntervalValuesConvertOrFallBackToTheDefault) {
  struct Case {
    const char* value;
    int32_t expected;
  };
  const Case cases[] = {
      {"300000", 300000},
      {"0x7530", 30000},
      {"0X7530", 30000},
      {"$7530", 30000},
      {"x7530", 30000},
      {"-5", -5},
      {"$FFFFFFFF", -1},
      {"$80000000", -2147483647 - 1},
      {"0xFFFFFFFF", -1},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"2147483648", 60000},
      {"-2147483649", 60000},
      {"", 60000},
      {"0x", 60000},
      {"abc", 60000},
      {"1e3", 60000},
      {"12ms", 60000},
      {"- 5", 60000},
      {"+-5", 60000},
      {"$000000010", 16},
      {"$100000000", 60000},
      {"\"42\"", 42},
      {"'0x10'", 16},
  };
  std::string content;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    content += "[S" + std::to_string(i) + "]\nInterval=" + cases[i].value + "\n";
  }
  TIniFile ini(Write(content));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(ini.ReadInteger("S" + std::to_string(i), "Interval", 60000), cases[i].expected)
        << "Interval=" << cases[i].value;
  }
  EXPECT_EQ(ini.ReadInteger("S0", "Missing", -7), -7);
}

// Rules of the conversion that blanks trimmed by the reader never let through.
TEST(TryStrToInt, FollowsTheConversionRules) {
  struct Case {
    std::string text;
    bool ok;
    int32_t value;
  };
  const Case cases[] = {
      {"   12", true, 12},
      {"\t12", false, 0},
      {"12 ", false, 0},
      {"1 2", false, 0},
      {"+12", true, 12},
      {"-0", true, 0},
      {"00000000000000000000042", true, 42},
      {"99999999999999999999", false, 0},
      {"4294967296", false, 0},
      {"-", false, 0},
      {"+", false, 0},
      {"$", false, 0},
      {"x", false, 0},
      {"-0x", false, 0},
      {"0", true, 0},
      {"-$FFFFFFFF", true, 1},
      {"-$80000000", true, -2147483647 - 1},
      {"-0x10", true, -16},
      {"+X1f", true, 31},
      {"$abcdef", true, 0xABCDEF},
      {"$0000000000000000FF", true, 255},
      {"$1FFFFFFFF", false, 0},
      {"$-1", false, 0},
      {"$ 1", false, 0},
      {"0x0x1", false, 0},
      {"$1G", false, 0},
      {"1\0"s, false, 0},
      {"１", false, 0},
  };
  for (const Case& c : cases) {
    int32_t out = 12345;
    EXPECT_EQ(TryStrToInt(c.text, out), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(out, c.ok ? c.value : 12345) << '"' << c.text << '"';
  }
}

TEST_F(IniTest, NamesMatchWithoutRegardToCase) {
  for (const char* spelling : {"database", "DATABASE", "Database"}) {
    TIniFile ini(Write(std::string("[accounts]\n") + spelling + "=dbserver:accounts\n"));
    EXPECT_EQ(ini.ReadString("Accounts", "Database", "none"), "dbserver:accounts") << spelling;
    EXPECT_EQ(ini.ReadString("ACCOUNTS", "dAtAbAsE", "none"), "dbserver:accounts") << spelling;
  }
  // Only ASCII letters fold; other bytes must match exactly.
  TIniFile ini(Write("[\xC4x]\nk=1\n"));
  EXPECT_EQ(ini.ReadString("\xE4X", "k", "none"), "none");
  EXPECT_EQ(ini.ReadString("\xC4X", "K", "none"), "1");
}

TEST_F(IniTest, EmptyValueIsNotAbsent) {
  TIniFile ini(Write("[S]\nUSERNAME=\nPASSWORD=   \nDatabase=\"\"\n"));
  EXPECT_EQ(ini.ReadString("S", "USERNAME", "SYSDBA"), "");
  EXPECT_EQ(ini.ReadString("S", "PASSWORD", "fallback"), "");
  EXPECT_EQ(ini.ReadString("S", "Database", "x"), "");
  EXPECT_EQ(ini.ReadString("S", "TasksTableName", "TASKS"), "TASKS");
}

TEST_F(IniTest, EnclosingQuotesAreStripped) {
  struct Case {
    const char* written;
    const char* read;
  };
  const Case cases[] = {
      {"\"NIGHT_TASKS\"", "NIGHT_TASKS"},
      {"'NIGHT_TASKS'", "NIGHT_TASKS"},
      {"  \"NIGHT_TASKS\"\t", "NIGHT_TASKS"},
      {"\" padded \"", " padded "},
      {"\"\"", ""},
      {"\"\"\"\"", "\"\""},
      {"\"", "\""},
      {"'", "'"},
      {"\"mixed'", "\"mixed'"},
      {"say \"hi\"", "say \"hi\""},
      {"\"a\" and \"b\"", "a\" and \"b"},
  };
  std::string content = "[S]\n";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    content += "k" + std::to_string(i) + "=" + cases[i].written + "\n";
  }
  TIniFile ini(Write(content));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(ini.ReadString("S", "k" + std::to_string(i), "default"), cases[i].read)
        << cases[i].written;
  }
}

TEST_F(IniTest, LongValuesAreCutTo2047Characters) {
  std::string long_value;
  for (int i = 0; i < 3000; ++i) long_value += static_cast<char>('a' + i % 26);
  const std::string quoted(2047, 'q');
  TIniFile ini(Write("[S]\nDatabase=" + long_value + "\nQuoted=\"" + quoted + "\"\nAfter=1\n"));

  EXPECT_EQ(ini.ReadString("S", "Database", ""), long_value.substr(0, 2047));
  // The quotes go first: a value of 2047 characters between them fits whole.
  EXPECT_EQ(ini.ReadString("S", "Quoted", ""), quoted);
  EXPECT_EQ(ini.ReadInteger("S", "After", 0), 1);
  // The default comes back through the same buffer.
  EXPECT_EQ(ini.ReadString("S", "Absent", long_value), long_value.substr(0, 2047));
}

TEST_F(IniTest, MissingFileListsNothingAndYieldsDefaults) {
  TIniFile ini(dir_.File("absent.ini"));
  EXPECT_EQ(Sections(ini), Names{});
  EXPECT_EQ(ini.ReadString("S", "USERNAME", "SYSDBA"), "SYSDBA");
  EXPECT_EQ(ini.ReadInteger("S", "Interval", 60000), 60000);
  struct stat st {};
  EXPECT_NE(::stat(dir_.File("absent.ini").c_str(), &st), 0) << "the reader must not create the file";

  TIniFile under_a_file(path_ + "/sub.ini");
  Write("[S]\n");
  EXPECT_EQ(Sections(under_a_file), Names{});
}

TEST_F(IniTest, UnreadableFileRaises) {
  TIniFile ini(dir_.Path());
  Names list;
  EXPECT_THROW(ini.ReadSections(list), EInOutError);
  EXPECT_THROW(ini.ReadString("S", "k", ""), EInOutError);
  EXPECT_THROW(ini.ReadInteger("S", "k", 0), EInOutError);
}

// A FIFO would make the open wait for a writer and a device could deliver bytes
// without end: both are refused when the reader is made, and never waited on.
TEST_F(IniTest, NonRegularFilesAreAccessDeniedWithoutWaiting) {
  const std::string fifo = dir_.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  struct Case {
    const char* what;
    std::string target;
    bool writer;
  } cases[] = {{"FIFO without a writer", fifo, false},
               {"FIFO with a writer", fifo, true},
               {"/dev/zero", "/dev/zero", false}};
  for (const Case& c : cases) {
    ASSERT_EQ(::symlink(c.target.c_str(), path_.c_str()), 0) << c.what;
    // A reader end held open non-blocking lets the writer's open succeed.
    const int reader = c.writer ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    const int writer = c.writer ? ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK) : -1;
    if (c.writer) {
      ASSERT_GE(writer, 0) << c.what;
    }
    TIniFile ini(path_);
    Names list;
    try {
      ini.ReadSections(list);
      ADD_FAILURE() << c.what << " was read";
    } catch (const EInOutError& e) {
      EXPECT_STREQ(e.what(), "File access denied") << c.what;
    }
    EXPECT_THROW(ini.ReadString("S", "k", ""), EInOutError) << c.what;
    for (int fd : {reader, writer}) {
      if (fd >= 0) ::close(fd);
    }
    ASSERT_EQ(::unlink(path_.c_str()), 0);
  }
}

TEST_F(IniTest, TheFileIsReadOnceWhenTheReaderIsMade) {
  TIniFile before(path_);  // the file does not exist yet
  Write("[First]\nk=1\n");
  EXPECT_EQ(Sections(before), Names{});
  EXPECT_EQ(before.ReadInteger("First", "k", 0), 0);

  TIniFile ini(path_);
  Write("[First]\nk=2\n[Second]\n");
  EXPECT_EQ(Sections(ini), Names{"First"});
  EXPECT_EQ(ini.ReadInteger("First", "k", 0), 1);
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  EXPECT_EQ(ini.ReadInteger("First", "k", 0), 1);
  EXPECT_EQ(Sections(TIniFile(path_)), Names{});
}

TEST_F(IniTest, SectionWithoutKeysYieldsDefaults) {
  TIniFile ini(Write("[Empty]\n[Full]\nDatabase=db\nUSERNAME=u\nInterval=5\n"));
  EXPECT_EQ(Sections(ini), (Names{"Empty", "Full"}));
  EXPECT_EQ(ini.ReadString("Empty", "Database", ""), "");
  EXPECT_EQ(ini.ReadString("Empty", "USERNAME", "SYSDBA"), "SYSDBA");
  EXPECT_EQ(ini.ReadString("Empty", "TasksTableName", "TASKS"), "TASKS");
  EXPECT_EQ(ini.ReadInteger("Empty", "Interval", 60000), 60000);
}

TEST_F(IniTest, SectionsKeepFileOrder) {
  TIniFile ini(Write("[Zeta]\na=1\n[alpha]\n[Mid]\nb=2\n"));
  EXPECT_EQ(Sections(ini), (Names{"Zeta", "alpha", "Mid"}));
}

// The section list holds at most 16 384 characters: every name, a zero after
// each, and a closing zero. Names are built from their lengths, name i of
// letter 'a' + i, so a cut shows in the length and the content together.
TEST_F(IniTest, SectionListIsBoundedLikeTheNativeBuffer) {
  struct Case {
    const char* what;
    std::vector<std::size_t> lengths;
    std::vector<std::size_t> listed;
  };
  const Case cases[] = {
      {"one name filling the buffer", {16382}, {16382}},
      {"one name a character too long", {16383}, {16382}},
      {"one very long name", {100000}, {16382}},
      {"two names filling the buffer", {8000, 8381}, {8000, 8381}},
      {"second name a character too long", {8000, 8382}, {8000, 8381}},
      {"names beyond the cut dropped", {8000, 8000, 500, 20, 20}, {8000, 8000, 380}},
      {"cut after a whole name", {8190, 8191, 5}, {8190, 8191}},
      {"cut at a name's zero", {8190, 8190, 5}, {8190, 8190}},
      {"one character of the next name", {8190, 8189, 5}, {8190, 8189, 1}},
  };
  for (const Case& c : cases) {
    std::string content;
    Names expected;
    for (std::size_t i = 0; i < c.lengths.size(); ++i) {
      std::string name(c.lengths[i], static_cast<char>('a' + i));
      content += "[" + name + "]\nk=v\n";
      if (i < c.listed.size()) expected.push_back(name.substr(0, c.listed[i]));
    }
    TIniFile ini(Write(content));
    Names got = Sections(ini);
    ASSERT_EQ(got.size(), expected.size()) << c.what;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i], expected[i]) << c.what << ", name " << i;
    }
  }
}

TEST_F(IniTest, CommentsAndLinesWithoutKeysAreIgnored) {
  TIniFile ini(Write(
      "Database=before any section\n"
      "; [Commented]\n"
      "[S]\n"
      "; Database=commented\n"
      "  ;USERNAME=commented too\n"
      "just some words\n"
      "Database=db ; not a comment\n"
      "USERNAME=a=b\n"));
  EXPECT_EQ(Sections(ini), Names{"S"});
  EXPECT_EQ(ini.ReadString("S", "Database", ""), "db ; not a comment");
  EXPECT_EQ(ini.ReadString("S", "USERNAME", ""), "a=b");
  EXPECT_EQ(ini.ReadString("S", "just some words", "none"), "none");
  EXPECT_EQ(ini.ReadString("S", "; Database", "none"), "none");
  EXPECT_EQ(ini.ReadString("", "Database", "none"), "none");
}

TEST_F(IniTest, BlanksAroundNamesAndValuesAreDropped) {
  TIniFile ini(Write(" \t[ \tAccounts\t ]  trailing text\n"
                     "\t Database \t=\t dbserver:a b \t\n"
                     "Interval =  0x10 \n"));
  EXPECT_EQ(Sections(ini), Names{"Accounts"});
  EXPECT_EQ(ini.ReadString("Accounts", "Database", ""), "dbserver:a b");
  EXPECT_EQ(ini.ReadInteger("Accounts", "Interval", 0), 16);
}

TEST_F(IniTest, DuplicatesListTwiceAndFirstOneWins) {
  TIniFile ini(Write("[Db]\nDatabase=first\nDatabase=second\n"
                     "[Other]\n"
                     "[DB]\nDatabase=third\nUSERNAME=only in the second\n"));
  EXPECT_EQ(Sections(ini), (Names{"Db", "Other", "DB"}));
  EXPECT_EQ(ini.ReadString("Db", "Database", ""), "first");
  EXPECT_EQ(ini.ReadString("DB", "Database", ""), "first");
  EXPECT_EQ(ini.ReadString("Db", "USERNAME", "SYSDBA"), "SYSDBA");
}

TEST_F(IniTest, HeaderWithoutNameIsNotListedButEndsTheSectionAbove) {
  TIniFile ini(Write("[A]\na=1\n[]\nb=2\n[ ]\nc=3\n[B\nd=4\n"));
  EXPECT_EQ(Sections(ini), (Names{"A", "B"}));
  EXPECT_EQ(ini.ReadString("A", "b", "none"), "none");
  EXPECT_EQ(ini.ReadString("", "b", "none"), "2");
  EXPECT_EQ(ini.ReadString("B", "d", "none"), "4");
}

TEST_F(IniTest, AnyLineEndEndsALine) {
  TIniFile ini(Write("[A]\r\na=1\rb=2\nc=3\r\r\n[B]\rd=4"));
  EXPECT_EQ(Sections(ini), (Names{"A", "B"}));
  EXPECT_EQ(ini.ReadString("A", "a", ""), "1");
  EXPECT_EQ(ini.ReadString("A", "b", ""), "2");
  EXPECT_EQ(ini.ReadString("A", "c", ""), "3");
  EXPECT_EQ(ini.ReadString("B", "d", ""), "4");
}

TEST_F(IniTest, OddBytesAreOrdinaryText) {
  const std::string content = "[A\0B]\nk=x\0y\n\xFF\xFE=\x01\n[C]"s;
  TIniFile ini(Write(content));
  EXPECT_EQ(Sections(ini), (Names{"A\0B"s, "C"}));
  EXPECT_EQ(ini.ReadString("a\0b"s, "K", ""), "x\0y"s);
  EXPECT_EQ(ini.ReadString("A\0B"s, "\xFF\xFE", ""), "\x01");
  EXPECT_EQ(ini.ReadString("A", "k", "none"), "none");
}

TEST_F(IniTest, HugeLinesAreReadThrough) {
  const std::string huge(10 * 1024 * 1024, 'v');
  TIniFile ini(Write("[S]\n" + huge + "\nk=" + huge + "\nafter=1\n[" + huge));
  EXPECT_EQ(ini.ReadString("S", "k", ""), huge.substr(0, 2047));
  EXPECT_EQ(ini.ReadInteger("S", "after", 0), 1);
  Names list = Sections(ini);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], "S");
  EXPECT_EQ(list[1], huge.substr(0, 16382 - 2));
}

}  // namespace
}  // namespace koravel
