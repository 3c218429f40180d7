#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "database/IBQuery.h"
#include "database/IBError.h"
#include "database/IBInterface.h"
#include "database/IBParse.h"
#include "database/IBTypes.h"
#include "platform/Ascii.h"

namespace koravel {
namespace {

// Prepare describes output columns for these three types alone. Open gives the first and third a
// cursor and simply executes anything else.
constexpr int kTypeSelect = isc_info_sql_stmt_select;                  // 1
constexpr int kTypeExecProcedure = isc_info_sql_stmt_exec_procedure;   // 8
constexpr int kTypeSelectForUpdate = isc_info_sql_stmt_select_for_upd; // 12

// Numbers the cursor names of the whole process: a name is never given twice,
// since a session reset (ALTER SESSION RESET) while a cursor is open leaves its
// name taken on the server for the rest of the attachment.
std::atomic<std::uint64_t> g_cursor_counter{0};

// Control characters, spaces and byte 127 count as blank, and so does an empty text. The loop
// variable is unsigned because a byte such as 0xC3 would be negative as a signed char and pass for
// a blank. A text holding just a comment is not blank.
bool IsBlank(const std::string& text) {
  for (unsigned char c : text) {
    if (c > ' ' && c != 127) return false;
  }
  return true;
}

// The types whose values FieldByName reads.
bool ReadableType(int type) {
  switch (type & ~1) {
    case SQL_VARYING: case SQL_TEXT: case SQL_DOUBLE: case SQL_FLOAT: case SQL_LONG:
    case SQL_SHORT: case SQL_TIMESTAMP: case SQL_BLOB: case SQL_D_FLOAT: case SQL_ARRAY:
    case SQL_QUAD: case SQL_TYPE_TIME: case SQL_TYPE_DATE: case SQL_INT64: case 590:
    case fbtype::kSqlInt128:
      return true;
  }
  return false;
}

// Every type a server describes, for values that are only passed on: inputs
// (bound as text or NULL, the server converts) and the outputs of an executed
// statement, fetched into buffers of the described length and discarded.
bool PassableType(int type) {
  switch (type & ~1) {
    case SQL_BOOLEAN: case SQL_NULL: case fbtype::kSqlDec16: case fbtype::kSqlDec34:
    case fbtype::kSqlTimeTz: case fbtype::kSqlTimestampTz: case fbtype::kSqlTimeTzEx:
    case fbtype::kSqlTimestampTzEx:
      return true;
  }
  return ReadableType(type);
}

// A value of type T from a descriptor's data buffer, which need not be aligned.
template <typename T>
T Load(const char* data) {
  // Copying bytes avoids a misaligned read. The caller must know that sizeof(T) bytes are there.
  T value;
  std::memcpy(&value, data, sizeof value);
  return value;
}

// Decimal text of an unscaled integer and its (non-positive) scale.
std::string ScaledText(__int128 value, int scale) {
  // Negated as unsigned, so that the most negative value, which has no positive counterpart, does
  // not overflow.
  unsigned __int128 magnitude = value < 0 ? -static_cast<unsigned __int128>(value) : value;
  std::string digits;
  // Tests at the end, so that zero still yields the digit "0".
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  std::string out = value < 0 ? "-" : "";
  if (scale >= 0) return out + digits + std::string(static_cast<size_t>(scale), '0');
  const size_t places = static_cast<size_t>(-scale);
  // Pads until one digit stands before the point. For -5 with scale -2, "5" becomes "005", is
  // split after the first digit and gives "-0.05".
  if (digits.size() <= places) digits = std::string(places + 1 - digits.size(), '0') + digits;
  const size_t whole = digits.size() - places;
  return out + digits.substr(0, whole) + "." + digits.substr(whole);
}

// A blob being written or read: closed by Close, which leaves its status to
// the caller, or else released quietly when a failure leaves it open.
class Blob {
 public:
  explicit Blob(const FbClientApi& api) : api_(api) {}
  ~Blob() {
    // The status is dropped because this may run while another exception is unwinding, where a
    // second throw would end the program.
    if (handle_ != 0) {
      ISC_STATUS_ARRAY ignored;
      api_.isc_close_blob(ignored, &handle_);
    }
  }
  // A copy would close the same handle twice.
  Blob(const Blob&) = delete;
  Blob& operator=(const Blob&) = delete;

