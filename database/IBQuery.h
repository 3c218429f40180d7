// The statement and column-value objects of the database access layer: one
// statement text on a connection and transaction of IBDatabase.h. A statement
// belongs to the thread of its connection.
#pragma once

#include <ibase.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "database/IBClient.h"
#include "database/IBDatabase.h"

namespace koravel {

// A column value of the current row, copied out when it was asked for.
class TIBField {
 public:
  // Described type code without the nullable bit (448, 452, 496, 500, 580,
  // 32752 INT128, 520, ...).
  int SQLType() const { return sql_type_; }
  int Scale() const { return scale_; }
  bool IsNull() const { return is_null_; }
  // SMALLINT / INTEGER / BIGINT / INT128 values (unscaled; an INT128 beyond the
  // BIGINT range gives the BIGINT bound on its side); 0 for NULL.
  int64_t AsInt64() const { return int_value_; }
  // CHAR as stored (with its padding), VARCHAR bytes, the whole BLOB content, or
  // an integer's decimal text (with its scale); empty for NULL.
  const std::string& AsText() const { return text_; }

 private:
  friend class TIBQuery;
  int sql_type_ = 0;
  int scale_ = 0;
  bool is_null_ = true;
  int64_t int_value_ = 0;
  std::string text_;
};

// One statement text on a connection and transaction: prepared once per text,
// run as a select (Open / Next / Close) or executed (ExecSQL).
class TIBQuery {
 public:
  // Binds the client library (client failure 1 when it cannot be loaded).
  TIBQuery(TIBDatabase& db, TIBTransaction& tr);
  // Closes the cursor and releases the statement; never raises.
  ~TIBQuery();
  TIBQuery(const TIBQuery&) = delete;
  TIBQuery& operator=(const TIBQuery&) = delete;

  // The objects the query was created with; valid while they exist.
  TIBDatabase& Database() const { return *db_; }
  TIBTransaction& Transaction() const { return *tr_; }

  // Releases an open cursor with its statement; a closed statement is only
  // marked unprepared, and its server handle is prepared again with the new
  // text (or freed by the transaction's commit or the disconnect). The text is
  // kept whole; it is scanned for parameter markers and goes to the server as
  // TextAsSent gives it when it is prepared.
  void SetSQL(const std::string& text);
  // Prepares the text unless prepared; needs an active transaction. Raises
  // client failure 35 for an output whose values FieldByName cannot read
  // (BOOLEAN, DECFLOAT, a time with a time zone).
  void Prepare();
  bool Prepared() const { return prepared_; }
  // Statement type as the server answered it (1 select, 2 insert, ..., 8 execute
  // procedure); 0 while not prepared.
  int StatementType() const { return statement_type_; }

  // Connects and starts the transaction if needed, prepares, binds the
  // parameters, opens the cursor (named, at its first opening after a prepare,
  // with a name the process never gave before) and fetches the first row. A
  // cursor the server still holds open after this object closed it (a session
  // reset while it was open) is prepared again and opened once more. A
  // statement that is no select is run as ExecSQL would run it, and no cursor
  // opens.
  void Open();
  // True while the cursor is open.
  bool Active() const { return open_; }
  // True when the cursor holds no current row.
  bool Eof() const { return eof_; }
  // Fetches the next row; Eof() turns true after the last one.
  void Next();
  // Closes the cursor; the statement stays prepared.
  void Close();
  // The named result column of the current row (case-insensitive); BLOBs are read
  // here, inside the transaction.
  TIBField FieldByName(const std::string& name) const;

  // Stored now, applied to every marker of that name (case-insensitive) when the
  // statement runs.
  void SetParamAsString(const std::string& name, const std::string& value);
  // The described byte length of the first CHAR or VARCHAR marker of that name in
  // the prepared statement; -1 when there is none.
  int ParamByteLength(const std::string& name) const;
  // The character set id of the first CHAR, VARCHAR or text BLOB marker of that
  // name (0 NONE, 3 UNICODE_FSS, 4 UTF8, ...); -1 when there is none.
  int ParamCharSet(const std::string& name) const;

  // Runs a statement for its effects, its outputs discarded: client failure 65
  // for an empty text, 66 for a query (a text whose first word is SELECT or
  // WITH). What the server runs as a cursor but is no query (DML with
  // RETURNING on Firebird 5.0, an EXECUTE BLOCK that suspends) is fetched to
  // its end. Connects and starts the transaction if needed. A statement with
  // no value bound runs through the object interface where the client
  // library offers it (RunsWhole), so that its failure's text is whole.
  void ExecSQL();
  // What ExecSQL does before it runs anything, with the same failures: the
  // empty and query checks and the prepare. Runs nothing, so a statement,
  // DDL included, can be judged without its effects.
  void PrepareExec();

 private:
  friend class TIBDatabase;
  friend class TIBTransaction;
  struct Impl;

  void EnsureStarted();
  void BindParams();
  void WriteBlob(const std::string& text, ISC_QUAD* id);
  std::string ReadBlob(ISC_QUAD* id) const;
  // Runs the prepared statement by its type (not as a cursor).
  void Execute();
  // Opens the prepared select's cursor, names it if not yet named, and fetches
  // the first row.
  void OpenCursor();
  // Prepares the text unless prepared, accepting outputs of every type.
  void PrepareStatement();
  // Releases the statement and raises client failure 35 when an output is of
  // a type FieldByName cannot read.
  void CheckReadableOutputs();
  // Opens the prepared statement's cursor, fetches every row and closes it.
  void RunCursorToEnd();
  // True when ExecSQL runs the bound, prepared statement through the object
  // interface (IBInterface.h): the library offers it, every parameter is
  // NULL, and the statement is no COMMIT or ROLLBACK.
  bool RunsWhole() const;
  // Prepares the text with the server's newer types bound as CHAR for this
  // statement alone.
  void PrepareWithTextBinds();
  // Runs a statement that sets the attachment's state, on a handle of its own.
  void RunSessionStatement(const char* text);
  void FetchRow();
  // Closes the cursor and frees the statement on the server; raises on failure.
  void FreeHandle();
  // Drops the statement without asking the server; never raises.
  void DropHandle() noexcept;
  // Forgets the prepared statement but keeps its handle for the next prepare.
  void ForgetPrepared() noexcept;
  // The described CHAR or VARCHAR marker of that name, or nullptr.
  const XSQLVAR* TextParam(const std::string& name) const;
  // CheckStatus on this statement's connection.
  void Check(const ISC_STATUS* status, const std::function<void()>& release = {}) const {
    CheckStatus(*api_, db_, status, release);
  }

  TIBDatabase* db_;
  TIBTransaction* tr_;
  const FbClientApi* api_;
  std::string sql_;
  isc_stmt_handle stmt_ = 0;
  bool prepared_ = false;
  int statement_type_ = 0;
  bool open_ = false;
  bool eof_ = true;
  std::string cursor_name_;
  // Set once the prepared statement carries cursor_name_.
  bool cursor_named_ = false;
  std::vector<std::string> marker_names_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace koravel
