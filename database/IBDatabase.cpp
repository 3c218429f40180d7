#include "database/IBDatabase.h"

#include "database/IBError.h"
#include "database/IBParse.h"
#include "database/IBQuery.h"

namespace koravel {
namespace {

// One entry of isc_start_multiple's vector.
struct TransactionElement {
  isc_db_handle* database;
  int tpb_length;
  const char* tpb;
};

}  // namespace

// ---------------------------------------------------------------- TIBDatabase

TIBDatabase::TIBDatabase() : api_(&CurrentClientLibrary()) {}

TIBDatabase::~TIBDatabase() {
  if (Connected()) {
    try {
      Disconnect();
    } catch (...) {
      ForceClose();
    }
  }
  // Surviving objects lose their pointer here, which tells ~TIBTransaction not to unregister from
  // a database that is gone.
  for (TIBQuery* q : queries_) q->db_ = nullptr;
  for (TIBTransaction* t : transactions_) t->db_ = nullptr;
}

void TIBDatabase::SetDatabaseName(const std::string& name) {
  if (name == database_name_) return;
  if (Connected()) IBClientError(ibc::kDatabaseOpen);
  database_name_ = name;
}

void TIBDatabase::SetOptions(const ConnectionOptions& options) {
  if (options == options_) return;
  if (Connected()) IBClientError(ibc::kDatabaseOpen);
  options_ = options;
  dpb_valid_ = false;
}

std::string TIBDatabase::LossNote() const { return loss_note_ ? loss_note_() : std::string(); }

void TIBDatabase::SetConnected(bool connected) {
  if (connected == Connected()) return;
  if (connected) {
    Connect();
  } else {
    Disconnect();
  }
}

void TIBDatabase::Connect() {
  if (database_name_.empty()) IBClientError(ibc::kDatabaseNameMissing);
  if (!dpb_valid_) {
    dpb_ = BuildDatabaseParamBlock(options_);
    dpb_valid_ = true;
  }
  const std::string& dpb = dpb_;
  ISC_STATUS_ARRAY status;
  api_->isc_attach_database(status, static_cast<short>(database_name_.size()), database_name_.data(),
                            &handle_, static_cast<short>(dpb.size()), dpb.data());
  if (StatusFailed(status)) handle_ = 0;
  Check(status);
  // The attachment's id comes in the same round trip: a worker that must
  // abandon this connection later can then end it on the server.
  const char items[] = {isc_info_db_sql_dialect, isc_info_attachment_id, isc_info_ods_version};
  char answer[512] = {};
  api_->isc_database_info(status, &handle_, sizeof items, items, sizeof answer, answer);
  Check(status);
  int dialect = 1;
  attachment_id_ = 0;
  ods_version_ = 0;
  for (std::size_t at = 0; at + 3 <= sizeof answer;) {
    const char item = answer[at];
    if (item == isc_info_end || item == isc_info_truncated) break;
    const int length = static_cast<int>(api_->isc_vax_integer(answer + at + 1, 2));
    if (length < 0 || at + 3 + static_cast<std::size_t>(length) > sizeof answer) break;
    const char* value = answer + at + 3;
    // The dialect counts only as the first item of the answer.
    if (item == isc_info_db_sql_dialect && at == 0)
      dialect = static_cast<int>(api_->isc_vax_integer(value, static_cast<short>(length)));
    if (item == isc_info_attachment_id && length <= 8) {
      // Little-endian, as every number of an info answer; wider than isc_vax_integer reads.
      uint64_t id = 0;
      for (int i = length - 1; i >= 0; --i) id = (id << 8) | static_cast<unsigned char>(value[i]);
      attachment_id_ = static_cast<int64_t>(id);
    }
    if (item == isc_info_ods_version && length <= 4)
      ods_version_ = static_cast<int>(api_->isc_vax_integer(value, static_cast<short>(length)));
    at += 3 + static_cast<std::size_t>(length);
  }
  db_sql_dialect_ = dialect;
  if (dialect < sql_dialect_) sql_dialect_ = dialect;
}

void TIBDatabase::Disconnect() {
  for (TIBQuery* q : queries_) q->FreeHandle();
  for (TIBTransaction* t : transactions_) {
    if (t->Active()) t->EndForced();
  }
  ISC_STATUS_ARRAY status;
  api_->isc_detach_database(status, &handle_);
  Check(status);
  handle_ = 0;
  db_sql_dialect_ = 1;
}

void TIBDatabase::ForceClose() noexcept {
  if (!Connected()) return;
  ISC_STATUS_ARRAY status;
  // Abandoned on the client side first: a server that has stopped reading this
  // connection (one it shut down itself may be left so) would otherwise hold
  // each ending call below for ever. Those calls then fail at once and only
  // release what the client library holds.
  api_->fb_cancel_operation(status, &handle_, fb_cancel_abort);
  for (TIBQuery* q : queries_) q->DropHandle();
  for (TIBTransaction* t : transactions_) {
    if (t->Active()) t->EndForced();
  }
  api_->isc_detach_database(status, &handle_);
  handle_ = 0;
  db_sql_dialect_ = 1;
}

void CheckStatus(const FbClientApi& api, TIBDatabase* db, const ISC_STATUS* status,
                 const std::function<void()>& release, bool whole) {
  if (!StatusFailed(status)) return;
  const bool lost = StatusIsConnectionLoss(status);
  // The vector's strings belong to the client library: read before its next call.
  std::exception_ptr failure = IBDataBaseFailure(api, status, whole, lost && db != nullptr ? db->LossNote() : "");
  if (release) release();
  // A connection that is gone cannot end its work now or later: start over
  // with a fresh attachment instead of keeping a dead one.
  if (lost && db != nullptr) db->ForceClose();
  std::rethrow_exception(failure);
}

// ------------------------------------------------------------- TIBTransaction

TIBTransaction::TIBTransaction(TIBDatabase& db, const TransactionOptions& options)
    : db_(&db), api_(&CurrentClientLibrary()), options_(options), tpb_(BuildTransactionParamBlock(options)) {
  db.transactions_.push_back(this);
}

void TIBTransaction::SetOptions(const TransactionOptions& options) {
  if (options == options_) return;
  if (Active()) IBClientError(ibc::kInTransaction);
  tpb_ = BuildTransactionParamBlock(options);
  options_ = options;
}

TIBTransaction::~TIBTransaction() {
  if (Active()) {
    // Statements go before the transaction ends; one that cannot be freed is dropped locally,
    // since no exception may leave a destructor.
    for (TIBQuery* q : queries_) {
      try {
        q->FreeHandle();
      } catch (...) {
        q->DropHandle();
      }
    }
    EndForced();
  }
  for (TIBQuery* q : queries_) q->tr_ = nullptr;
  if (db_ != nullptr) std::erase(db_->transactions_, this);
}

void TIBTransaction::CheckActive() const {
  if (!Active()) IBClientError(ibc::kNotInTransaction);
}

void TIBTransaction::StartTransaction() {
  if (Active()) IBClientError(ibc::kInTransaction);
  if (db_ == nullptr || !db_->Connected()) IBClientError(ibc::kDatabaseClosed);
  TransactionElement element{&db_->handle_, static_cast<int>(tpb_.size()), tpb_.data()};
  ISC_STATUS_ARRAY status;
  api_->isc_start_multiple(status, &handle_, 1, &element);
  if (StatusFailed(status)) handle_ = 0;
  // A start refused for a lost connection would otherwise keep the dead
  // attachment: the tick's closing commit fails before its disconnect.
  Check(status);
}

void TIBTransaction::Commit() {
  CheckActive();
  for (TIBQuery* q : queries_) q->FreeHandle();
  ISC_STATUS_ARRAY status;
  api_->isc_commit_transaction(status, &handle_);
  Check(status);
  handle_ = 0;
}

void TIBTransaction::CommitRetaining() {
  CheckActive();
  ISC_STATUS_ARRAY status;
  api_->isc_commit_retaining(status, &handle_);
  Check(status);
}

void TIBTransaction::RollbackRetaining() {
  CheckActive();
  ISC_STATUS_ARRAY status;
  api_->isc_rollback_retaining(status, &handle_);
  Check(status);
}

void TIBTransaction::EndForced() noexcept {
  if (!Active()) return;
  ISC_STATUS_ARRAY status;
  api_->isc_commit_transaction(status, &handle_);
  if (StatusFailed(status)) api_->isc_rollback_transaction(status, &handle_);
  // Cleared whatever the two calls returned, so callers can rely on Active() being false; a
  // rollback failure is not reported.
  handle_ = 0;
}

}  // namespace koravel
