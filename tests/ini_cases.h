// Configuration files and what the initialization-file reader must make of
// them: the section list and the values that the service start asks for. One
// table for every reader, so that our own (Linux) and Windows' profile
// functions are held to the same answers; a test per platform writes each
// case's file and checks its TIniFile against it with ExpectIniAnswers. Test
// threads only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/IniFile.h"

namespace koravel::test {

// Builds an in-memory table in which a file's text sits next to the answers expected from it, and
// compares a reader with one set of those answers. IniCases makes the table and ExpectIniAnswers
// takes a TIniFile and one IniExpectation, so the caller writes the file and chooses between the
// common and the Windows answers. Lookups carry their own default, because a reader must tell an
// absent key from an empty value. IniCaseId turns a case's position and name into an identifier.
// Nothing is shared between calls: each call to IniCases builds its table anew.
struct IniTextLookup {
  std::string section;
  std::string key;
  std::string def;
  std::string expected;
};

// `def` must come back both when the key is absent and when its text does not convert. A row whose
// `def` equals `expected` therefore shows a fallback, while one where they differ shows a real
// conversion.
struct IniIntegerLookup {
  std::string section;
  std::string key;
  int32_t def;
  int32_t expected;
};

// The four lists are not alike when left empty. No rows in `texts`, `integers` or `keys` means
// that nothing is asked, but an empty `sections` is itself a claim: the reader must list no
// section at all. A case with headers in its content must therefore fill `sections`, even if it is
// about something else.
struct IniExpectation {
  std::vector<std::string> sections;  // ReadSections, in this order
  std::vector<IniTextLookup> texts;
  std::vector<IniIntegerLookup> integers;
  // ReadSectionKeys of a section: its key names, in this order.
  std::vector<std::pair<std::string, std::vector<std::string>>> keys;
};

struct IniCase {
  std::string name;
  std::string content;  // the file's bytes
  bool missing = false;  // no file at all; content unused
  IniExpectation expected;
  // Set where Windows' own profile functions answer otherwise by their design:
  // why, and what they give in place of `expected`.
  const char* windows_reason = nullptr;
  // A full set of answers and not a list of differences, so rows on which both readers agree are
  // written again here, as key a of section A is in the case of the missing bracket.
  IniExpectation windows;
  // Set where Wine's profile functions are known to differ from Windows': why.
  // Under Wine the Windows test skips the case, saying so.
  const char* wine_reason = nullptr;
};

namespace ini_cases_detail {

// `length` characters 'a' + index, so that a cut name shows which name it was.
inline std::string Name(std::size_t length, std::size_t index) {
  // The index has to stay below 26 for the character to remain a lowercase letter.
  return std::string(length, static_cast<char>('a' + index));
}

// A file of sections of the given name lengths, each with one key: the list
// holds every name whole.
inline IniCase SectionList(std::string name, const std::vector<std::size_t>& lengths) {
  // The expected list is built from the same Name calls as the content, so the two cannot drift
  // apart. Lengths {2, 3} would give the headers [aa] and [bbb]. Neighbouring names use different
  // letters, so a reader that joins or splits names at the wrong place gives a visibly wrong list.
  IniCase c;
  c.name = "section list: " + name;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    // Appended piece by piece: one expression of temporaries trips GCC 12's
    // -Wrestrict with a false alarm.
    c.content += '[';
    c.content += Name(lengths[i], i);
    c.content += "]\r\nk=v\r\n";
    c.expected.sections.push_back(Name(lengths[i], i));
  }
  return c;
}

}  // namespace ini_cases_detail

