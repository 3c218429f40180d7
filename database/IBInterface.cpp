#include "database/IBInterface.h"

#include <firebird/Interface.h>

#include <cstring>

#include "database/IBError.h"

namespace koravel {
namespace {

// One reference the interface handed out, given back at the end of its scope.
template <typename T>
class Held {
 public:
  Held() = default;
  explicit Held(T* object) : object_(object) {}
  ~Held() {
    if (object_ != nullptr) object_->release();
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  T** Out() { return &object_; }
  T* Get() const { return object_; }
  T* operator->() const { return object_; }

 private:
  T* object_ = nullptr;
};

// Appends a vector of the interface up to its end, each code introduced by `arg`.
void AppendVector(std::vector<ISC_STATUS>& out, const intptr_t* from, ISC_STATUS arg) {
  for (const intptr_t* p = from; p != nullptr && *p != isc_arg_end;) {
    const int entries = *p == isc_arg_cstring ? 3 : 2;
    out.push_back(*p == isc_arg_gds ? arg : static_cast<ISC_STATUS>(*p));
    for (int i = 1; i < entries; ++i) out.push_back(static_cast<ISC_STATUS>(p[i]));
    p += entries;
  }
}

bool Failed(Firebird::CheckStatusWrapper& status) {
  return (status.getState() & Firebird::IStatus::STATE_ERRORS) != 0;
}

}  // namespace

ObjectStatus::ObjectStatus(const FbClientApi& api)
    : status_(static_cast<Firebird::IMaster*>(api.fb_get_master_interface())->getStatus()) {}

ObjectStatus::~ObjectStatus() { status_->dispose(); }

const ISC_STATUS* ObjectStatus::Vector() {
  if (classic_) return vector_.data();
  vector_.clear();
  AppendVector(vector_, status_->getErrors(), isc_arg_gds);
  const intptr_t* warnings = status_->getWarnings();
  // An empty part reads as one code 0.
  if (warnings != nullptr && warnings[0] == isc_arg_gds && warnings[1] != 0)
    AppendVector(vector_, warnings, isc_arg_warning);
  if (vector_.empty()) vector_ = {isc_arg_gds, 0};
  vector_.push_back(isc_arg_end);
  return vector_.data();
}

void ObjectStatus::Take(const ISC_STATUS* classic) {
  classic_ = true;
  vector_.clear();
  size_t end = 0;
  while (classic[end] != isc_arg_end) end += classic[end] == isc_arg_cstring ? 3 : 2;
  vector_.assign(classic, classic + end + 1);
}

bool RunThroughObjectInterface(const FbClientApi& api, isc_tr_handle* tr, isc_stmt_handle* stmt, ObjectRun run,
                               ObjectStatus& status) {
  ISC_STATUS_ARRAY classic;
  Held<Firebird::IStatement> statement;
  api.fb_get_statement_interface(classic, statement.Out(), stmt);
  Held<Firebird::ITransaction> transaction;
  if (!StatusFailed(classic)) api.fb_get_transaction_interface(classic, transaction.Out(), tr);
  if (StatusFailed(classic)) {
    status.Take(classic);
    return false;
  }
  Firebird::CheckStatusWrapper st(status.Status());
  Held<Firebird::IMessageMetadata> in(statement->getInputMetadata(&st));
  if (Failed(st)) return false;
  const unsigned count = in->getCount(&st);
  std::vector<unsigned char> in_buffer(in->getMessageLength(&st) + 1, 0);
  for (unsigned i = 0; i < count && !Failed(st); ++i) {
    const short null_flag = -1;
    std::memcpy(in_buffer.data() + in->getNullOffset(&st, i), &null_flag, sizeof null_flag);
  }
  if (Failed(st)) return false;

  Held<Firebird::IMessageMetadata> out;
  std::vector<unsigned char> out_buffer;
  if (run != ObjectRun::kExecute) {
    *out.Out() = statement->getOutputMetadata(&st);
    if (Failed(st)) return false;
    out_buffer.assign(out->getMessageLength(&st) + 1, 0);
    if (Failed(st)) return false;
    // A procedure without outputs is run as the classic call runs it: with no output row.
    if (run == ObjectRun::kExecuteWithOutput && out->getCount(&st) == 0) run = ObjectRun::kExecute;
  }
  if (run != ObjectRun::kCursorToEnd) {
    const bool output = run == ObjectRun::kExecuteWithOutput;
    statement->execute(&st, transaction.Get(), in.Get(), in_buffer.data(), output ? out.Get() : nullptr,
                       output ? out_buffer.data() : nullptr);
    return !Failed(st);
  }
  Firebird::IResultSet* cursor =
      statement->openCursor(&st, transaction.Get(), in.Get(), in_buffer.data(), out.Get(), 0);
  if (Failed(st)) return false;
  while (cursor->fetchNext(&st, out_buffer.data()) == Firebird::IStatus::RESULT_OK) {
  }
  const bool fetched = !Failed(st);
  // A close that succeeds releases the cursor too. After a failed fetch it is
  // closed all the same, without a word, so that the statement may run again.
  ObjectStatus quiet_status(api);
  Firebird::CheckStatusWrapper quiet(quiet_status.Status());
  cursor->close(fetched ? &st : &quiet);
  if (Failed(fetched ? st : quiet)) cursor->release();
  return !Failed(st);
}

}  // namespace koravel
