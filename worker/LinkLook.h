// The look at a connection's link while a task's statement runs: every so
// often the server is asked, on a second, short-lived connection with the
// same credentials, whether the connection's attachment is still there and at
// work. A link that died under a long statement is so found without a guess
// at how long the statement may take: the server shows the attachment idle
// (or has none) while the client still waits for its answer. One thread of
// the program makes the looks of every session, one at a time; it is there
// while some session has a LinkLook. Start, Stop and Seen belong to the
// thread of the session that owns the LinkLook.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "database/IBParse.h"
#include "database/IBWatchdog.h"

namespace koravel {

class LinkLook {
 public:
  // How often the server is asked while a call waits (the first time that
  // long after it began), and how long one look may wait for the connect and
  // as long for its answer: a look that gets none (a server too busy, a
  // network down both ways) tells nothing, and the call waits on.
  struct Timing {
    std::chrono::milliseconds every{std::chrono::seconds(30)};
    std::chrono::seconds bound{10};
  };

  // Looks at the database `database` attached with `options` (their connect
  // timeout replaced by the look's bound) and gives the watched connection up
  // through `watchdog`, which must outlive this. Starts the program's look
  // thread when no other LinkLook has.
  LinkLook(std::string database, ConnectionOptions options, TIBWatchdog& watchdog);
  // Waits for a look of this one under way (at most twice its bound), and
  // ends the thread when no other LinkLook is left; never throws.
  ~LinkLook();
  LinkLook(const LinkLook&) = delete;
  LinkLook& operator=(const LinkLook&) = delete;

  // Looks at attachment `attachment` as `timing` says while the calls that
  // the watchdog's arming `arm` watches go on, and gives the connection up
  // (TIBWatchdog::GiveUp) when two looks in a row find the attachment gone,
  // or find none of its statements running and its page counts unchanged
  // between them. Replaces what an earlier Start asked for; nothing for an
  // attachment id of 0.
  void Start(int64_t attachment, uint64_t arm, Timing timing);
  // No look from now until the next Start; the finding of a look under way is dropped.
  void Stop();

  // The looks since construction that found the attachment at work, and those that got no answer.
  struct Counts {
    uint64_t busy = 0;
    uint64_t unanswered = 0;
  };
  Counts Seen();

 private:
  class Looker;
  enum class State { kBusy, kIdle, kGone, kNoAnswer };
  struct Finding {
    State state = State::kNoAnswer;
    int64_t fetches = 0;
    int64_t marks = 0;
  };
  // What `found` says with the look before it: why to give the connection up, or nothing.
  std::optional<std::string> Judge(const Finding& found);

  const std::string database_;
  const ConnectionOptions options_;
  TIBWatchdog& watchdog_;
  std::shared_ptr<Looker> looker_;
  // The rest is guarded by the looker's mutex.
  bool active_ = false;
  // While the looker asks the server about this one.
  bool looking_ = false;
  int64_t attachment_ = 0;
  uint64_t arm_ = 0;
  Timing timing_;
  std::chrono::steady_clock::time_point next_;
  // The last look's finding while the same call waits, when it was not a busy one.
  std::optional<Finding> previous_;
  Counts counts_;
};

}  // namespace koravel