// Each block fills a case of its own and appends a copy, so no setting leaks into the next one.
// Fields that a block does not set keep their defaults, which means that the file exists and no
// platform answers differently.
inline std::vector<IniCase> IniCases() {
  using namespace std::string_literals;
  using ini_cases_detail::SectionList;
  std::vector<IniCase> cases;

  {
    IniCase c;
    c.name = "the two-section example";
    c.content =
        "[Accounts]\r\n"
        "Database=dbserver:accounts\r\n"
        "USERNAME=REPORTER\r\n"
        "TasksTableName=NIGHT_TASKS\r\n"
        "Interval=300000\r\n"
        "\r\n"
        "[Warehouse]\r\n"
        "Database=dbserver:D:\\Data\\warehouse.fdb\r\n"
        "Interval=0x7530\r\n";
    c.expected.sections = {"Accounts", "Warehouse"};
    c.expected.texts = {
        {"Accounts", "Database", "", "dbserver:accounts"},
        {"Accounts", "USERNAME", "SYSDBA", "REPORTER"},
        {"Accounts", "PASSWORD", "fallback", "fallback"},
        {"Accounts", "TasksTableName", "TASKS", "NIGHT_TASKS"},
        {"Warehouse", "Database", "", "dbserver:D:\\Data\\warehouse.fdb"},
        {"Warehouse", "USERNAME", "SYSDBA", "SYSDBA"},
        {"Warehouse", "PASSWORD", "fallback", "fallback"},
        {"Warehouse", "TasksTableName", "TASKS", "TASKS"},
    };
    // Warehouse writes its interval in hexadecimal: 0x7530 is 7*4096 + 5*256 + 3*16 = 30000. The
    // default of 60000 differs from both results, so a failed conversion cannot pass unnoticed.
    c.expected.integers = {{"Accounts", "Interval", 60000, 300000}, {"Warehouse", "Interval", 60000, 30000}};
    cases.push_back(c);
  }
  {
    IniCase c;
    c.name = "a section's key names in file order, each once";
    c.content = "[A]\r\nDatabase=x\r\n; Timout=1\r\n  Timout = 2\r\ndatabase=y\r\nno key here\r\nOwnThred=\r\n"
                "[B]\r\nk=1\r\n[Empty]\r\n";
    c.expected.sections = {"A", "B", "Empty"};
    // The comment line and the line without an equals sign give no name, and `database` repeats
    // `Database` without regard to case, so the first spelling stays. OwnThred counts although its
    // value is empty. The section is asked for as "a" to show that its name matches without case
    // too, and a missing section gives an empty list, just as one without keys does.
    c.expected.keys = {{"a", {"Database", "Timout", "OwnThred"}}, {"B", {"k"}}, {"Empty", {}}, {"Missing", {}}};
    cases.push_back(c);
  }
  {
    IniCase c;
    c.name = "sections in file order, LF line ends";
    c.content = "[Zeta]\na=1\n[alpha]\n[Mid]\nb=2\n";
    c.expected.sections = {"Zeta", "alpha", "Mid"};
    c.expected.texts = {{"Zeta", "a", "", "1"}, {"Mid", "b", "", "2"}, {"alpha", "a", "none", "none"}};
    cases.push_back(c);
  }
  {
    IniCase c;
    c.name = "CR LF, LF and CR alone end lines";
    // All three line ends are mixed within one section. The second CR after c=3 only adds an empty
    // line, and d=4 ends with the file, so the last line needs no line end to count.
    c.content = "[A]\r\na=1\rb=2\nc=3\r\r\n[B]\rd=4";
    c.expected.sections = {"A", "B"};
    c.expected.texts = {{"A", "a", "", "1"}, {"A", "b", "", "2"}, {"A", "c", "", "3"}, {"B", "d", "", "4"}};
    cases.push_back(c);
  }
  {
    IniCase c;
    c.name = "section and key names match without case";
    c.content = "[accounts]\ndatabase=dbserver:accounts\n[WAREHOUSE]\nDATABASE=w\n";
    c.expected.sections = {"accounts", "WAREHOUSE"};
    c.expected.texts = {
        {"Accounts", "Database", "none", "dbserver:accounts"},
        {"ACCOUNTS", "dAtAbAsE", "none", "dbserver:accounts"},
        {"warehouse", "database", "none", "w"},
    };
    cases.push_back(c);
  }
  {
    IniCase c;
    c.name = "letters beyond A to Z keep their case";
    // 0xC4 and 0xE4 are upper and lower a-umlaut in the Western code page.
    c.content = "[\xC4x]\nk=1\n";
    c.expected.sections = {"\xC4x"};
    // The first lookup differs from the header in the byte E4 against C4 and must miss. The second
    // differs only in the case of x and must hit. A reader that folded case by a code page or
    // locale would fail the first.
    c.expected.texts = {{"\xE4X", "k", "none", "none"}, {"\xC4X", "K", "none", "1"}};
    cases.push_back(c);
  }
  {
    IniCase c;
    c.name = "an empty value is not an absent key";
    c.content = "[S]\nUSERNAME=\nPASSWORD=   \nDatabase=\"\"\n";
    c.expected.sections = {"S"};
    // A key that is present answers with its own text, even when that is nothing, nothing but
    // blanks or an empty pair of quotes. Only TasksTableName, which is not in the file, takes its
    // default.
    c.expected.texts = {
        {"S", "USERNAME", "SYSDBA", ""},
        {"S", "PASSWORD", "fallback", ""},
        {"S", "Database", "x", ""},
        {"S", "TasksTableName", "TASKS", "TASKS"},
    };
    // As an integer the same empty value does give the default, because empty text is not a
    // number.
    c.expected.integers = {{"S", "USERNAME", 60000, 60000}};
    cases.push_back(c);
  }
  {
    IniCase c;
    c.name = "a section without keys yields the defaults";
    c.content = "[Empty]\n[Full]\nDatabase=db\nUSERNAME=u\nInterval=5\n";
    c.expected.sections = {"Empty", "Full"};
    c.expected.texts = {
        {"Empty", "Database", "", ""},
        {"Empty", "USERNAME", "SYSDBA", "SYSDBA"},
        {"Empty", "PASSWORD", "fallback", "fallback"},
        {"Empty", "TasksTableName", "TASKS", "TASKS"},
        {"Full", "USERNAME", "SYSDBA", "u"},
    };
    c.expected.integers = {{"Empty", "Interval", 60000, 60000}, {"Full", "Interval", 60000, 5}};
    cases.push_back(c);
  }
  {
    IniCase c;
    c.name = "enclosing quotes are stripped";
    struct Quote {
      const char* written;
      const char* read;
    };
    // Blanks outside the quotes go first, then one pair of equal quotes at the two ends, and
    // blanks inside them stay. Four double quotes thus leave two, and a single quote mark stays
    // because it cannot be both ends of a pair. Only the first and last characters count, so \"a\"
    // and \"b\" loses its outer marks and keeps the inner ones.
    const Quote quotes[] = {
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
    c.content = "[S]\n";
    c.expected.sections = {"S"};
    for (std::size_t i = 0; i < std::size(quotes); ++i) {
      const std::string key = "k" + std::to_string(i);
      c.content += key + "=" + quotes[i].written + "\n";
      c.expected.texts.push_back({"S", key, "default", quotes[i].read});
    }
    cases.push_back(c);
  }
  {
    IniCase c;
    c.name = "blanks around names, the equals sign and values are dropped";
    // Text after the closing bracket is ignored, and blanks inside the brackets are not part of
    // the name. The blank within "a b" must survive, since only those at the ends are dropped.
    c.content =
        " \t[ \tAccounts\t ]  trailing text\n"
        "\t Database \t=\t dbserver:a b \t\n"
        "Interval =  0x10 \n";
    c.expected.sections = {"Accounts"};
    c.expected.texts = {{"Accounts", "Database", "", "dbserver:a b"}};
    c.expected.integers = {{"Accounts", "Interval", 0, 16}};
    cases.push_back(c);
  }
  {
    IniCase c;
    c.name = "comments, lines without a key and lines before the first section";
    // A semicolon starts a comment only as the first character of a line that is not blank; after
    // a value has begun it is part of the value. The first equals sign divides key from value, so
    // a=b is kept whole. The key above [S] belongs to no section and must not answer for S.
    c.content =
        "Database=before any section\n"
        "; [Commented]\n"
        "[S]\n"
        "; Database=commented\n"
        "  ;USERNAME=commented too\n"
        "just some words\n"
        "Database=db ; not a comment\n"
        "USERNAME=a=b\n";
    c.expected.sections = {"S"};
    c.expected.texts = {
        {"S", "Database", "", "db ; not a comment"},
        {"S", "USERNAME", "", "a=b"},
        {"S", "PASSWORD", "fallback", "fallback"},
    };
    cases.push_back(c);
  }
  {
    IniCase c;
    c.name = "a header without a name or without its closing bracket";
    // An empty header still ends the section above it: b belongs to the nameless section and must
    // not be found in A. For "[B" the name runs to the end of the line.
    c.content = "[A]\na=1\n[]\nb=2\n[B\nd=4\n";
    c.expected.sections = {"A", "B"};
    c.expected.texts = {{"A", "a", "none", "1"}, {"A", "b", "none", "none"}, {"B", "d", "none", "4"}};
    c.windows_reason =
        "a line without its closing bracket is no section header for Windows' profile functions: \"[B\" "
        "starts no section and its keys belong to the nameless section above";
    c.windows.sections = {"A"};
    // The last row makes sure that d does not fall back to A, since the nameless section lies
    // between them.
    c.windows.texts = {{"A", "a", "none", "1"}, {"A", "b", "none", "none"}, {"B", "d", "none", "none"},
                       {"A", "d", "none", "none"}};
    cases.push_back(c);
  }
  {
    IniCase c;
    c.name = "a header of blanks names no section";
    c.content = "[A]\na=1\n[ \t]\nb=2\n[B]\nc=3\n";
    c.expected.sections = {"A", "B"};
    c.expected.texts = {{"A", "b", "none", "none"}, {"B", "c", "none", "3"}};
    cases.push_back(c);
  }
  {
    IniCase c;
    c.name = "bytes above 127 pass unchanged";
    c.content = "[\xC4rger \xA7]\nPASSWORD=\xE9\xFC\x80\x81\x8D\x8F\x90\x9D\xFF\n";
    c.expected.sections = {"\xC4rger \xA7"};
    c.expected.texts = {{"\xC4rger \xA7", "PASSWORD", "", "\xE9\xFC\x80\x81\x8D\x8F\x90\x9D\xFF"}};
    cases.push_back(c);
  }
  {
    IniCase c;
    c.name = "a zero byte is ordinary text";
    // The `s` suffix is needed here: it makes a string with its full length, whereas a plain
    // literal converted to std::string would stop at the first zero byte. The lookups below need
    // it for the same reason.
    c.content = "[A\0B]\nk=x\0y\n[C]\n"s;
    c.expected.sections = {"A\0B"s, "C"};
    c.expected.texts = {{"a\0b"s, "K", "", "x\0y"s}, {"A", "k", "none", "none"}};
    c.windows_reason =
        "the profile functions take and give zero-terminated text: a zero byte ends a section name, a key name "
        "or a value";
    c.windows.sections = {"A", "C"};
    c.windows.texts = {{"A", "k", "none", "x"}, {"C", "k", "none", "none"}};
    cases.push_back(c);
  }
  {
    IniCase c;
    c.name = "a byte-order mark before the first header is skipped";
    c.content = "\xEF\xBB\xBF[First]\r\nDatabase=one\r\n[Second]\r\nDatabase=two\r\n";
    c.expected.sections = {"First", "Second"};
    c.expected.texts = {{"First", "Database", "", "one"}, {"Second", "Database", "", "two"}};
    cases.push_back(c);
  }
  {
    IniCase c;
    c.name = "a byte-order mark anywhere but the start is ordinary text";
    // With the mark in front, the third line does not begin with a bracket and has no equals sign,
    // so it is neither a header nor a key. The second Database line then still belongs to First,
    // where the earlier value wins, and Second does not exist.
    c.content = "[First]\nDatabase=one\n\xEF\xBB\xBF[Second]\nDatabase=two\n";
    c.expected.sections = {"First"};
    c.expected.texts = {{"First", "Database", "", "one"}, {"Second", "Database", "", ""}};
    cases.push_back(c);
  }
  {
    IniCase c;
    c.name = "a section written twice is listed twice and the first one answers";
    c.content =
        "[Db]\nDatabase=first\n"
        "[Other]\n"
        "[DB]\nDatabase=third\nUSERNAME=only in the second\n";
    c.expected.sections = {"Db", "Other", "DB"};
    // Sections of the same name are not merged. USERNAME stands only in the later one, so even a
    // key that the first section lacks is not looked for there and the default is returned.
    c.expected.texts = {
        {"Db", "Database", "", "first"},
        {"DB", "Database", "", "first"},
        {"Db", "USERNAME", "SYSDBA", "SYSDBA"},
    };
    cases.push_back(c);
  }
  {
    IniCase c;
    c.name = "a key written twice takes its first value";
    c.content = "[Db]\nDatabase=first\ndatabase=second\nInterval=1\nINTERVAL=2\n";
    c.expected.sections = {"Db"};
    c.expected.texts = {{"Db", "Database", "", "first"}};
    c.expected.integers = {{"Db", "Interval", 0, 1}};
    cases.push_back(c);
  }
  {
    IniCase c;
    c.name = "values are cut to 2047 characters";
    std::string long_value;
    for (int i = 0; i < 3000; ++i) long_value += static_cast<char>('a' + i % 26);
    // Exact sits right at the limit and must lose nothing. After follows the overlong lines to
    // show that the rest of such a line is not taken for a new line and that reading goes on
    // behind it.
    c.content = "[S]\nDatabase=" + long_value + "\nExact=" + long_value.substr(0, 2047) + "\nAfter=1\n";
    c.expected.sections = {"S"};
    c.expected.texts = {
        {"S", "Database", "", long_value.substr(0, 2047)},
        {"S", "Exact", "", long_value.substr(0, 2047)},
        // The default comes back through the same buffer.
        {"S", "Absent", long_value, long_value.substr(0, 2047)},
    };
    c.expected.integers = {{"S", "After", 0, 1}};
    cases.push_back(c);
  }
  {
    IniCase c;
    c.name = "quotes go before the cut";
    // With its quotes Short is 2048 characters long. Cutting to 2047 first would remove the
    // closing quote and leave the opening one in the value. Long has 2048 characters inside its
    // quotes, so one of them is still cut after the quotes are gone.
    c.content = "[S]\nShort=\"" + std::string(2046, 's') + "\"\nLong=\"" + std::string(2048, 'l') + "\"\n";
    c.expected.sections = {"S"};
    c.expected.texts = {{"S", "Short", "", std::string(2046, 's')}, {"S", "Long", "", std::string(2047, 'l')}};
    cases.push_back(c);
  }
  {
    IniCase c;
    c.name = "a quoted value of 2047 characters fits whole";
    c.content = "[S]\nQuoted=\"" + std::string(2047, 'q') + "\"\n";
    c.expected.sections = {"S"};
    c.expected.texts = {{"S", "Quoted", "", std::string(2047, 'q')}};
    cases.push_back(c);
  }
  // Beyond the 16 383 characters a first list holds (names and a zero each),
  // and at the lengths where it is full or one character short of it.
  cases.push_back(SectionList("one name filling a first list", {16382}));
  // One name of 16383 characters and its zero need 16384, one more than fits. The case above, with
  // 16382 + 1, fits exactly.
  cases.push_back(SectionList("one name a character longer", {16383}));
  cases.push_back(SectionList("one very long name", {100000}));
  // 8001 + 8382 = 16383, each name counted with its zero, so the list is exactly full. The next
  // case adds a single character to the second name.
  cases.push_back(SectionList("two names filling a first list", {8000, 8381}));
  cases.push_back(SectionList("the second name a character longer", {8000, 8382}));
  cases.push_back(SectionList("names beyond a first list", {8000, 8000, 500, 20, 20}));
  // These three cases move the limit across the end of the second name. The first two names and
  // their zeros take 8191 + 8192 = 16383 here, then 16382 and 16381 in the next two cases, which
  // leaves no room, one character or two for the third name.
  cases.push_back(SectionList("a first list full after a whole name", {8190, 8191, 5}));
  cases.push_back(SectionList("a first list full at a name's zero", {8190, 8190, 5}));
  cases.push_back(SectionList("one character of a name in a first list", {8190, 8189, 5}));
  {
    IniCase c;
    c.name = "section list: 2000 names, 42 000 characters";
    for (int i = 0; i < 2000; ++i) {
      // Starting at 10000 keeps the number at five digits, so each name has 7 + 5 + 8 = 20
      // characters. With its zero that makes 21, and 2000 names come to the 42 000 of the title.
      std::string name = "Section" + std::to_string(10000 + i) + std::string(8, 'x');
      c.content += "[" + name + "]\nDatabase=db" + std::to_string(i) + "\n";
      c.expected.sections.push_back(name);
    }
    c.expected.texts = {{"Section11999xxxxxxxx", "Database", "", "db1999"}};
    cases.push_back(c);
  }
  {
    IniCase c;
    c.name = "a missing file lists nothing and yields the defaults";
    c.missing = true;
    // `sections` stays empty on purpose: the reader must clear the caller's list even when there
    // is no file to read.
    c.expected.texts = {{"S", "USERNAME", "SYSDBA", "SYSDBA"}, {"S", "Database", "", ""}};
    c.expected.integers = {{"S", "Interval", 60000, 60000}};
    cases.push_back(c);
  }
  {
    IniCase c;
    c.name = "an empty file lists nothing";
    c.expected.texts = {{"S", "USERNAME", "SYSDBA", "SYSDBA"}};
    cases.push_back(c);
  }
  {
    IniCase c;
    c.name = "integer values convert or fall back to the default";
    struct Integer {
      const char* value;
      int32_t expected;
    };
    // Hexadecimal text may fill all 32 bits and wraps to a signed number, so $FFFFFFFF is -1 and
    // -$FFFFFFFF is 1, while decimal text beyond the signed range is refused. Leading zeros do not
    // count as overflow: $000000010 is 16, but $100000000 needs a 33rd bit. The smallest number is
    // written as -2147483647 - 1 to keep the expression within int. Quotes can bring blanks to the
    // conversion, which accepts a leading space but neither a trailing one nor a tab.
    const Integer integers[] = {
        {"300000", 300000},
        {"0x7530", 30000},
        {"0X7530", 30000},
        {"$7530", 30000},
        {"x7530", 30000},
        {"X7530", 30000},
        {"-5", -5},
        {"+5", 5},
        {"$FFFFFFFF", -1},
        {"$80000000", -2147483647 - 1},
        {"0xFFFFFFFF", -1},
        {"-0x10", -16},
        {"-$FFFFFFFF", 1},
        {"$abcdef", 0xABCDEF},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"00000000000000000000042", 42},
        {"2147483648", 60000},
        {"-2147483649", 60000},
        {"4294967296", 60000},
        {"", 60000},
        {"0x", 60000},
        {"$", 60000},
        {"-", 60000},
        {"abc", 60000},
        {"1e3", 60000},
        {"12ms", 60000},
        {"1 2", 60000},
        {"- 5", 60000},
        {"+-5", 60000},
        {"$000000010", 16},
        {"$100000000", 60000},
        {"$1G", 60000},
        {"0x0x1", 60000},
        {"\"42\"", 42},
        {"'0x10'", 16},
        {"\" 42\"", 42},
        {"\"42 \"", 60000},
        {"\"\t42\"", 60000},
    };
    for (std::size_t i = 0; i < std::size(integers); ++i) {
      // Each value gets a section of its own because a repeated key answers only with its first
      // value; in one section all rows would read 300000.
      const std::string section = "S" + std::to_string(i);
      c.content += "[" + section + "]\nInterval=" + integers[i].value + "\n";
      c.expected.sections.push_back(section);
      c.expected.integers.push_back({section, "Interval", 60000, integers[i].expected});
    }
    // An absent key returns its default unchanged, here a negative one that no value in the table
    // produces.
    c.expected.integers.push_back({"S0", "Missing", -7, -7});
    cases.push_back(c);
  }
  return cases;
}

