/*
 * Keeps, per thread, a pointer to the current message loop. ThreadScope sets it and puts the
 * previous one back, Current and CurrentCore read it, and RequireCurrent turns use from another
 * thread into an exception.
 */
#include "platform/MessageLoop.h"

#include <stdexcept>

namespace koravel {
namespace {

thread_local MessageLoop* t_current = nullptr;

}  // namespace

MessageLoop::~MessageLoop() {
  // Keeps a scope on this thread that outlives its loop from calling UnbindThread on a destroyed
  // object.
  if (t_current == this) t_current = nullptr;
}

detail::LoopCore* detail::CurrentCore() { return t_current ? t_current->core_.get() : nullptr; }

MessageLoop::ThreadScope::ThreadScope(MessageLoop& loop) : previous_(t_current) {
  // If binding throws, t_current still names the previous loop.
  loop.BindThread();
  t_current = &loop;
}

MessageLoop::ThreadScope::~ThreadScope() {
  if (t_current != nullptr) t_current->UnbindThread();
  t_current = previous_;
}

MessageLoop* MessageLoop::Current() { return t_current; }

LoopRef MessageLoop::Ref() const {
  LoopRef ref;
  ref.core_ = core_;
  ref.bound_ = true;
  return ref;
}

void MessageLoop::RequireCurrent() const {
  if (t_current != this) throw std::logic_error("message loop used off its thread");
}

}  // namespace koravel
