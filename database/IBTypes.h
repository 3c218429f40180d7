// Type codes of the types Firebird 4.0 added, which the 3.0 ibase.h the build
// uses does not define: as a descriptor entry carries them (sqltype) and as
// the system tables hold a column's type (RDB$FIELDS.RDB$FIELD_TYPE). Any thread.
#pragma once

namespace koravel::fbtype {

// Descriptor type codes (without the nullable bit).
inline constexpr int kSqlTimestampTzEx = 32748;
inline constexpr int kSqlTimeTzEx = 32750;
inline constexpr int kSqlInt128 = 32752;  // two 64-bit words, the low one first
inline constexpr int kSqlTimestampTz = 32754;
inline constexpr int kSqlTimeTz = 32756;
inline constexpr int kSqlDec16 = 32760;
inline constexpr int kSqlDec34 = 32762;

// Column type codes of RDB$FIELDS.RDB$FIELD_TYPE.
enum FieldType {
  kSmallint = 7,
  kInteger = 8,
  kQuad = 9,
  kFloat = 10,
  kDFloat = 11,
  kDate = 12,
  kTime = 13,
  kChar = 14,
  kBigint = 16,
  kBoolean = 23,
  kDecfloat16 = 24,
  kDecfloat34 = 25,
  kInt128 = 26,
  kDouble = 27,
  kTimeTz = 28,
  kTimestampTz = 29,
  kTimestamp = 35,
  kVarchar = 37,
  kCstring = 40,
  kBlobId = 45,
  kBlob = 261,
};

}  // namespace koravel::fbtype
