// A periodic timer of the thread that creates it, in the manner of a message-loop
// timer: while enabled with a non-zero interval it fires OnTimer through that
// thread's MessageLoop, at most one event pending, never made up for periods
// missed while the thread was busy. Created, changed and destroyed on the loop's
// thread only. Without a loop on the creating thread it only keeps its settings.
#pragma once

#include <cstdint>
#include <functional>

namespace koravel {

class MessageLoop;

class TTimer {
 public:
  TTimer();
  ~TTimer();
  TTimer(const TTimer&) = delete;
  TTimer& operator=(const TTimer&) = delete;

  uint32_t Interval() const { return interval_; }
  // Milliseconds; a different value re-arms the timer from now, 0 stops it.
  void SetInterval(uint32_t ms);
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool enabled);

  // Called on the loop's thread for each delivered event; exceptions leaving it
  // go to the loop's error path.
  std::function<void()> OnTimer;

 private:
  void Update();

  uint32_t interval_ = 60000;
  bool enabled_ = true;
  MessageLoop* loop_ = nullptr;
  int id_ = 0;
};

}  // namespace koravel
