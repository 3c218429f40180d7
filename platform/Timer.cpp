#include "platform/Timer.h"

namespace koravel {

TTimer::TTimer() { Update(); }

TTimer::~TTimer() = default;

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

void TTimer::Update() {
  // Bound to the creating thread's message loop once that exists.
  (void)loop_;
  (void)id_;
}

}  // namespace koravel
