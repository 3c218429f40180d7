/*
 * Tracks, per thread, which loop new timers belong to, and forwards timer calls to it. Scopes set
 * the two thread-local pointers and put the earlier values back on exit, so they must end in
 * reverse order of creation. LoopRef holds its host weakly and locks it for each call.
 */
#include "platform/MessageLoop.h"

#include <stdexcept>

namespace koravel {
namespace {

thread_local MessageLoop* t_current = nullptr;
// Points into the innermost CurrentHostScope, so it is valid only while that scope lives.
thread_local const std::weak_ptr<detail::TimerHost>* t_host = nullptr;

}  // namespace

MessageLoop::~MessageLoop() {
  if (t_current == this) t_current = nullptr;
}

detail::LoopCore* detail::CurrentCore() { return t_current ? t_current->core_.get() : nullptr; }

MessageLoop::ThreadScope::ThreadScope(MessageLoop& loop) : previous_(t_current) {
  // Binds first: if this throws, t_current still names the previous loop.
  loop.BindThread();
  t_current = &loop;
}

MessageLoop::ThreadScope::~ThreadScope() {
  // Null when the loop was destroyed on this thread inside its scope; there is then nothing to
  // unbind.
  if (t_current != nullptr) t_current->UnbindThread();
  t_current = previous_;
}

MessageLoop* MessageLoop::Current() { return t_current; }

detail::CurrentHostScope::CurrentHostScope(std::weak_ptr<TimerHost> host)
    : previous_(t_host), host_(std::move(host)) {
  t_host = &host_;
}

detail::CurrentHostScope::~CurrentHostScope() { t_host = previous_; }

LoopRef LoopRef::Current() {
  // A set host wins even when expired: the result is then Bound, but starting a timer throws.
  if (t_host != nullptr) return LoopRef(*t_host);
  return t_current != nullptr ? t_current->Ref() : LoopRef();
}

uint64_t LoopRef::StartTimer(uint32_t interval_ms, std::function<void()> fire) const {
  if (interval_ms == 0) throw std::invalid_argument("timer interval 0");
  // The shared pointer keeps the host alive until the call returns, even if its owner lets go
  // meanwhile.
  const std::shared_ptr<detail::TimerHost> host = host_.lock();
  if (!host) throw std::runtime_error("Not enough timers available");
  return host->StartTimer(interval_ms, std::move(fire));
}

uint64_t LoopRef::StartOneShot(uint32_t delay_ms, std::function<void()> fire) const {
  const std::shared_ptr<detail::TimerHost> host = host_.lock();
  if (!host) throw std::runtime_error("Not enough timers available");
  return host->StartOneShot(delay_ms, std::move(fire));
}

void LoopRef::StopTimer(uint64_t id) const noexcept {
  if (const std::shared_ptr<detail::TimerHost> host = host_.lock()) host->StopTimer(id);
}

void MessageLoop::RequireCurrent() const {
  if (t_current != this) throw std::logic_error("message loop used off its thread");
}

}  // namespace koravel
