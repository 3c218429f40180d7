#include "worker/Session.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "platform/Env.h"
#include "platform/Failure.h"
#include "platform/Process.h"
#include "worker/SectionLog.h"
#include "worker/SectionSettings.h"

namespace koravel {
namespace {

// The server cannot tell this machine from another of its host name and
// address, nor a container from another of one host: the process's name
// carries where its id counts, so that an ended copy's attachments are told
// from those of a copy elsewhere.
std::string ProcessName() {
  const std::string space = ProcessIdSpace();
  if (space.empty()) return "";
  std::string name = Env::Default()->ExecutablePath() + " [" + space + "]";
  return name.size() > 255 ? "" : name;
}

// The address part of MON$REMOTE_ADDRESS ("10.0.0.5/50123" gives "10.0.0.5").
std::string AddressWithoutPort(const std::string& address) {
  const std::size_t slash = address.rfind('/');
  return slash == std::string::npos ? address : address.substr(0, slash);
}

bool Same(const TIBField& x, const TIBField& y) { return !x.IsNull() && !y.IsNull() && x.AsText() == y.AsText(); }

constexpr char kAttachmentsSelect[] =
    "select a.MON$ATTACHMENT_ID as ID, a.MON$REMOTE_PID as PID, a.MON$REMOTE_PROCESS as PROCESS, "
    "a.MON$REMOTE_HOST as HOST, a.MON$REMOTE_ADDRESS as ADDRESS, a.MON$USER as USR from MON$ATTACHMENTS a "
    "where a.MON$SYSTEM_FLAG = 0 and (a.MON$ATTACHMENT_ID = current_connection";

constexpr char kHolderSelect[] =
    "select a.MON$ATTACHMENT_ID as ID, a.MON$USER as USR, a.MON$REMOTE_HOST as HOST, "
    "a.MON$REMOTE_ADDRESS as ADDRESS, a.MON$REMOTE_PROCESS as PROCESS, a.MON$REMOTE_PID as PID "
    "from MON$TRANSACTIONS t join MON$ATTACHMENTS a on a.MON$ATTACHMENT_ID = t.MON$ATTACHMENT_ID "
    "where t.MON$TRANSACTION_ID = ";

}  // namespace

struct Session::Attachment {
  int64_t id = 0;
  TIBField pid, process, host, address, user;
};

Session::Session(SectionLines& lines) : lines_(lines) {
  database_.SetLossNote([this] { return watchdog_ ? watchdog_->AbortNote() : std::string(); });
}

Session::Session(const SectionSettings& settings, SectionLines& lines) : Session(lines) { Configure(settings); }

void Session::Configure(const SectionSettings& settings) {
  timeout_ = settings.timeout > 0 ? static_cast<uint32_t>(settings.timeout) : 0;
  command_bound_.reset();
  process_name_ = ProcessName();
  database_.SetDatabaseName(settings.database);
  database_.SetOptions({settings.user, settings.password, CallLimit(), process_name_});
  look_.reset();
}

Session::~Session() {
  Disarm();
  // The watchdog goes before the connection, which may still fail as it closes.
  database_.SetLossNote({});
}

std::string Session::NoAnswerNote(uint32_t seconds) const {
  // A command says itself that the server did not answer, and within what.
  if (seconds == 0 || command_bound_) return "";
  return "No answer from the server within " + std::string(timeout_ > 0 ? "Timeout=" : "") +
         std::to_string(seconds) + " seconds";
}

void Session::Bound(uint32_t calls, uint32_t statement) {
  ConnectionOptions options = database_.Options();
  options.connect_timeout = calls;
  database_.SetOptions(options);
  timeout_ = statement;
  command_bound_ = calls;
}

bool Session::GaveUp() { return connect_gave_up_ || (watchdog_ && watchdog_->Aborted()); }

void Session::Connect() {
  if (database_.Connected()) return;
  // The connect has no connection to cancel yet: the client library bounds it.
  const uint32_t limit = CallLimit();
  ConnectionOptions options = database_.Options();
  options.connect_timeout = limit;
  database_.SetOptions(options);
  connect_gave_up_ = false;
  const auto began = std::chrono::steady_clock::now();
  try {
    database_.Open();
  } catch (const std::exception& e) {
    // The client library gives up on a silent server with "connection rejected
    // by remote interface", which reads as a refusal: say what happened.
    if (limit == 0 || std::chrono::steady_clock::now() - began < std::chrono::seconds(limit)) throw;
    connect_gave_up_ = true;
    // A command says itself what happened.
    if (command_bound_) throw;
    throw std::runtime_error(std::string(e.what()) + "\r\n" + NoAnswerNote(limit));
  }
  idle_pending_ = idle_bound_ > 0 && database_.ODSVersion() >= 13;
}

// Firebird 3.0 knows no idle timeout, and its parser not the statement: it is
// sent only where the database's structure tells a newer server.
void Session::StartTransaction() {
  // The start, and the statement after it, are calls like any other.
  Watch(false);
  transaction_.StartTransaction();
  if (!idle_pending_) return;
  idle_pending_ = false;
  try {
    equery_.SetSQL("SET SESSION IDLE TIMEOUT " + std::to_string(idle_bound_) + " SECOND");
    equery_.ExecSQL();
  } catch (...) {
    DropIfAborted();
    if (!Usable()) throw;
    // The run goes on as on 3.0, without the bound; said once per session.
    if (!idle_refused_) lines_.LoopFailure(FailureText(std::current_exception()));
    idle_refused_ = true;
  }
}

void Session::Begin() {
  if (!transaction_.Active()) StartTransaction();
}

void Session::Open(bool read_only) {
  Connect();
  // A read-only run holds no task's row: the idle bound is for those that may.
  if (read_only) idle_pending_ = false;
  TransactionOptions options = transaction_.Options();
  options.read_only = read_only;
  options.read_committed = !read_only;
  options.rec_version = !read_only;
  transaction_.SetOptions(options);
  StartTransaction();
}

bool Session::Undo() {
  if (!Usable()) return false;
  try {
    transaction_.RollbackRetaining();
    return true;
  } catch (...) {
    lines_.LoopFailure(FailureText(std::current_exception()));
    return false;
  }
}

void Session::Discard() {
  query_.Close();
  if (transaction_.Active()) transaction_.RollbackRetaining();
  database_.Close();
}

void Session::Close() {
  if (transaction_.Active()) transaction_.Commit();
  database_.Close();
}

void Session::Watch(bool statement, uint32_t task_bound) {
  if (!database_.Connected()) return;
  if (statement) {
    uint32_t seconds = timeout_;
    if (task_bound > 0 && (seconds == 0 || task_bound < seconds)) seconds = task_bound;
    Arm(seconds, true, true);
  } else {
    Arm(CallLimit(), false, false);
  }
}
void Session::WatchTaskCommit() {
  if (database_.Connected()) Arm(timeout_, false, true);
}

void Session::Arm(uint32_t seconds, bool statement, bool look) {
  if (!watchdog_) watchdog_ = std::make_unique<TIBWatchdog>();
  const uint64_t arm =
      watchdog_->Arm(database_.Api(), *database_.Handle(), seconds, statement, NoAnswerNote(seconds));
  if (look) {
    if (!look_) look_ = std::make_unique<LinkLook>(database_.DatabaseName(), database_.Options(), *watchdog_);
    look_->Start(database_.AttachmentId(), arm, look_timing_);
  } else if (look_) {
    look_->Stop();
  }
}

void Session::Disarm() {
  if (watchdog_) watchdog_->Disarm();
  if (look_) look_->Stop();
}

void Session::DropIfAborted() noexcept {
  if (watchdog_ && watchdog_->Aborted()) database_.ForceClose();
}

void Session::TakeUpAborted() noexcept {
  if (!watchdog_) return;
  if (watchdog_->Aborted()) {
    if (database_.AttachmentId() != 0) abandoned_.push_back(database_.AttachmentId());
    database_.ForceClose();
  }
  watchdog_->ClearAborted();
}

std::vector<std::string> Session::Statements() {
  return {std::string(kAttachmentsSelect) + ")", std::string(kHolderSelect) + "0"};
}

std::vector<Session::Attachment> Session::ReadAttachments() {
  std::string ids;
  for (int64_t id : abandoned_) {
    if (!ids.empty()) ids += ',';
    ids += std::to_string(id);
  }
  std::string sql = kAttachmentsSelect;
  if (!ids.empty()) sql += " or a.MON$ATTACHMENT_ID in (" + ids + ")";
  if (!swept_) {
    sql += " or a.MON$REMOTE_PROCESS = (select m.MON$REMOTE_PROCESS from MON$ATTACHMENTS m "
           "where m.MON$ATTACHMENT_ID = current_connection)";
  }
  sql += ")";
  std::vector<Attachment> found;
  query_.SetSQL(sql);
  for (query_.Open(); !query_.Eof(); query_.Next()) {
    found.push_back({query_.FieldByName("ID").AsInt64(), query_.FieldByName("PID"), query_.FieldByName("PROCESS"),
                     query_.FieldByName("HOST"), query_.FieldByName("ADDRESS"), query_.FieldByName("USR")});
  }
  query_.Close();
  return found;
}

// Another program's attachments, and those of another copy of this one that
// still runs (on this machine or on another), are never ended: only ids this
// session gave up on, and attachments whose program, host, address and user are
// this connection's own and whose process no longer runs here.
std::vector<const Session::Attachment*> Session::Abandoned(const std::vector<Attachment>& found) const {
  const Attachment* own = nullptr;
  for (const Attachment& a : found) {
    if (a.id == database_.AttachmentId()) own = &a;
  }
  std::vector<const Attachment*> to_end;
  if (own == nullptr) return to_end;
  // Another process's id is judged only where the server names this one by
  // the id the system gives it (under a compatibility layer such as Wine the
  // two count differently, and a running process would look ended), and by
  // the name that says where that id counts.
  const bool ids_comparable = !own->pid.IsNull() && own->pid.AsInt64() == CurrentProcessId() &&
                              !process_name_.empty() && !own->process.IsNull() &&
                              own->process.AsText() == process_name_;
  for (const Attachment& a : found) {
    if (a.id == own->id) continue;
    // Its id alone is not trusted: a server whose ids began again would give it to another.
    const bool given_up = std::find(abandoned_.begin(), abandoned_.end(), a.id) != abandoned_.end() &&
                          Same(a.process, own->process) && Same(a.user, own->user);
    const bool left_by_ended_copy =
        !swept_ && ids_comparable && Same(a.process, own->process) && Same(a.host, own->host) &&
        Same(a.user, own->user) && !a.address.IsNull() && !own->address.IsNull() &&
        AddressWithoutPort(a.address.AsText()) == AddressWithoutPort(own->address.AsText()) && !a.pid.IsNull() &&
        a.pid.AsInt64() != own->pid.AsInt64() && a.pid.AsInt64() > 0 && !ProcessRunning(a.pid.AsInt64());
    if (given_up || left_by_ended_copy) to_end.push_back(&a);
  }
  return to_end;
}

void Session::SweepAbandoned() {
  if (abandoned_.empty() && swept_) return;
  try {
    const std::vector<Attachment> found = ReadAttachments();
    const std::vector<const Attachment*> to_end = Abandoned(found);
    for (const Attachment* a : to_end) {
      equery_.SetSQL("delete from MON$ATTACHMENTS where MON$ATTACHMENT_ID=" + std::to_string(a->id));
      equery_.ExecSQL();
      lines_.Line("Ended attachment " + std::to_string(a->id) + " of process " +
                  (a->pid.IsNull() ? std::string("?") : std::to_string(a->pid.AsInt64())) +
                  ", which an abandoned connection had left on the server");
    }
    if (!to_end.empty()) transaction_.CommitRetaining();
    // Ids the server no longer shows are gone already.
    abandoned_.clear();
    swept_ = true;
  } catch (...) {
    DropIfAborted();
    if (!Usable()) throw;
    lines_.LoopFailure(FailureText(std::current_exception()));
  }
}

// The server names the holder of a row only by its transaction number; the
// monitoring tables tell whose it is, where this connection's user may see it.
std::string Session::RowHolder(const std::string& failure) {
  const std::string mark = "concurrent transaction number is ";
  const std::size_t at = failure.find(mark);
  if (at == std::string::npos) return "";
  const std::size_t from = at + mark.size();
  const std::size_t to = failure.find_first_not_of("0123456789", from);
  const std::string number = failure.substr(from, to == std::string::npos ? std::string::npos : to - from);
  if (number.empty() || number.size() > 18) return "";
  try {
    equery_.SetSQL(kHolderSelect + number);
    equery_.Open();
    std::string holder;
    if (!equery_.Eof()) {
      holder = "\r\nheld by attachment " + equery_.FieldByName("ID").AsText();
      for (const auto& [label, column] : {std::pair<const char*, const char*>{"user ", "USR"},
                                          {"host ", "HOST"}, {"address ", "ADDRESS"},
                                          {"process ", "PROCESS"}, {"pid ", "PID"}}) {
        const TIBField field = equery_.FieldByName(column);
        if (field.IsNull()) continue;
        std::string value = field.AsText();
        value.erase(value.find_last_not_of(' ') + 1);
        holder += std::string(", ") + label + value;
      }
    }
    equery_.Close();
    return holder;
  } catch (...) {
    DropIfAborted();
    return "";
  }
}

}  // namespace koravel
