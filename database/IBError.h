// Failures of the database access layer: the server's (from a status vector)
// and the layer's own (numbered client failures). Any thread.
#pragma once

#include <ibase.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace koravel {

struct FbClientApi;

// Base of every failure of the layer: an SQL code and the message text.
class EIBError : public std::runtime_error {
 public:
  EIBError(int sql_code, const std::string& message);
  int SQLCode() const { return sql_code_; }

 private:
  int sql_code_;
};

// A failure the client library reported through a status vector.
class EIBInterBaseError : public EIBError {
 public:
  // Codes are kept as the vector holds them: ISC_STATUS is pointer-sized, wider
  // than long on 64-bit Windows.
  EIBInterBaseError(int sql_code, ISC_STATUS ib_error_code, const std::string& message,
                    std::vector<ISC_STATUS> codes = {});
  // The first status code of the vector.
  ISC_STATUS IBErrorCode() const { return ib_error_code_; }
  // True when `code` is among the vector's error codes.
  bool HasCode(ISC_STATUS code) const;
  // The vector's error codes, in order.
  const std::vector<ISC_STATUS>& Codes() const { return codes_; }

 private:
  ISC_STATUS ib_error_code_;
  std::vector<ISC_STATUS> codes_;
};

// The same, when the SQL code is -551 (no permission).
class EIBInterBaseRoleError : public EIBInterBaseError {
 public:
  using EIBInterBaseError::EIBInterBaseError;
};

// A failure the layer finds itself; SQLCode() is the client failure number.
class EIBClientError : public EIBError {
 public:
  using EIBError::EIBError;
};

// Client failure numbers (the SQL code of an EIBClientError).
namespace ibc {
inline constexpr int kUnknownError = 0;
inline constexpr int kLibraryNotFound = 1;
inline constexpr int kNotPermitted = 5;
inline constexpr int kDatabaseClosed = 15;
inline constexpr int kDatabaseOpen = 16;
inline constexpr int kDatabaseNameMissing = 17;
inline constexpr int kNotInTransaction = 18;
inline constexpr int kInTransaction = 19;
inline constexpr int kUnknownSQLDataType = 35;
inline constexpr int kSQLParseError = 55;
inline constexpr int kEmptySQLStatement = 65;
inline constexpr int kIsASelectStatement = 66;
inline constexpr int kStringTooLarge = 119;
}  // namespace ibc

// Raises client failure `number` with its text; `detail` fills "%d"
// placeholders in order (numbers) or follows the text (the parse error).
[[noreturn]] void IBClientError(int number, long arg1 = 0, long arg2 = 0);
[[noreturn]] void IBClientError(int number, const std::string& detail);

// The line that ends the text of a status vector the client library cut.
inline constexpr const char* kStatusCutLine =
    "(cut: the client library gives no more than 20 status entries of the server's message)";

// True when the client library's classic calls cut the vector, whose text is
// `text`: its end stands where they cut a longer status (they write at most
// ISC_STATUS_LENGTH - 1 entries and the end, between two entries) and a
// message lacks an argument the cut took (isc_interprete writes "<Missing arg
// #N - possibly status vector overflow>" for it). A vector of that length
// whose messages are whole may have come whole or lost its last entries:
// nothing in it tells, and it counts as whole.
bool StatusVectorCut(const ISC_STATUS* status, const std::string& text);

// The text of a status vector: every message isc_interprete yields, joined by
// CR LF unless the text already ends with LF, with one final "." removed unless
// the last message is only "." (the token a syntax error names). A vector of a
// classic call that the client library cut (StatusVectorCut) gets
// kStatusCutLine as its last line; one that is `whole` (from the object
// interface, which gives the status at any length) never does.
std::string StatusVectorText(const FbClientApi& api, const ISC_STATUS* status, bool whole = false);

// The failure a status vector describes: EIBInterBaseRoleError for SQL code -551,
// otherwise EIBInterBaseError, carrying isc_sqlcode, the first status code and
// StatusVectorText, and `note` as a further line when it is not empty. Read out
// at once, since the vector's strings belong to the client library and may not
// outlive its next calls.
std::exception_ptr IBDataBaseFailure(const FbClientApi& api, const ISC_STATUS* status, bool whole = false,
                                     const std::string& note = "");
// Raises IBDataBaseFailure(api, status, whole).
[[noreturn]] void IBDataBaseError(const FbClientApi& api, const ISC_STATUS* status, bool whole = false);

// True when the vector reports a failure.
inline bool StatusFailed(const ISC_STATUS* status) { return status[0] == 1 && status[1] != 0; }

// True when the vector holds `code` anywhere among its error codes.
bool StatusHasCode(const ISC_STATUS* status, ISC_STATUS code);

// True for the codes that tell that the connection to the server is gone
// (network request or read/write failure, connection lost, shutdown).
bool IsConnectionLossCode(ISC_STATUS code);
// True when any error code of the vector is such a code: the layer's one test
// of a lost connection, whichever call failed (the code the loss shows in need
// not come first, nor map to SQL code -902: 335544741 gives -901).
bool StatusIsConnectionLoss(const ISC_STATUS* status);

}  // namespace koravel
