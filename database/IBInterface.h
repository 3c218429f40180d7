// A prepared statement of the classic calls run through the client library's
// object interface, where the library reaches it from the classic handles
// (Firebird 4.0 and later clients): the classic calls cut a failure's status
// at 20 entries, the object interface gives it whole. Used by TIBQuery, on
// the thread of its connection.
#pragma once

#include <ibase.h>

#include <vector>

#include "database/IBClient.h"

namespace Firebird {
class IStatus;
}

namespace koravel {

// True when `api` reaches the object interface of classic handles.
inline bool HasObjectInterface(const FbClientApi& api) {
  return api.fb_get_statement_interface != nullptr && api.fb_get_transaction_interface != nullptr &&
         api.fb_get_master_interface != nullptr;
}

// The status of one run through the object interface, as a classic vector:
// its errors, then its warnings behind isc_arg_warning, at any length. The
// vector's strings live as long as this object.
class ObjectStatus {
 public:
  // Needs HasObjectInterface(api).
  explicit ObjectStatus(const FbClientApi& api);
  ~ObjectStatus();
  ObjectStatus(const ObjectStatus&) = delete;
  ObjectStatus& operator=(const ObjectStatus&) = delete;

  Firebird::IStatus* Status() const { return status_; }
  // The status as it stands, read out of the interface.
  const ISC_STATUS* Vector();
  // Stands for the interface's status from now on (a failed classic call).
  void Take(const ISC_STATUS* classic);

 private:
  Firebird::IStatus* status_;
  bool classic_ = false;
  std::vector<ISC_STATUS> vector_;
};

// How RunThroughObjectInterface runs the statement.
enum class ObjectRun {
  kExecute,            // once, without an output row
  kExecuteWithOutput,  // once, its one output row taken and discarded
  kCursorToEnd,        // as a cursor, every row fetched and discarded, then closed
};

// Runs the prepared statement `stmt` in the transaction `tr` (both classic
// handles) with every parameter NULL. Returns true when it succeeded;
// otherwise `status` holds the failure.
bool RunThroughObjectInterface(const FbClientApi& api, isc_tr_handle* tr, isc_stmt_handle* stmt, ObjectRun run,
                               ObjectStatus& status);

}  // namespace koravel