  isc_blob_handle* Handle() { return &handle_; }
  void Close(ISC_STATUS* status) {
    api_.isc_close_blob(status, &handle_);
    handle_ = 0;
  }

 private:
  const FbClientApi& api_;
  isc_blob_handle handle_ = 0;
};

// A version-1 extended descriptor with room for a number of entries.
class Descriptor {
 public:
  // Drops what was there and starts from zeroed memory, so a descriptor that is enlarged has to be
  // described again. The sqln field tells the library how many entries it may fill.
  void Allocate(int entries) {
    const int n = entries < 1 ? 1 : entries;
    memory_ = std::make_unique<char[]>(XSQLDA_LENGTH(n));
    std::memset(memory_.get(), 0, XSQLDA_LENGTH(n));
    Get()->version = SQLDA_VERSION1;
    Get()->sqln = static_cast<ISC_SHORT>(n);
  }
  void Reset() {
    memory_.reset();
    buffers_.clear();
    nulls_.clear();
  }
  XSQLDA* Get() const { return reinterpret_cast<XSQLDA*>(memory_.get()); }
  // This is the number of entries the statement has, which can exceed sqln, the number there is
  // room for. Until the descriptor has been enlarged and described again, Var must not be called
  // up to this count. Without memory the count is 0, which is how a statement without markers or
  // columns looks.
  int Count() const { return memory_ ? Get()->sqld : 0; }
  XSQLVAR& Var(int i) const { return Get()->sqlvar[i]; }
  // Gives every described entry a buffer and a NULL flag to be fetched into.
  void AllocateBuffers() {
    const int n = Count();
    buffers_.assign(static_cast<size_t>(n), {});
    nulls_.assign(static_cast<size_t>(n), 0);
    for (int i = 0; i < n; ++i) {
      XSQLVAR& v = Var(i);
      // FieldByName looks at the NULL flag only when this bit is set, so it is set for columns
      // described as NOT NULL too.
      v.sqltype = static_cast<ISC_SHORT>(v.sqltype | 1);
      // A VARYING value is preceded by a two-byte length that sqllen does not include: a VARCHAR
      // of 10 bytes needs 12.
      buffers_[static_cast<size_t>(i)].assign(static_cast<size_t>(v.sqllen) + 2, '\0');
      // The descriptor now points into both vectors, so neither may be resized while it is in use;
      // that is why they get their full size before the loop.
      v.sqldata = buffers_[static_cast<size_t>(i)].data();
      v.sqlind = &nulls_[static_cast<size_t>(i)];
    }
  }

