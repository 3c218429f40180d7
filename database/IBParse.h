// The text work of the database access layer that needs no server: the
// connection and transaction parameter blocks, and the line ends and marker scan
// of statement texts. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace koravel {

// What a connection attaches with.
struct ConnectionOptions {
  std::string user;
  std::string password;
  // Seconds the client library waits for the server to answer the attach; 0: its own default.
  uint32_t connect_timeout = 0;
  // The name the server shows for the client's process (MON$REMOTE_PROCESS);
  // empty: the client library's own, the program's path.
  std::string process_name{};
  bool operator==(const ConnectionOptions&) const = default;
};

// Connection parameter block: version 1, then user_name (28) and password (29)
// as item, one length byte and the value bytes, then, for a timeout,
// connect_timeout (57), length 4 and the seconds in four little-endian bytes,
// then a process name as process_name (74), one length byte and its bytes.
// A user name, password or process name longer than 255 bytes is refused with an
// EIBClientError naming it.
std::string BuildDatabaseParamBlock(const ConnectionOptions& options);

// How a transaction sees and waits for other transactions' work.
struct TransactionOptions {
  bool read_committed = true;
  bool rec_version = true;
  bool nowait = true;
  bool read_only = false;
  bool operator==(const TransactionOptions&) const = default;
};

// Transaction parameter block: version 3, then read_committed (15),
// rec_version (17), nowait (7) and read (8) for the options set, in that order.
std::string BuildTransactionParamBlock(const TransactionOptions& options);

// The bytes a statement text goes to the server as: the text up to its first
// zero byte, every line end (CR LF, CR or LF) as CR LF, and CR LF after a last
// line that has none.
std::string TextAsSent(const std::string& text);

// A statement text as sent: markers replaced by "?", with the upper-cased marker
// names in order.
struct ScannedSQL {
  std::string text;
  std::vector<std::string> names;
};

// True when the first word of `text`, after blanks, comments and opening
// parentheses, is SELECT or WITH: a query, whatever the server calls it.
bool IsQuery(const std::string& text);

// Scans `text` (as TextAsSent gives it) for ":NAME", "?NAME" and
// quoted-name markers outside quoted runs ('...', "...", and q'x...x' with
// x any character, or the closing bracket of (, [, { or <), /* */ comments
// and -- comments (which run to the line's end). In a PSQL body ":name" is a
// variable, not a marker: an EXECUTE BLOCK is scanned only in its header, up
// to the AS that opens the body, and CREATE [OR ALTER], ALTER or RECREATE of a
// PROCEDURE, FUNCTION, TRIGGER or PACKAGE [BODY] has no markers at all (the
// server takes no parameters in DDL). In any other CREATE, ALTER or RECREATE a
// run from "[" to "]" is text: array bounds ("integer [1:3]") hold no markers.
// Raises client failure 55 with "EOF in string detected", "EOF in comment
// detected" or "Parameter name expected".
ScannedSQL ScanParameterMarkers(const std::string& text);

}  // namespace koravel
