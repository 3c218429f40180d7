#include "database/IBError.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "database/IBClient.h"

namespace koravel {
namespace {

// Longest piece of one message that goes into a failure text.
constexpr size_t kMessageLimit = 20480;

// These texts are part of what administrators grep for in Log.txt and find in
// their tasks tables: keep them byte for byte, however odd they read (the
// library text names gds32.dll on every system).
const char* ClientErrorText(int number) {
  switch (number) {
    case ibc::kUnknownError: return "Unknown error";
    case ibc::kLibraryNotFound:
      return "InterBase library gds32.dll not found in the path. Please install InterBase to use "
             "this functionality";
    case ibc::kNotPermitted: return "Not permitted";
    case ibc::kDatabaseClosed: return "Cannot perform operation -- DB is not open";
    case ibc::kDatabaseOpen: return "Cannot perform operation -- DB is currently open";
    case ibc::kDatabaseNameMissing: return "Database name is missing";
    case ibc::kNotInTransaction: return "Transaction is not active";
    case ibc::kInTransaction: return "Transaction is active";
    case ibc::kUnknownSQLDataType: return "Unknown SQL Data type (%d)";
    case ibc::kSQLParseError: return "SQL Parse Error:\r\n\r\n";
    case ibc::kEmptySQLStatement: return "Empty SQL Statement";
    case ibc::kIsASelectStatement: return "use Open for a Select Statement";
    case ibc::kStringTooLarge:
      return "Trying to store a string of length %d into a field that can only contain %d";
  }
  return "Unknown error";
}

// Fills the "%d" placeholders of a client failure text in order.
std::string FillNumbers(const std::string& pattern, std::initializer_list<long> numbers) {
  std::string out;
  auto next = numbers.begin();
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 'd' &&
        next != numbers.end()) {
      out += std::to_string(*next++);
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// Calls `visit(code)` for every error code of the vector; stops when it returns true.
template <typename Visit>
bool AnyErrorCode(const ISC_STATUS* status, Visit visit) {
  if (status == nullptr) return false;
  for (const ISC_STATUS* p = status; *p != isc_arg_end;) {
    switch (*p) {
      case isc_arg_gds:
        if (visit(p[1])) return true;
        p += 2;
        break;
      case isc_arg_cstring:
        p += 3;
        break;
      case isc_arg_warning:
        return false;  // warnings follow the errors
      default:
        p += 2;
        break;
    }
  }
  return false;
}

}  // namespace

EIBError::EIBError(int sql_code, const std::string& message)
    : std::runtime_error(message), sql_code_(sql_code) {}

EIBInterBaseError::EIBInterBaseError(int sql_code, ISC_STATUS ib_error_code, const std::string& message,
                                     std::vector<ISC_STATUS> codes)
    : EIBError(sql_code, message), ib_error_code_(ib_error_code), codes_(std::move(codes)) {}

bool EIBInterBaseError::HasCode(ISC_STATUS code) const {
  return code == ib_error_code_ || std::find(codes_.begin(), codes_.end(), code) != codes_.end();
}

void IBClientError(int number, long arg1, long arg2) {
  throw EIBClientError(number, FillNumbers(ClientErrorText(number), {arg1, arg2}));
}

void IBClientError(int number, const std::string& detail) {
  throw EIBClientError(number, ClientErrorText(number) + detail);
}

std::string StatusVectorText(const FbClientApi& api, const ISC_STATUS* status, bool whole) {
  std::string text;
  // isc_interprete takes no buffer size; leave room well beyond the longest message.
  std::vector<char> buffer(kMessageLimit * 2);
  ISC_STATUS* cursor = const_cast<ISC_STATUS*>(status);
  size_t last = 0;  // where the last message begins
  for (;;) {
    std::fill(buffer.begin(), buffer.end(), '\0');
    if (api.isc_interprete(buffer.data(), &cursor) <= 0) break;
    const size_t length = strnlen(buffer.data(), kMessageLimit);
    if (!text.empty() && text.back() != '\n') text += "\r\n";
    last = text.size();
    text.append(buffer.data(), length);
  }
  // A last message that is only "." is the token a syntax error names, not the
  // end of a sentence.
  if (!text.empty() && text.back() == '.' && text.size() - last != 1) text.pop_back();
  if (!whole && StatusVectorCut(status, text)) text += "\r\n" + std::string(kStatusCutLine);
  return text;
}

bool StatusVectorCut(const ISC_STATUS* status, const std::string& text) {
  if (status == nullptr) return false;
  size_t end = 0;
  while (status[end] != isc_arg_end) end += status[end] == isc_arg_cstring ? 3 : 2;
  // The last entry the library writes stands at ISC_STATUS_LENGTH - 2; a
  // three-entry argument that did not fit leaves the end up to two earlier.
  return end + 3 >= ISC_STATUS_LENGTH && text.find("<Missing arg #") != std::string::npos;
}

std::exception_ptr IBDataBaseFailure(const FbClientApi& api, const ISC_STATUS* status, bool whole,
                                     const std::string& note) {
  const int sql_code = static_cast<int>(api.isc_sqlcode(status));
  const ISC_STATUS code = status[1];
  std::string text = StatusVectorText(api, status, whole);
  if (!note.empty()) text += "\r\n" + note;
  std::vector<ISC_STATUS> codes;
  AnyErrorCode(status, [&codes](ISC_STATUS c) {
    codes.push_back(c);
    return false;
  });
  if (sql_code == -551)
    return std::make_exception_ptr(EIBInterBaseRoleError(sql_code, code, text, std::move(codes)));
  return std::make_exception_ptr(EIBInterBaseError(sql_code, code, text, std::move(codes)));
}

void IBDataBaseError(const FbClientApi& api, const ISC_STATUS* status, bool whole) {
  std::rethrow_exception(IBDataBaseFailure(api, status, whole));
}

bool StatusHasCode(const ISC_STATUS* status, ISC_STATUS code) {
  return AnyErrorCode(status, [code](ISC_STATUS c) { return c == code; });
}

bool IsConnectionLossCode(ISC_STATUS code) {
  switch (code) {
    case isc_network_error:        // 335544721 unable to complete network request
    case isc_net_read_err:         // 335544726 read from the server failed
    case isc_net_write_err:        // 335544727 write to the server failed
    case isc_lost_db_connection:   // 335544741 connection lost to database
    case isc_conn_lost:            // 335544648 connection lost to pipe server
    case isc_att_shutdown:         // 335544856 connection shut down
    case isc_shutdown:             // 335544528 database shut down
    case isc_net_server_shutdown:  // 335544971 server shut down
      return true;
  }
  return false;
}

bool StatusIsConnectionLoss(const ISC_STATUS* status) {
  return AnyErrorCode(status, IsConnectionLossCode);
}

}  // namespace koravel
