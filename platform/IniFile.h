// Read-only access to an initialization file ("Koravel.ini"): section names in
// file order, text values with defaults, and integer values converted by the
// rules administrators know from initialization files. The file is read once,
// when the reader is made, and every lookup is answered from that copy; the file
// is never held open between calls and never written. An object does not change
// after it is made: any number of threads may read through one.
//
// File format (docs/configuration.md says the same for administrators):
// - A UTF-8 byte-order mark at the very start is skipped, as Windows editors
//   write one and Windows' own reader skips it too.
// - Lines end at CR LF, LF or a lone CR.
// - A line whose first non-blank character is "[" starts a section; the name
//   runs to the first "]" (or to the line's end when there is none), text after
//   the "]" is ignored. "[]" starts a section without a name: it is not listed
//   (an empty name ends the native section list) but it ends the section above.
// - A line whose first non-blank character is ";" is a comment.
// - Any other line with an "=" is a key line: the key before the first "=",
//   the value after it. Lines without "=" and lines before the first section
//   header are ignored.
// - Blanks (spaces and tabs) around section names, key names and values are
//   dropped. A value then enclosed in a pair of single or double quotation marks
//   loses the pair. Any other byte, NUL included, is ordinary text.
// - Section and key names match without regard to the case of ASCII letters.
// - A section name that stands twice is listed twice; lookups reach only the
//   first section of that name. A key that stands twice yields its first value.
#pragma once

#include <cstdint>
#include <string>
#include <memory>
#include <string_view>
#include <vector>

namespace koravel {

class TIniFile {
 public:
  // Room the native reader gives one value, its terminating zero included.
  static constexpr std::size_t kValueBuffer = 2048;
  // Room first asked of a native reader for the section list (names, a zero
  // after each and a second zero after the last); it is asked again with more
  // while the names do not fit.
  static constexpr std::size_t kSectionListBuffer = 16384;

  // Reads the file at `path` whole and closes it again. A missing file reads as
  // an empty one. Never raises: a file that exists but cannot be read (no read
  // permission, a directory, a FIFO or device, which is never waited on) makes
  // every later read raise EInOutError instead.
  explicit TIniFile(std::string path);
  ~TIniFile();
  TIniFile(const TIniFile&) = delete;
  TIniFile& operator=(const TIniFile&) = delete;

  // True when a file stood at the path when the reader was made, readable or not.
  bool Exists() const { return exists_; }

  const std::string& FileName() const { return path_; }

  // Replaces the content of `list` with the section names in file order, every
  // one whole, however many and long they are. A missing file lists nothing.
  // Raises EInOutError when the file existed but could not be read when the
  // reader was made (no read permission, a directory, not a regular file).
  void ReadSections(std::vector<std::string>& list) const;

  // Replaces the content of `list` with the key names of `section` (its first
  // occurrence) in file order, each name once, as a lookup would match them;
  // nothing when the file or the section is absent. Raises EInOutError as
  // ReadSections does.
  void ReadSectionKeys(const std::string& section, std::vector<std::string>& list) const;

  // The value of `key` in `section`, or `def` when the file, the section or the
  // key is absent. A key written with an empty value yields the empty text. The
  // result, default included, is cut to kValueBuffer - 1 characters. Raises
  // EInOutError as ReadSections does.
  std::string ReadString(const std::string& section, const std::string& key,
                         const std::string& def) const;

  // The value of `key` in `section` converted by TryStrToInt, after a leading
  // "0x" or "0X" of a value longer than two characters has been taken as the
  // hexadecimal prefix; `def` when the key is absent or the conversion fails.
  // Raises EInOutError as ReadSections does.
  int32_t ReadInteger(const std::string& section, const std::string& key, int32_t def) const;

 private:
  // What the platform's reader keeps of the file beyond its path.
  struct Content;

  // Raises the failure met while reading the file, if any.
  void CheckReadable() const;

  std::string path_;
  bool exists_ = false;
  int read_error_ = 0;  // the platform's code of the failed read, 0 when the file was read
  std::unique_ptr<const Content> content_;
};

// Converts `text` to a signed 32-bit integer; returns false, leaving `out`
// alone, when the text is not a number. Accepted: leading spaces (not tabs),
// then at most one "+" or "-", then either decimal digits with a value in the
// int32 range, or a "$", "x", "X", "0x" or "0X" prefix with hexadecimal digits,
// at most eight of them after leading zeros, read as a two's-complement value
// (a "-" negates it). Nothing may follow the digits, not even a blank.
bool TryStrToInt(std::string_view text, int32_t& out);

}  // namespace koravel
