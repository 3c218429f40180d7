#include "worker/LinkLook.h"

#include "database/IBQuery.h"

namespace koravel {
namespace {

// One row while the server has the attachment: how many of its statements
// run, and the page counts that grow while it works outside a statement (the
// deferred work of a commit, an index built for a task's DDL).
constexpr char kLookSelect[] =
    "select (select count(*) from MON$STATEMENTS s where s.MON$ATTACHMENT_ID = a.MON$ATTACHMENT_ID "
    "and s.MON$STATE = 1) as RUNNING, i.MON$PAGE_FETCHES as FETCHES, i.MON$PAGE_MARKS as MARKS "
    "from MON$ATTACHMENTS a left join MON$IO_STATS i on i.MON$STAT_ID = a.MON$STAT_ID "
    "where a.MON$ATTACHMENT_ID = ";

}  // namespace

LinkLook::LinkLook(std::string database, ConnectionOptions options, TIBWatchdog& watchdog)
    : database_(std::move(database)), options_(std::move(options)), watchdog_(watchdog),
      thread_([this] { Main(); }) {}

LinkLook::~LinkLook() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void LinkLook::Start(int64_t attachment, uint64_t arm, Timing timing) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    active_ = attachment != 0;
    attachment_ = attachment;
    arm_ = arm;
    timing_ = timing;
    next_ = std::chrono::steady_clock::now() + timing.every;
    previous_.reset();
    // Each task's statement starts a watch: the thread is woken only when it
    // would otherwise sleep past the first look.
    wake = active_ && next_ < waiting_until_;
  }
  if (wake) changed_.notify_all();
}

// The thread finds the watch ended when it wakes.
void LinkLook::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  active_ = false;
}

LinkLook::Counts LinkLook::Seen() {
  std::lock_guard<std::mutex> lock(mutex_);
  return counts_;
}

void LinkLook::Main() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!ending_) {
    if (!active_) {
      waiting_until_ = std::chrono::steady_clock::time_point::max();
      changed_.wait(lock);
      continue;
    }
    waiting_until_ = next_;
    if (changed_.wait_until(lock, waiting_until_) != std::cv_status::timeout) continue;
    if (!active_ || std::chrono::steady_clock::now() < next_) continue;
    const uint64_t arm = arm_;
    const int64_t attachment = attachment_;
    const std::chrono::seconds bound = timing_.bound;
    waiting_until_ = std::chrono::steady_clock::time_point::min();
    lock.unlock();
    const Finding found = LookAt(attachment, bound);
    lock.lock();
    // The call ended, or another began, while the server was asked.
    if (!active_ || arm != arm_) continue;
    next_ = std::chrono::steady_clock::now() + timing_.every;
    const std::optional<std::string> why = Judge(found);
    if (!why) continue;
    active_ = false;
    lock.unlock();
    watchdog_.GiveUp(arm, *why);
    lock.lock();
  }
}

LinkLook::Finding LinkLook::LookAt(int64_t attachment, std::chrono::seconds bound) {
  Finding found;
  try {
    ConnectionOptions options = options_;
    options.connect_timeout = static_cast<uint32_t>(bound.count());
    TIBDatabase db;
    db.SetDatabaseName(database_);
    db.SetOptions(options);
    TransactionOptions read;
    read.read_only = true;
    TIBTransaction transaction(db, read);
    TIBQuery query(db, transaction);
    db.Open();
    look_bound_.Arm(db.Api(), *db.Handle(), static_cast<unsigned>(bound.count()), false);
    transaction.StartTransaction();
    query.SetSQL(kLookSelect + std::to_string(attachment));
    query.Open();
    if (query.Eof()) {
      found.state = State::kGone;
    } else {
      found.state = query.FieldByName("RUNNING").AsInt64() > 0 ? State::kBusy : State::kIdle;
      found.fetches = query.FieldByName("FETCHES").AsInt64();
      found.marks = query.FieldByName("MARKS").AsInt64();
    }
    query.Close();
    transaction.Commit();
    db.Close();
  } catch (...) {
    found = Finding{};
  }
  look_bound_.Disarm();
  look_bound_.ClearAborted();
  return found;
}

// A statement that has just ended may show idle while its answer is still on
// the way: one look proves nothing, two in a row with no work between do.
std::optional<std::string> LinkLook::Judge(const Finding& found) {
  const std::optional<Finding> previous = previous_;
  previous_.reset();
  if (found.state == State::kBusy) ++counts_.busy;
  if (found.state == State::kNoAnswer) ++counts_.unanswered;
  if (found.state == State::kBusy || found.state == State::kNoAnswer) return std::nullopt;
  previous_ = found;
  if (!previous || previous->state != found.state) return std::nullopt;
  const std::string id = std::to_string(attachment_);
  if (found.state == State::kGone)
    return "The server has no attachment " + id + " while this connection waits for its answer: the connection is given up";
  if (previous->fetches != found.fetches || previous->marks != found.marks) return std::nullopt;
  return "The server shows attachment " + id + " idle while this connection waits for its answer: the connection is given up";
}

}  // namespace koravel
