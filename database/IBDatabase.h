// The connection and transaction a section worker uses to reach its Firebird
// database, directly over the client library (statements are in IBQuery.h). An
// object and everything bound to it belong to the thread of the worker that
// owns them: the service thread, or the worker's own thread with OwnThread=1.
#pragma once

#include <ibase.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "database/IBClient.h"
#include "database/IBParse.h"

namespace koravel {

class TIBDatabase;
class TIBTransaction;
class TIBQuery;

// The one way the layer answers a client call's status: returns when it reports
// no failure. Otherwise reads out the failure (IBDataBaseFailure) before
// anything else is called, runs `release` (what the failed call leaves to
// free; it must not raise), force-closes `db` when the status tells that the
// connection is gone (StatusIsConnectionLoss; `db` may be nullptr) and raises
// the failure. `whole`: the status came from the object interface, uncut.
void CheckStatus(const FbClientApi& api, TIBDatabase* db, const ISC_STATUS* status,
                 const std::function<void()>& release = {}, bool whole = false);

// One attachment to one database.
class TIBDatabase {
 public:
  // Binds the client library; raises client failure 1 when it cannot be loaded.
  TIBDatabase();
  // Disconnects (force-closing when that fails); never raises.
  ~TIBDatabase();
  TIBDatabase(const TIBDatabase&) = delete;
  TIBDatabase& operator=(const TIBDatabase&) = delete;

  // "server:path" or an alias, sent byte for byte. Changing it while connected
  // raises client failure 16 (writing the current value is no change).
  const std::string& DatabaseName() const { return database_name_; }
  void SetDatabaseName(const std::string& name);

  // The user, password and connect timeout the next attach sends. Changing
  // them while connected raises client failure 16 (writing the current value
  // is no change).
  const ConnectionOptions& Options() const { return options_; }
  void SetOptions(const ConnectionOptions& options);

  // True exactly while an attachment exists.
  bool Connected() const { return handle_ != 0; }
  // true: attach and read the database's dialect; false: release statements,
  // commit (or roll back) the open transactions, detach. No-op when already there.
  void SetConnected(bool connected);
  void Open() { SetConnected(true); }
  void Close() { SetConnected(false); }

  // The dialect statements are prepared in: 3, lowered for good to the dialect
  // of the first lower-dialect database met.
  int SQLDialect() const { return sql_dialect_; }
  // The dialect of the database as read at the last connect; 1 when disconnected.
  int DBSQLDialect() const { return db_sql_dialect_; }

  // The server's id of the current attachment (MON$ATTACHMENT_ID), or of the
  // last one once disconnected; 0 before the first connect or when the server
  // did not say.
  int64_t AttachmentId() const { return attachment_id_; }

  // The major version of the database's on-disk structure as the last connect
  // read it (12 for Firebird 3.0, 13 for 4.0 and 5.0); 0 when the server did not say.
  int ODSVersion() const { return ods_version_; }

  // What the text of a failure that tells the connection is gone gets as a
  // further line (why this program gave the connection up, say); called on the
  // connection's thread when such a failure is raised, and may give nothing.
  void SetLossNote(std::function<std::string()> note) { loss_note_ = std::move(note); }
  std::string LossNote() const;

  isc_db_handle* Handle() { return &handle_; }
  // The client library this connection calls.
  const FbClientApi& Api() const { return *api_; }

  // Ends everything bound to the connection and drops the attachment without
  // waiting for the server (a connection that is gone); never raises.
  void ForceClose() noexcept;

 private:
  friend class TIBTransaction;
  friend class TIBQuery;

  void Connect();
  void Disconnect();
  void Check(const ISC_STATUS* status) { CheckStatus(*api_, this, status); }

  const FbClientApi* api_;
  std::string database_name_;
  ConnectionOptions options_;
  // Built at the connect, which reports a value the block cannot hold.
  std::string dpb_;
  bool dpb_valid_ = false;
  isc_db_handle handle_ = 0;
  int sql_dialect_ = 3;
  int db_sql_dialect_ = 1;
  int64_t attachment_id_ = 0;
  int ods_version_ = 0;
  std::function<std::string()> loss_note_;
  std::vector<TIBTransaction*> transactions_;
  std::vector<TIBQuery*> queries_;
};

// A transaction on one connection (by default read-committed, record-version,
// no-wait, read-write), committed when its connection closes or the object is
// released.
class TIBTransaction {
 public:
  // Binds the client library (client failure 1 when it cannot be loaded).
  explicit TIBTransaction(TIBDatabase& db, const TransactionOptions& options = {});
  // Commits an active transaction (rolling back when that fails); never raises.
  ~TIBTransaction();
  TIBTransaction(const TIBTransaction&) = delete;
  TIBTransaction& operator=(const TIBTransaction&) = delete;

  // The connection; nullptr once that object is gone.
  TIBDatabase* Database() const { return db_; }
  // What the next start sends; changing it while active raises client failure
  // 19 (writing the current value is no change).
  const TransactionOptions& Options() const { return options_; }
  void SetOptions(const TransactionOptions& options);

  // True exactly while a transaction handle exists.
  bool Active() const { return handle_ != 0; }
  // Client failure 19 while active, 15 while the connection is closed.
  void StartTransaction();
  // Releases every statement bound to this transaction, then commits. Client
  // failure 18 while not active; on failure the transaction stays active unless
  // the connection was lost, which force-closes it.
  void Commit();
  // Commit / roll back the work so far and keep the transaction and its cursors.
  // Client failure 18 while not active.
  void CommitRetaining();
  void RollbackRetaining();

  isc_tr_handle* Handle() { return &handle_; }

 private:
  friend class TIBDatabase;
  friend class TIBQuery;

  // Commit, falling back to rollback; not active afterwards; never raises.
  void EndForced() noexcept;
  void CheckActive() const;
  void Check(const ISC_STATUS* status) { CheckStatus(*api_, db_, status); }

  TIBDatabase* db_;
  const FbClientApi* api_;
  TransactionOptions options_;
  std::string tpb_;
  isc_tr_handle handle_ = 0;
  std::vector<TIBQuery*> queries_;
};

}  // namespace koravel
