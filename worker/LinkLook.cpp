#include "worker/LinkLook.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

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

using TimePoint = std::chrono::steady_clock::time_point;

}  // namespace

// The thread that makes every LinkLook's looks, the earliest due first. A
// look of one session may so wait for another's, at most its bound: looks
// are rare and short, and a thread each would cost every section that runs
// tasks two threads for as long as it lives.
class LinkLook::Looker {
 public:
  // The program's looker: made by the first LinkLook, ended with the last.
  static std::shared_ptr<Looker> Shared() {
    static std::mutex made;
    static std::weak_ptr<Looker> current;
    std::lock_guard<std::mutex> lock(made);
    std::shared_ptr<Looker> looker = current.lock();
    if (!looker) {
      looker = std::make_shared<Looker>();
      current = looker;
    }
    return looker;
  }

  Looker() : thread_([this] { Main(); }) {}
  ~Looker() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ending_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  Looker(const Looker&) = delete;
  Looker& operator=(const Looker&) = delete;

  void Add(LinkLook* look) {
    std::lock_guard<std::mutex> lock(mutex_);
    looks_.push_back(look);
  }
  // Waits for a look of `look` under way.
  void Remove(LinkLook* look) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [look] { return !look->looking_; });
    std::erase(looks_, look);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  // Until when the thread sleeps: the maximum while no look is due, the
  // minimum while it looks (it sees a Start when the look is over).
  TimePoint waiting_until_ = TimePoint::max();

 private:
  void Main();
  // One look, on a connection of its own; never raises.
  Finding LookAt(const LinkLook& look, int64_t attachment, std::chrono::seconds bound);

  std::vector<LinkLook*> looks_;
  bool ending_ = false;
  // Bounds the looks' own calls.
  TIBWatchdog bound_;
  std::thread thread_;
};

void LinkLook::Looker::Main() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!ending_) {
    LinkLook* due = nullptr;
    for (LinkLook* look : looks_) {
      if (look->active_ && (due == nullptr || look->next_ < due->next_)) due = look;
    }
    if (due == nullptr) {
      waiting_until_ = TimePoint::max();
      changed_.wait(lock);
      continue;
    }
    if (std::chrono::steady_clock::now() < due->next_) {
      waiting_until_ = due->next_;
      changed_.wait_until(lock, waiting_until_);
      continue;
    }
    const uint64_t arm = due->arm_;
    const int64_t attachment = due->attachment_;
    const std::chrono::seconds bound = due->timing_.bound;
    due->looking_ = true;
    waiting_until_ = TimePoint::min();
    lock.unlock();
    const Finding found = LookAt(*due, attachment, bound);
    lock.lock();
    due->looking_ = false;
    changed_.notify_all();
    // The call ended, or another began, while the server was asked.
    if (!due->active_ || arm != due->arm_) continue;
    due->next_ = std::chrono::steady_clock::now() + due->timing_.every;
    const std::optional<std::string> why = due->Judge(found);
    if (!why) continue;
    due->active_ = false;
    // Under the mutex: the LinkLook, and with it the watchdog, cannot go meanwhile.
    due->watchdog_.GiveUp(arm, *why);
  }
}

LinkLook::Finding LinkLook::Looker::LookAt(const LinkLook& look, int64_t attachment, std::chrono::seconds bound) {
  Finding found;
  try {
    ConnectionOptions options = look.options_;
    options.connect_timeout = static_cast<uint32_t>(bound.count());
    TIBDatabase db;
    db.SetDatabaseName(look.database_);
    db.SetOptions(options);
    TransactionOptions read;
    read.read_only = true;
    TIBTransaction transaction(db, read);
    TIBQuery query(db, transaction);
    db.Open();
    bound_.Arm(db.Api(), *db.Handle(), static_cast<unsigned>(bound.count()), false);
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
  bound_.Disarm();
  bound_.ClearAborted();
  return found;
}

LinkLook::LinkLook(std::string database, ConnectionOptions options, TIBWatchdog& watchdog)
    : database_(std::move(database)), options_(std::move(options)), watchdog_(watchdog),
      looker_(Looker::Shared()) {
  looker_->Add(this);
}

LinkLook::~LinkLook() { looker_->Remove(this); }

void LinkLook::Start(int64_t attachment, uint64_t arm, Timing timing) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(looker_->mutex_);
    active_ = attachment != 0;
    attachment_ = attachment;
    arm_ = arm;
    timing_ = timing;
    next_ = std::chrono::steady_clock::now() + timing.every;
    previous_.reset();
    // Each task's statement starts a watch: the thread is woken only when it
    // would otherwise sleep past this one's first look.
    wake = active_ && next_ < looker_->waiting_until_;
  }
  if (wake) looker_->changed_.notify_all();
}

// The thread finds the watch ended when it wakes.
void LinkLook::Stop() {
  std::lock_guard<std::mutex> lock(looker_->mutex_);
  active_ = false;
}

LinkLook::Counts LinkLook::Seen() {
  std::lock_guard<std::mutex> lock(looker_->mutex_);
  return counts_;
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
