/*
 * Arms periodic and one-shot events on a bound loop, holding the loop's id for each, or 0 when
 * none is armed, and stopping the old id before arming another.
 */
#include "platform/Timer.h"

namespace koravel {

TTimer::TTimer() : loop_(LoopRef::Current()) { Update(); }

TTimer::~TTimer() { loop_.StopTimer(id_); }

void TTimer::SetInterval(uint32_t ms) {
  if (ms == interval_) return;
  interval_ = ms;
  Update();
}

void TTimer::SetEnabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  Update();
}

void TTimer::MoveToCurrentLoop() {
  // The id belongs to the old loop, so it must be stopped before loop_ is replaced.
  loop_.StopTimer(id_);
  id_ = 0;
  loop_ = LoopRef::Current();
  Update();
}

void TTimer::Update() {
  loop_.StopTimer(id_);
  // Cleared first, so a StartTimer that throws leaves no stale id behind.
  id_ = 0;
  if (!loop_.Bound() || !enabled_ || interval_ == 0) return;
  id_ = loop_.StartTimer(interval_, [this] { Fire(); });
}

void TTimer::Fire() {
  // A copy, so that a handler that frees its own timer does not free itself.
  std::function<void()> handler = OnTimer;
  if (handler) handler();
}

TOneShotTimer::TOneShotTimer() : loop_(LoopRef::Current()) {}

TOneShotTimer::~TOneShotTimer() { Stop(); }

void TOneShotTimer::Start(uint32_t delay_ms) {
  Stop();
  delay_ = delay_ms;
  if (loop_.Bound()) id_ = loop_.StartOneShot(delay_ms, [this] { Fire(); });
  // Set last: if StartOneShot throws, Pending() stays false.
  pending_ = true;
}

void TOneShotTimer::Stop() noexcept {
  loop_.StopTimer(id_);
  id_ = 0;
  pending_ = false;
}

void TOneShotTimer::MoveToCurrentLoop() {
  Stop();
  loop_ = LoopRef::Current();
}

void TOneShotTimer::Fire() {
  // The loop has let go of it already.
  id_ = 0;
  // Reset before the handler runs, so a Start made inside it stays in force.
  pending_ = false;
  std::function<void()> handler = OnTimer;
  if (handler) handler();
}

}  // namespace koravel