// Names a case for a test's parameter: letters and digits of its name only.
inline std::string IniCaseId(std::size_t index, const std::string& name) {
  // The index keeps identifiers distinct even if two names differ only in the characters dropped
  // below. Index 0 with "the two-section example" gives Case0_thetwosectionexample. The explicit
  // ranges keep the result independent of the locale.
  std::string id = "Case" + std::to_string(index) + "_";
  for (char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) id += c;
  }
  return id;
}

// Checks every answer of `expected` against `ini`.
inline void ExpectIniAnswers(const TIniFile& ini, const IniExpectation& expected) {
  // The leftover entry shows whether the reader replaces the caller's list or merely appends to
  // it.
  std::vector<std::string> list{"left over"};
  ini.ReadSections(list);
  EXPECT_EQ(list.size(), expected.sections.size()) << "number of sections listed";
  // A wrong count does not stop the test, so the loop ends with the shorter list and never reads
  // past either one.
  for (std::size_t i = 0; i < list.size() && i < expected.sections.size(); ++i) {
    // Long names would bury the message: their lengths tell the story.
    if (expected.sections[i].size() > 100) {
      EXPECT_EQ(list[i].size(), expected.sections[i].size()) << "length of section " << i;
      // EXPECT_TRUE on the comparison reports only that the contents differ, where EXPECT_EQ would
      // print both strings in full.
      EXPECT_TRUE(list[i] == expected.sections[i]) << "content of section " << i;
    } else {
      EXPECT_EQ(list[i], expected.sections[i]) << "section " << i;
    }
  }
  for (const IniTextLookup& t : expected.texts) {
    const std::string got = ini.ReadString(t.section, t.key, t.def);
    if (t.expected.size() > 100) {
      EXPECT_EQ(got.size(), t.expected.size()) << "length of [" << t.section << "] " << t.key;
      EXPECT_TRUE(got == t.expected) << "content of [" << t.section << "] " << t.key;
    } else {
      EXPECT_EQ(got, t.expected) << "[" << t.section << "] " << t.key;
    }
  }
  for (const IniIntegerLookup& n : expected.integers) {
    EXPECT_EQ(ini.ReadInteger(n.section, n.key, n.def), n.expected) << "[" << n.section << "] " << n.key;
  }
  // The list is filled with a leftover for each section, so a missing or empty one must clear it
  // to match an empty expectation. The whole lists are compared, which covers order and count as
  // well.
  for (const auto& [section, names] : expected.keys) {
    std::vector<std::string> got{"left over"};
    ini.ReadSectionKeys(section, got);
    EXPECT_EQ(got, names) << "keys of [" << section << "]";
  }
}

}  // namespace koravel::test
