// A periodic timer of the loop current where it is created (LoopRef::Current:
// the thread's MessageLoop, or the LoopThread whose event or start runs there),
// in the manner of a message-loop timer: while enabled with a non-zero interval
// it fires OnTimer through that loop, at most one event pending, never made up
// for periods missed while the loop was busy. Created, changed and destroyed on
// the loop's thread only (MoveToCurrentLoop hands it to another loop), or
// destroyed anywhere once its loop is gone; a LoopThread's loop has no thread
// of its own, and its owner's thread counts as its thread while no event runs.
// Without a loop it only keeps its settings.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/MessageLoop.h"

namespace koravel {

class TTimer {
 public:
  // Binds to the calling thread's MessageLoop, if it has one, and starts with
  // interval 60000 ms, enabled.
  TTimer();
  // Stops the timer; no event of it is delivered afterwards. Never throws.
  ~TTimer();
  TTimer(const TTimer&) = delete;
  TTimer& operator=(const TTimer&) = delete;

  uint32_t Interval() const { return interval_; }
  // Milliseconds; a different value re-arms the timer from now, 0 stops it.
  // Raises "Not enough timers available" when the timer must start but its
  // loop is gone; it then stays stopped.
  void SetInterval(uint32_t ms);
  bool Enabled() const { return enabled_; }
  // A change stops the timer and, when enabled with a non-zero interval,
  // starts it anew from now. Raises as SetInterval.
  void SetEnabled(bool enabled);

  // Binds the timer to the calling thread's current loop from now on, stopping
  // it on the loop it ran on and starting it anew here when it is enabled.
  // Call on the new loop's thread. Raises as SetInterval.
  void MoveToCurrentLoop();

  // Called on the loop's thread for each delivered event; exceptions leaving it
  // go to the loop's error path.
  std::function<void()> OnTimer;

 private:
  void Update();
  void Fire();

  uint32_t interval_ = 60000;
  bool enabled_ = true;
  LoopRef loop_;
  uint64_t id_ = 0;
};

// A timer that fires OnTimer once, through the loop current where it is
// created, as a TTimer's event is delivered (after posted codes, held while
// the loop is held). Threads as for TTimer. Without a loop it only keeps what
// it was asked and never fires.
class TOneShotTimer {
 public:
  // Binds to the calling thread's MessageLoop, if it has one; nothing armed.
  TOneShotTimer();
  // Drops a pending event. Never throws.
  ~TOneShotTimer();
  TOneShotTimer(const TOneShotTimer&) = delete;
  TOneShotTimer& operator=(const TOneShotTimer&) = delete;

  // Arms the timer to fire once `delay_ms` from now (0: as soon as the loop is
  // free), replacing an event still pending. Raises "Not enough timers
  // available" when its loop is gone; it is then not armed.
  void Start(uint32_t delay_ms);
  // Drops a pending event.
  void Stop() noexcept;
  // Armed and not yet fired.
  bool Pending() const { return pending_; }
  // The delay of the last Start.
  uint32_t Delay() const { return delay_; }

  // Binds the timer to the calling thread's current loop from now on,
  // dropping a pending event. Call on the new loop's thread.
  void MoveToCurrentLoop();

  // Called on the loop's thread for the event; exceptions leaving it go to the
  // loop's error path.
  std::function<void()> OnTimer;

 private:
  void Fire();

  LoopRef loop_;
  uint64_t id_ = 0;
  bool pending_ = false;
  uint32_t delay_ = 0;
};

}  // namespace koravel