 private:
  std::unique_ptr<char[]> memory_;
  std::vector<std::vector<char>> buffers_;
  std::vector<short> nulls_;
};

}  // namespace

// Keeps the descriptors together with the storage they point into. The three input vectors are
// resized only at the start of BindParams, before any pointer into them is taken.
struct TIBQuery::Impl {
  Descriptor in;
  Descriptor out;
  // The input entries as described, restored before each binding.
  std::vector<XSQLVAR> in_described;
  // What the input entries point to during one execution.
  std::vector<std::string> in_values;
  std::vector<ISC_QUAD> in_blobs;
  // One flag per input entry; -1 sends NULL, 0 sends the value.
  std::vector<short> in_nulls;
};

TIBQuery::TIBQuery(TIBDatabase& db, TIBTransaction& tr)
    : db_(&db),
      tr_(&tr),
      api_(&CurrentClientLibrary()),
      impl_(std::make_unique<Impl>()) {
  db.queries_.push_back(this);
  tr.queries_.push_back(this);
}

TIBQuery::~TIBQuery() {
  // Dropping the statement may raise a server failure, which must not leave a destructor. The
  // local state is then cleared without the server.
  try {
    FreeHandle();
  } catch (...) {
    DropHandle();
  }
  if (db_ != nullptr) std::erase(db_->queries_, this);
  if (tr_ != nullptr) std::erase(tr_->queries_, this);
}

void TIBQuery::SetSQL(const std::string& text) {
  // A closed statement's handle is kept and prepared again with the new text,
  // which replaces the old statement on the server in the same exchange; an
  // open cursor is released at once.
  if (open_) {
    FreeHandle();
  } else {
    ForgetPrepared();
  }
  sql_ = text;
  // Values bound for the old text must not reach markers of the new one.
  params_.clear();
}

// Only stores the value; nothing is compared with the statement until BindParams. Names are
// upper-cased as the marker scan does it, so "id" reaches ":Id". One value serves each marker of
// that name and stays for later runs until SetSQL clears it.
void TIBQuery::SetParamAsString(const std::string& name, const std::string& value) {
  const std::string key = AsciiUpper(name);
  for (auto& [n, v] : params_) {
    if (n == key) {
      v = value;
      return;
    }
  }
  params_.emplace_back(key, value);
}

// Searches the entries as the server described them, because BindParams overwrites types and
// lengths in the live descriptor. Finds nothing before Prepare has run. The pointer is good until
// the statement is prepared anew or forgotten.
const XSQLVAR* TIBQuery::TextParam(const std::string& name) const {
  const std::string key = AsciiUpper(name);
  for (size_t i = 0; i < impl_->in_described.size() && i < marker_names_.size(); ++i) {
    const XSQLVAR& v = impl_->in_described[i];
    const int type = v.sqltype & ~1;
    if (marker_names_[i] == key && (type == SQL_TEXT || type == SQL_VARYING)) return &v;
  }
  return nullptr;
}

int TIBQuery::ParamByteLength(const std::string& name) const {
  const XSQLVAR* v = TextParam(name);
  return v ? v->sqllen : -1;
}

int TIBQuery::ParamCharSet(const std::string& name) const {
  const XSQLVAR* v = TextParam(name);
  // For text types the low byte is the character set and the byte above it the collation.
  if (v != nullptr) return v->sqlsubtype & 0xFF;
  const std::string key = AsciiUpper(name);
  for (size_t i = 0; i < impl_->in_described.size() && i < marker_names_.size(); ++i) {
    const XSQLVAR& b = impl_->in_described[i];
    // A text BLOB carries its character set in the scale.
    if (marker_names_[i] == key && (b.sqltype & ~1) == SQL_BLOB && b.sqlsubtype == isc_blob_text)
      return b.sqlscale & 0xFF;
  }
  return -1;
}

// Connects before starting the transaction, which needs a connection to run in. Prepare does
// neither and raises instead, so Open and ExecSQL call this first.
void TIBQuery::EnsureStarted() {
  if (db_ == nullptr) IBClientError(ibc::kDatabaseClosed);
  if (tr_ == nullptr) IBClientError(ibc::kNotInTransaction);
  if (!db_->Connected()) db_->Connect();
  if (!tr_->Active()) tr_->StartTransaction();
}

void TIBQuery::Prepare() {
  PrepareStatement();
  CheckReadableOutputs();
}

void TIBQuery::CheckReadableOutputs() {
  for (int i = 0; i < impl_->out.Count(); ++i) {
    const int type = impl_->out.Var(i).sqltype & ~1;
    if (ReadableType(type)) continue;
    // As a refused prepare: the statement is not kept.
    ISC_STATUS_ARRAY ignored;
    api_->isc_dsql_free_statement(ignored, &stmt_, DSQL_drop);
    DropHandle();
    IBClientError(ibc::kUnknownSQLDataType, type);
  }
}

void TIBQuery::PrepareStatement() {
  if (Prepared()) return;
  if (db_ == nullptr || !db_->Connected()) IBClientError(ibc::kDatabaseClosed);
  if (tr_ == nullptr || !tr_->Active()) IBClientError(ibc::kNotInTransaction);
  const std::string sent = TextAsSent(sql_);
  if (IsBlank(sent)) IBClientError(ibc::kEmptySQLStatement);
  ScannedSQL scanned = ScanParameterMarkers(sent);

  ISC_STATUS_ARRAY status;
  if (stmt_ == 0) {
    api_->isc_dsql_alloc_statement2(status, db_->Handle(), &stmt_);
    if (StatusFailed(status)) stmt_ = 0;
    Check(status);
  }
  try {
    const unsigned short dialect = static_cast<unsigned short>(db_->SQLDialect());
    api_->isc_dsql_prepare(status, tr_->Handle(), &stmt_, 0, scanned.text.c_str(), dialect, nullptr);
    Check(status);

    const char item = isc_info_sql_stmt_type;
    char answer[8] = {};
    api_->isc_dsql_sql_info(status, &stmt_, 1, &item, sizeof answer, answer);
    Check(status);
    if (answer[0] != isc_info_sql_stmt_type) IBClientError(ibc::kUnknownError);
    const short length = static_cast<short>(api_->isc_vax_integer(answer + 1, 2));
    const int type = static_cast<int>(api_->isc_vax_integer(answer + 3, length));

    if (type == isc_info_sql_stmt_get_segment || type == isc_info_sql_stmt_put_segment ||
        type == isc_info_sql_stmt_start_trans)
      IBClientError(ibc::kNotPermitted);

    if (type >= 1 && type <= 13) {
      if (!scanned.names.empty()) {
        impl_->in.Allocate(static_cast<int>(scanned.names.size()));
        api_->isc_dsql_describe_bind(status, &stmt_, dialect, impl_->in.Get());
        Check(status);
        if (impl_->in.Count() > impl_->in.Get()->sqln) {
          impl_->in.Allocate(impl_->in.Count());
          api_->isc_dsql_describe_bind(status, &stmt_, dialect, impl_->in.Get());
          Check(status);
        }
      }
      if (type == kTypeSelect || type == kTypeExecProcedure || type == kTypeSelectForUpdate) {
        impl_->out.Allocate(1);
        api_->isc_dsql_describe(status, &stmt_, dialect, impl_->out.Get());
        Check(status);
        if (impl_->out.Count() > impl_->out.Get()->sqln) {
          impl_->out.Allocate(impl_->out.Count());
          api_->isc_dsql_describe(status, &stmt_, dialect, impl_->out.Get());
          Check(status);
        }
      }
      for (const Descriptor* d : {&impl_->in, &impl_->out}) {
        for (int i = 0; i < d->Count(); ++i) {
          if (!PassableType(d->Var(i).sqltype))
            IBClientError(ibc::kUnknownSQLDataType, d->Var(i).sqltype & ~1);
        }
      }
    }
    impl_->in_described.assign(impl_->in.Count() > 0 ? &impl_->in.Var(0) : nullptr,
                               impl_->in.Count() > 0 ? &impl_->in.Var(0) + impl_->in.Count()
                                                     : nullptr);
    impl_->out.AllocateBuffers();
    statement_type_ = type;
    marker_names_ = std::move(scanned.names);
    prepared_ = true;
  } catch (...) {
    // A statement that could not be prepared is not kept.
    if (stmt_ != 0) {
      ISC_STATUS_ARRAY ignored;
      api_->isc_dsql_free_statement(ignored, &stmt_, DSQL_drop);
    }
    DropHandle();
    throw;
  }
}

// Points each input entry at a value for the coming run. Needs a prepared statement, and an active
// transaction if a blob is among the parameters.
void TIBQuery::BindParams() {
  Impl& m = *impl_;
  const int n = m.in.Count();
  m.in_values.assign(static_cast<size_t>(n), {});
  m.in_blobs.assign(static_cast<size_t>(n), ISC_QUAD{});
  m.in_nulls.assign(static_cast<size_t>(n), 0);
  for (int i = 0; i < n; ++i) {
    const size_t k = static_cast<size_t>(i);
    XSQLVAR& v = m.in.Var(i);
    // The previous run left its own type and length here. Without the restore, a VARCHAR(10) last
    // bound to "abc" would count as 3 bytes long and refuse "abcde".
    v = m.in_described[k];
    v.sqlind = &m.in_nulls[k];
    const std::string name = k < marker_names_.size() ? marker_names_[k] : std::string();
    const std::string* value = nullptr;
    for (const auto& [n2, v2] : params_) {
      if (n2 == name) value = &v2;
    }
    const int type = v.sqltype & ~1;
    // A marker without a value is sent as NULL. So is an empty string meant for a number or date,
    // which could not be converted; for text and blobs it stays an empty value.
    if (value == nullptr || (value->empty() && type != SQL_TEXT && type != SQL_VARYING &&
                             type != SQL_BLOB)) {
      v.sqltype = static_cast<ISC_SHORT>(v.sqltype | 1);
      m.in_nulls[k] = -1;
      v.sqldata = nullptr;
      continue;
    }
    m.in_values[k] = *value;
    const std::string& text = m.in_values[k];
    // Both lengths are in bytes, so a text with multi-byte characters can be refused although its
    // character count would fit.
    if ((type == SQL_TEXT || type == SQL_VARYING) && v.sqllen > 0 &&
        text.size() > static_cast<size_t>(v.sqllen))
      IBClientError(ibc::kStringTooLarge, static_cast<long>(text.size()), v.sqllen);
    if (type == SQL_BLOB) {
      // The content goes to the server now; the statement itself carries only the blob's id.
      WriteBlob(text, &m.in_blobs[k]);
      v.sqldata = reinterpret_cast<ISC_SCHAR*>(&m.in_blobs[k]);
      continue;
    }
    // Texts go as CHAR of their own length; the server converts them to the column's type.
    v.sqltype = static_cast<ISC_SHORT>(SQL_TEXT | (v.sqltype & 1));
    v.sqllen = static_cast<ISC_SHORT>(text.size());
    v.sqldata = const_cast<ISC_SCHAR*>(text.data());
  }
}

void TIBQuery::WriteBlob(const std::string& text, ISC_QUAD* id) {
  Blob blob(*api_);
  ISC_STATUS_ARRAY status;
  api_->isc_create_blob2(status, db_->Handle(), tr_->Handle(), blob.Handle(), id, 0, nullptr);
  Check(status);
  constexpr size_t kSegment = 32768;
  for (size_t at = 0; at < text.size(); at += kSegment) {
    const size_t length = std::min(kSegment, text.size() - at);
    api_->isc_put_segment(status, blob.Handle(), static_cast<unsigned short>(length), text.data() + at);
    Check(status);
  }
  blob.Close(status);
  Check(status);
}

void TIBQuery::Execute() {
  ISC_STATUS_ARRAY status;
  const unsigned short dialect = static_cast<unsigned short>(db_->SQLDialect());
  XSQLDA* in = impl_->in.Count() > 0 ? impl_->in.Get() : nullptr;
  if (statement_type_ == kTypeExecProcedure) {
    // Run once: a second attempt would repeat whatever the procedure did
    // outside the transaction (autonomous transactions, sequences, external calls).
    XSQLDA* out = impl_->out.Count() > 0 ? impl_->out.Get() : nullptr;
    api_->isc_dsql_execute2(status, tr_->Handle(), &stmt_, dialect, in, out);
    Check(status);
    return;
  }
  api_->isc_dsql_execute(status, tr_->Handle(), &stmt_, dialect, in);
  Check(status);
}

void TIBQuery::PrepareExec() {
  if (IsBlank(sql_.substr(0, sql_.find('\0')))) IBClientError(ibc::kEmptySQLStatement);
  if (open_) Close();
  EnsureStarted();
  try {
    PrepareStatement();
  } catch (const EIBInterBaseError& e) {
    // A client library older than the server cannot describe the server's
    // newer types (DECFLOAT, INT128, times with a time zone) and refuses the
    // prepare. Values that are only passed on may come as text instead.
    if (!e.HasCode(isc_dsql_datatype_err) || !db_->Connected() || !tr_->Active()) throw;
    PrepareWithTextBinds();
  }
  // A query, with or without its locks, has no effect a task could want;
  // anything else the server runs as a cursor (DML with RETURNING, a block
  // that suspends) has its effects only as its rows are fetched.
  if ((statement_type_ == kTypeSelect || statement_type_ == kTypeSelectForUpdate) && IsQuery(sql_))
    IBClientError(ibc::kIsASelectStatement);
}

void TIBQuery::ExecSQL() {
  PrepareExec();
  BindParams();
  const bool cursor = statement_type_ == kTypeSelect || statement_type_ == kTypeSelectForUpdate;
  if (RunsWhole()) {
    ObjectStatus status(*api_);
    const ObjectRun run = cursor ? ObjectRun::kCursorToEnd
                          : statement_type_ == kTypeExecProcedure ? ObjectRun::kExecuteWithOutput
                                                                  : ObjectRun::kExecute;
    if (!RunThroughObjectInterface(*api_, tr_->Handle(), &stmt_, run, status))
      CheckStatus(*api_, db_, status.Vector(), {}, true);
    return;
  }
  if (cursor) {
    RunCursorToEnd();
    return;
  }
  Execute();
}

bool TIBQuery::RunsWhole() const {
  // Bound values go the classic way, as the object interface would describe
  // them otherwise; a COMMIT or ROLLBACK as a statement ends the transaction
  // behind the classic handle, which only the classic call follows.
  if (!HasObjectInterface(*api_) || statement_type_ == isc_info_sql_stmt_commit ||
      statement_type_ == isc_info_sql_stmt_rollback)
    return false;
  return std::all_of(impl_->in_nulls.begin(), impl_->in_nulls.end(), [](short flag) { return flag == -1; });
}

void TIBQuery::RunSessionStatement(const char* text) {
  ISC_STATUS_ARRAY status;
  isc_stmt_handle stmt = 0;
  api_->isc_dsql_alloc_statement2(status, db_->Handle(), &stmt);
  Check(status);
  api_->isc_dsql_prepare(status, tr_->Handle(), &stmt, 0, text, static_cast<unsigned short>(db_->SQLDialect()),
                         nullptr);
  if (!StatusFailed(status))
    api_->isc_dsql_execute(status, tr_->Handle(), &stmt, static_cast<unsigned short>(db_->SQLDialect()), nullptr);
  const auto free_statement = [&] {
    ISC_STATUS_ARRAY ignored;
    api_->isc_dsql_free_statement(ignored, &stmt, DSQL_drop);
  };
  Check(status, free_statement);
  free_statement();
}

void TIBQuery::PrepareWithTextBinds() {
  static const char* const kKinds[] = {"DECFLOAT", "INT128", "TIME ZONE"};
  std::exception_ptr failure;
  try {
    for (const char* kind : kKinds) RunSessionStatement((std::string("set bind of ") + kind + " to char").c_str());
    PrepareStatement();
  } catch (...) {
    failure = std::current_exception();
  }
  // A statement keeps the binds it was prepared under; later ones get the
  // server's own types again. The first failure is the one to report.
  for (const char* kind : kKinds) {
    if (!db_->Connected()) break;
    try {
      RunSessionStatement((std::string("set bind of ") + kind + " to native").c_str());
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

void TIBQuery::RunCursorToEnd() {
  ISC_STATUS_ARRAY status;
  const unsigned short dialect = static_cast<unsigned short>(db_->SQLDialect());
  XSQLDA* in = impl_->in.Count() > 0 ? impl_->in.Get() : nullptr;
  api_->isc_dsql_execute(status, tr_->Handle(), &stmt_, dialect, in);
  Check(status);
  for (;;) {
    const ISC_STATUS result = api_->isc_dsql_fetch(status, &stmt_, dialect, impl_->out.Get());
    if (result == 100) break;
    Check(status, [this] {
      ISC_STATUS_ARRAY ignored;
      api_->isc_dsql_free_statement(ignored, &stmt_, DSQL_close);
    });
  }
  api_->isc_dsql_free_statement(status, &stmt_, DSQL_close);
  Check(status);
}

void TIBQuery::Open() {
  if (open_) Close();
  EnsureStarted();
  PrepareStatement();
  CheckReadableOutputs();
  BindParams();
  if (statement_type_ != kTypeSelect && statement_type_ != kTypeSelectForUpdate) {
    Execute();
    return;
  }
  try {
    OpenCursor();
  } catch (const EIBInterBaseError& e) {
    // A session reset while the cursor was open leaves the server holding it
    // open after this layer closed it; prepared again, the statement opens.
    if (!e.HasCode(isc_dsql_cursor_open_err) || !db_->Connected() || !tr_->Active()) throw;
    FreeHandle();
    PrepareStatement();
    CheckReadableOutputs();
    BindParams();
    OpenCursor();
  }
}

void TIBQuery::OpenCursor() {
  ISC_STATUS_ARRAY status;
  const unsigned short dialect = static_cast<unsigned short>(db_->SQLDialect());
  XSQLDA* in = impl_->in.Count() > 0 ? impl_->in.Get() : nullptr;
  api_->isc_dsql_execute2(status, tr_->Handle(), &stmt_, dialect, in, nullptr);
  Check(status);
  // The server keeps the name with the prepared statement through its closes and
  // runs, and naming it costs a round trip: once per prepare is enough.
  if (!cursor_named_) {
    cursor_name_ = "KORAVEL_C" + std::to_string(++g_cursor_counter);
    api_->isc_dsql_set_cursor_name(status, &stmt_, cursor_name_.c_str(), 0);
    Check(status, [this] {
      ISC_STATUS_ARRAY ignored;
      api_->isc_dsql_free_statement(ignored, &stmt_, DSQL_close);
    });
    cursor_named_ = true;
  }
  open_ = true;
  eof_ = false;
  FetchRow();
}

void TIBQuery::FetchRow() {
  ISC_STATUS_ARRAY status;
  const unsigned short dialect = static_cast<unsigned short>(db_->SQLDialect());
  const ISC_STATUS result = api_->isc_dsql_fetch(status, &stmt_, dialect, impl_->out.Get());
  if (result == 100) {
    eof_ = true;
    return;
  }
  if (!StatusFailed(status)) return;
  if (StatusHasCode(status, isc_dsql_cursor_err) && !StatusIsConnectionLoss(status)) {
    eof_ = true;
    return;
  }
  Check(status, [this] {
    ISC_STATUS_ARRAY ignored;
    api_->isc_dsql_free_statement(ignored, &stmt_, DSQL_close);
    open_ = false;
    eof_ = true;
  });
}

void TIBQuery::Next() {
  if (!open_ || eof_) return;
  FetchRow();
}

void TIBQuery::Close() {
  if (!open_) return;
  ISC_STATUS_ARRAY status;
  api_->isc_dsql_free_statement(status, &stmt_, DSQL_close);
  // A cursor already closed or a statement already gone is no failure, unless
  // the connection went with it.
  const bool gone = StatusHasCode(status, isc_bad_stmt_handle) || StatusHasCode(status, isc_dsql_cursor_close_err);
  if (!gone || StatusIsConnectionLoss(status)) Check(status);
  open_ = false;
  eof_ = true;
}

void TIBQuery::FreeHandle() {
  if (stmt_ != 0) {
    ISC_STATUS_ARRAY status;
    api_->isc_dsql_free_statement(status, &stmt_, DSQL_drop);
    // A statement gone with its connection is left to the call that follows
    // (the commit or the detach), which reports the loss and closes.
    if (status[1] != isc_bad_stmt_handle && !StatusIsConnectionLoss(status)) Check(status);
  }
  DropHandle();
}

// Touches local state only and cannot throw, which lets the destructor and Prepare's failure path
// rely on it.
void TIBQuery::DropHandle() noexcept {
  stmt_ = 0;
  ForgetPrepared();
}

// Leaves stmt_, the text and the bound values alone, so that Prepare can build everything else
// again on the same handle.
void TIBQuery::ForgetPrepared() noexcept {
  prepared_ = false;
  cursor_named_ = false;
  statement_type_ = 0;
  open_ = false;
  eof_ = true;
  impl_->in.Reset();
  impl_->out.Reset();
  impl_->in_described.clear();
  marker_names_.clear();
}

// Compares column aliases without regard to ASCII case; with duplicates the first column wins. An
// unknown name raises a client failure.
TIBField TIBQuery::FieldByName(const std::string& name) const {
  const Descriptor& out = impl_->out;
  for (int i = 0; i < out.Count(); ++i) {
    const XSQLVAR& v = out.Var(i);
    const std::string_view column(v.aliasname, static_cast<size_t>(v.aliasname_length));
    if (!EqualsIgnoringAsciiCase(column, name)) continue;
    TIBField f;
    f.sql_type_ = v.sqltype & ~1;
    f.scale_ = v.sqlscale;
    // After the end the buffers may still hold the last row, so eof_ makes each field read as
    // NULL.
    f.is_null_ = eof_ || ((v.sqltype & 1) && *v.sqlind == -1);
    if (f.is_null_) return f;
    const char* data = v.sqldata;
    switch (f.sql_type_) {
      case SQL_TEXT:
        f.text_.assign(data, static_cast<size_t>(v.sqllen));
        break;
      case SQL_VARYING:
        // The first two bytes are the actual length, the text follows. CHAR above has no such
        // prefix and is taken at its full declared length.
        f.text_.assign(data + 2, Load<unsigned short>(data));
        break;
      case SQL_SHORT:
        f.int_value_ = Load<int16_t>(data);
        break;
      case SQL_LONG:
        f.int_value_ = Load<int32_t>(data);
        break;
      case SQL_INT64:
        f.int_value_ = Load<int64_t>(data);
        break;
      case fbtype::kSqlInt128: {
        const auto low = Load<uint64_t>(data);
        const auto high = Load<int64_t>(data + sizeof(uint64_t));
        // The low half is stored first, and the high half carries the sign. Shifting is done
        // unsigned, then the result is turned back into a signed number.
        const __int128 value = static_cast<__int128>(static_cast<unsigned __int128>(high) << 64 | low);
        f.text_ = ScaledText(value, f.scale_);
        // Beyond BIGINT the value reads as the nearest BIGINT, which no 32-bit use takes either.
        f.int_value_ = value > INT64_MAX ? INT64_MAX : value < INT64_MIN ? INT64_MIN : static_cast<int64_t>(value);
        return f;
      }
      case SQL_BLOB: {
        // The row holds only the blob's id, so each call fetches the content from the server again
        // and needs the transaction to be active.
        ISC_QUAD id = Load<ISC_QUAD>(data);
        f.text_ = ReadBlob(&id);
        break;
      }
      default:
        break;
    }
    // The integer stays unscaled while the text has the point: 1250 with scale -2 gives int_value_
    // 1250 and "12.50".
    if (f.sql_type_ == SQL_SHORT || f.sql_type_ == SQL_LONG || f.sql_type_ == SQL_INT64)
      f.text_ = ScaledText(f.int_value_, f.scale_);
    return f;
  }
  throw EIBClientError(ibc::kUnknownError, "Field " + name + " not found");
}

std::string TIBQuery::ReadBlob(ISC_QUAD* id) const {
  if (tr_ == nullptr || !tr_->Active()) IBClientError(ibc::kNotInTransaction);
  Blob blob(*api_);
  ISC_STATUS_ARRAY status;
  api_->isc_open_blob2(status, db_->Handle(), tr_->Handle(), blob.Handle(), id, 0, nullptr);
  Check(status);
  std::string content;
  char buffer[32768];
  for (;;) {
    unsigned short length = 0;
    api_->isc_get_segment(status, blob.Handle(), &length, sizeof buffer, buffer);
    if (!StatusFailed(status) || status[1] == isc_segment) {
      content.append(buffer, length);
      continue;
    }
    if (status[1] == isc_segstr_eof) break;
    Check(status);
  }
  blob.Close(status);
  Check(status);
  return content;
}

}  // namespace koravel
