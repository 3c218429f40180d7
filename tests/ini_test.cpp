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
    // The list starts with an entry so that a ReadSections that appends instead of replacing fails
    // the comparison, above all where no sections are expected.
    Names list{"left over"};
    ini.ReadSections(list);
    return list;
  }

  test::TempDir dir_{"ini"};
  std::string path_ = dir_.File("Koravel.ini");
};

// Rules of the conversion that blanks trimmed by the reader never let through.
TEST(TryStrToInt, FollowsTheConversionRules) {
  struct Case {
    std::string text;
    bool ok;
    int32_t value;
  };
  // Hexadecimal text is limited by its value, not its length: "$0000000000000000FF" gives 255,
  // while "$1FFFFFFFF" needs 33 bits and is refused. All 32 bits may be used and the sign is
  // applied afterwards, so "-$FFFFFFFF" wraps to -1 and is negated to 1. The s suffix on "1\0"
  // keeps the NUL byte in the string.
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
    // A value that no row expects, so the second check shows that a failed conversion leaves the
    // output as it was.
    int32_t out = 12345;
    EXPECT_EQ(TryStrToInt(c.text, out), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(out, c.ok ? c.value : 12345) << '"' << c.text << '"';
  }
}

// A missing file is told apart from an empty one only by Exists (what it
// answers, and that it is not made, is a case of the shared table).
TEST_F(IniTest, MissingFileListsNothingAndYieldsDefaults) {
  TIniFile ini(dir_.File("absent.ini"));
  EXPECT_FALSE(ini.Exists());

  TIniFile under_a_file(path_ + "/sub.ini");
  Write("[S]\n");
  EXPECT_FALSE(under_a_file.Exists());
  EXPECT_EQ(Sections(under_a_file), Names{});
  EXPECT_TRUE(TIniFile(path_).Exists());
}

TEST_F(IniTest, UnreadableFileRaises) {
  // The path is a directory: it exists, so the reader must not pass it off as missing, yet reading
  // it fails. Each later call raises the error again instead of falling back to its default.
  TIniFile ini(dir_.Path());
  EXPECT_TRUE(ini.Exists());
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
    // The reader always gets the same path, and the link decides what stands behind it. The unlink
    // at the end of the round removes only the link; left in place, it would make the next symlink
    // call fail.
    ASSERT_EQ(::symlink(c.target.c_str(), path_.c_str()), 0) << c.what;
    // A reader end held open non-blocking lets the writer's open succeed.
    const int reader = c.writer ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    const int writer = c.writer ? ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK) : -1;
    if (c.writer) {
      ASSERT_GE(writer, 0) << c.what;
    }
    // Made outside the try block on purpose: the refusal has to wait for the first read, and an
    // exception from the constructor would fail the test.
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

  // This reader holds k=1 from here on, so neither the rewrite to k=2 nor the removal of the file
  // may change its answers.
  TIniFile ini(path_);
  Write("[First]\nk=2\n[Second]\n");
  EXPECT_EQ(Sections(ini), Names{"First"});
  EXPECT_EQ(ini.ReadInteger("First", "k", 0), 1);
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  EXPECT_EQ(ini.ReadInteger("First", "k", 0), 1);
  EXPECT_EQ(Sections(TIniFile(path_)), Names{});
}

// The file of the shared table's comments case; these lookups are our
// reader's alone (a line without a key names no key, the lines before the
// first section belong to none).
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
  EXPECT_EQ(ini.ReadString("S", "just some words", "none"), "none");
  EXPECT_EQ(ini.ReadString("S", "; Database", "none"), "none");
  EXPECT_EQ(ini.ReadString("", "Database", "none"), "none");
}

TEST_F(IniTest, DuplicatesListTwiceAndFirstOneWins) {
  // Section names match without regard to case, so "DB" finds the "[Db]" section first. The search
  // does not go on to the later section, which is why the USERNAME there is never seen.
  TIniFile ini(Write("[Db]\nDatabase=first\nDatabase=second\n"
                     "[Other]\n"
                     "[DB]\nDatabase=third\nUSERNAME=only in the second\n"));
  EXPECT_EQ(Sections(ini), (Names{"Db", "Other", "DB"}));
  EXPECT_EQ(ini.ReadString("Db", "Database", ""), "first");
  EXPECT_EQ(ini.ReadString("DB", "Database", ""), "first");
  EXPECT_EQ(ini.ReadString("Db", "USERNAME", "SYSDBA"), "SYSDBA");
}

TEST_F(IniTest, HeaderWithoutNameIsNotListedButEndsTheSectionAbove) {
  // "[]" and "[ ]" both open a section with an empty name, which takes b away from A and can still
  // be asked for as "". A header without its closing bracket, "[B", counts as B.
  TIniFile ini(Write("[A]\na=1\n[]\nb=2\n[ ]\nc=3\n[B\nd=4\n"));
  EXPECT_EQ(Sections(ini), (Names{"A", "B"}));
  EXPECT_EQ(ini.ReadString("A", "b", "none"), "none");
  EXPECT_EQ(ini.ReadString("", "b", "none"), "2");
  EXPECT_EQ(ini.ReadString("B", "d", "none"), "4");
}

TEST_F(IniTest, OddBytesAreOrdinaryText) {
  // The s suffix keeps the NUL bytes in the literal. Names are compared over their full length, so
  // "a\0b" finds the section but "A" does not.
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
  EXPECT_EQ(list[1], huge);
}

}  // namespace
}  // namespace koravel
