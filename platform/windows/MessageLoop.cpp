// The message loop over the bound thread's own Win32 message queue: control
// codes are thread messages 1025 (PostThreadMessageA), timers are thread
// timers (SetTimer with no window), whose WM_TIMER the system generates only
// when no other message waits, at most one per timer and never made up for
// periods missed; a one-shot is a thread timer killed at its first event.
// Pause suspends the thread itself (SuspendThread); Post wakes
// it (ResumeThread).
#include "platform/MessageLoop.h"

#include <windows.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

#include "platform/windows/SystemMessage.h"

namespace koravel {
namespace {

// A control code; the first parameter is the code.
constexpr UINT kControlMessage = WM_USER + 1;
// Asks the loop's thread to kill a timer stopped on another thread (only the
// thread that set a thread timer can kill it); the first parameter is its id.
constexpr UINT kKillTimerMessage = WM_USER + 2;

}  // namespace

namespace detail {

struct LoopCore final : TimerHost {
  ~LoopCore() override {
    if (thread != nullptr) CloseHandle(thread);
  }

  uint64_t StartTimer(uint32_t interval_ms, std::function<void()> fire) override;
  uint64_t StartOneShot(uint32_t delay_ms, std::function<void()> fire) override;
  void StopTimer(uint64_t id) noexcept override;
  // Sets a thread timer of the bound thread. Lock held.
  uint64_t Set(uint32_t ms, std::function<void()> fire, bool once);

  std::mutex mutex;
  // The bound thread, 0 and null while no ThreadScope binds the loop.
  DWORD thread_id = 0;
  HANDLE thread = nullptr;
  // Codes posted while no thread was bound; posted to its queue when one is.
  std::vector<uint32_t> early;
  struct Timer {
    std::shared_ptr<const std::function<void()>> fire;
    bool once = false;
  };
  std::map<UINT_PTR, Timer> timers;
  std::function<void(std::exception_ptr)> on_error;
  std::atomic<bool> quit{false};
  // Set by the thread just before it suspends itself in WaitForPost; whoever
  // takes it back (exchange) decides who ends the wait. See WaitForPost.
  std::atomic<bool> sleeping{false};
};

}  // namespace detail

namespace {

using detail::LoopCore;

class RealClock final : public MonotonicClock {
 public:
  int64_t NowNanos() override {
    LARGE_INTEGER count;
    LARGE_INTEGER frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    const int64_t f = frequency.QuadPart;
    return count.QuadPart / f * 1000000000 + count.QuadPart % f * 1000000000 / f;
  }
};

void ReportTimerFailure(LoopCore& core, std::exception_ptr failure) noexcept {
  try {
    std::function<void(std::exception_ptr)> handler;
    {
      std::lock_guard<std::mutex> lock(core.mutex);
      handler = core.on_error;
    }
    if (handler) handler(failure);
  } catch (...) {
    // The error path itself failed; the timer still goes on.
  }
}

// Runs for each WM_TIMER that DispatchMessageA hands over. No exception may
// leave it: it is called through the system's own frames.
VOID CALLBACK TimerProc(HWND, UINT, UINT_PTR id, DWORD) noexcept {
  // The timer procedure gets nothing else to find its loop by.
  LoopCore* core = detail::CurrentCore();
  if (core == nullptr) return;
  try {
    // A copy, so that a handler that stops its own timer keeps running safely.
    std::shared_ptr<const std::function<void()>> fire;
    {
      std::lock_guard<std::mutex> lock(core->mutex);
      auto it = core->timers.find(id);
      // Stopped after the system had already taken its event: never delivered.
      if (it == core->timers.end()) return;
      fire = it->second.fire;
      if (it->second.once) {
        core->timers.erase(it);
        KillTimer(nullptr, id);
      }
    }
    (*fire)();
  } catch (...) {
    ReportTimerFailure(*core, std::current_exception());
  }
}

// Hands one retrieved message on. Returns true when it was a control code or
// a timer event. `fired`, when given, holds the timers already delivered in
// this round; a second event of one of them is dropped.
bool Deliver(const MSG& msg, const std::function<void(uint32_t)>& on_message, std::set<UINT_PTR>* fired) {
  if (msg.hwnd == nullptr && msg.message == kControlMessage) {
    on_message(static_cast<uint32_t>(msg.wParam));
    return true;
  }
  if (msg.hwnd == nullptr && msg.message == kKillTimerMessage) {
    KillTimer(nullptr, msg.wParam);
    return false;
  }
  const bool timer = msg.message == WM_TIMER;
  if (timer && fired != nullptr && !fired->insert(msg.wParam).second) return false;
  DispatchMessageA(&msg);
  return timer;
}

}  // namespace

MonotonicClock* MonotonicClock::Real() {
  static RealClock clock;
  return &clock;
}

uint64_t detail::LoopCore::Set(uint32_t ms, std::function<void()> fire, bool once) {
  if (thread_id == 0) throw std::runtime_error("Not enough timers available");
  if (thread_id != GetCurrentThreadId()) throw std::logic_error("message loop used off its thread");
  const UINT_PTR id = SetTimer(nullptr, 0, ms, TimerProc);
  if (id == 0) throw std::runtime_error("Not enough timers available");
  timers[id] = {std::make_shared<const std::function<void()>>(std::move(fire)), once};
  return id;
}

uint64_t detail::LoopCore::StartTimer(uint32_t interval_ms, std::function<void()> fire) {
  std::lock_guard<std::mutex> lock(mutex);
  // Intervals above USER_TIMER_MAXIMUM (about 24.8 days) are cut to it by the system.
  return Set(interval_ms, std::move(fire), false);
}

uint64_t detail::LoopCore::StartOneShot(uint32_t delay_ms, std::function<void()> fire) {
  std::lock_guard<std::mutex> lock(mutex);
  // The system makes a shorter delay, 0 included, its minimum of 10 ms.
  return Set(delay_ms, std::move(fire), true);
}

void detail::LoopCore::StopTimer(uint64_t id) noexcept {
  if (id == 0) return;
  try {
    std::lock_guard<std::mutex> lock(mutex);
    // Out of the table first: an event the system has already generated finds
    // nothing to run.
    if (timers.erase(static_cast<UINT_PTR>(id)) == 0) return;
    if (thread_id == GetCurrentThreadId()) {
      KillTimer(nullptr, static_cast<UINT_PTR>(id));
    } else if (thread_id != 0) {
      PostThreadMessageA(thread_id, kKillTimerMessage, static_cast<WPARAM>(id), 0);
    }
  } catch (...) {
    // The lock failed; the timer's events find no entry only if erased, so at
    // worst it keeps firing into nothing.
  }
}

LoopRef MessageLoop::Ref() const { return LoopRef(core_); }

// The clock schedules nothing here: the system's timers keep their own time.
MessageLoop::MessageLoop(MonotonicClock*) : core_(std::make_shared<LoopCore>()) {}

void MessageLoop::BindThread() {
  LoopCore& core = *core_;
  // The first call of a message function gives the thread its queue; until
  // then PostThreadMessageA to it fails.
  MSG msg;
  PeekMessageA(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  HANDLE self = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    throw std::runtime_error(SystemMessageText(GetLastError()));
  }
  std::lock_guard<std::mutex> lock(core.mutex);
  if (core.thread != nullptr) CloseHandle(core.thread);
  core.thread = self;
  core.thread_id = GetCurrentThreadId();
  for (uint32_t code : core.early) PostThreadMessageA(core.thread_id, kControlMessage, code, 0);
  core.early.clear();
}

void MessageLoop::UnbindThread() noexcept {
  LoopCore& core = *core_;
  try {
    std::lock_guard<std::mutex> lock(core.mutex);
    if (core.thread_id == GetCurrentThreadId()) {
      // Thread timers belong to the thread, not to the loop: they would go on
      // firing into whatever loop the thread runs next.
      for (const auto& [id, timer] : core.timers) KillTimer(nullptr, id);
      core.timers.clear();
      core.thread_id = 0;
      CloseHandle(core.thread);
      core.thread = nullptr;
    }
  } catch (...) {
    // The lock failed; the thread keeps its timers until it ends.
  }
}

void MessageLoop::Post(uint32_t code) {
  LoopCore& core = *core_;
  std::lock_guard<std::mutex> lock(core.mutex);
  if (core.thread_id == 0) {
    core.early.push_back(code);
    return;
  }
  if (!PostThreadMessageA(core.thread_id, kControlMessage, code, 0)) {
    throw std::runtime_error(SystemMessageText(GetLastError()));
  }
  // The thread marked itself asleep: it is suspended, or about to suspend
  // itself without having seen this code. Taking the mark makes waking it this
  // call's job. ResumeThread returns 0 while the thread has not yet suspended
  // itself (it is a few instructions away): retry until it has. Should its
  // count ever be above 1, resume until it runs.
  if (core.sleeping.exchange(false)) {
    for (;;) {
      const DWORD previous = ResumeThread(core.thread);
      if (previous == 1 || previous == static_cast<DWORD>(-1)) break;  // runs now, or is gone
      if (previous == 0) SwitchToThread();
    }
  }
}

void MessageLoop::SetErrorHandler(std::function<void(std::exception_ptr)> handler) {
  std::lock_guard<std::mutex> lock(core_->mutex);
  core_->on_error = std::move(handler);
}

std::function<void(std::exception_ptr)> MessageLoop::ErrorHandler() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->on_error;
}

void MessageLoop::Run(const std::function<void(uint32_t)>& on_message, bool drain) {
  RequireCurrent();
  MSG msg;
  while (!core_->quit) {
    const BOOL got = GetMessageA(&msg, nullptr, 0, 0);
    if (got == -1) throw std::runtime_error(SystemMessageText(GetLastError()));
    if (got == 0) {  // WM_QUIT: nobody here posts it, but it ends a loop all the same
      core_->quit = true;
      break;
    }
    Deliver(msg, on_message, nullptr);
  }
  if (drain) RunReady(on_message);
}

int MessageLoop::RunReady(const std::function<void(uint32_t)>& on_message) {
  RequireCurrent();
  std::set<UINT_PTR> fired;
  int delivered = 0;
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) continue;
    if (Deliver(msg, on_message, &fired)) ++delivered;
  }
  return delivered;
}

void MessageLoop::Quit() {
  core_->quit = true;
  // GetMessageA on the loop's thread waits for a message: give it one.
  std::lock_guard<std::mutex> lock(core_->mutex);
  if (core_->thread_id != 0 && core_->thread_id != GetCurrentThreadId()) {
    PostThreadMessageA(core_->thread_id, WM_NULL, 0, 0);
  }
}

bool MessageLoop::Quitting() const { return core_->quit; }

void MessageLoop::WaitForPost() {
  RequireCurrent();
  LoopCore& core = *core_;
  // No lost wake-up: the mark goes up before the queue is looked at, and Post
  // queues its code before it takes the mark. So a code the look misses was
  // queued after the mark went up, and its Post finds the mark and resumes the
  // thread; should the resume come before the suspension, it finds the thread
  // not yet suspended (ResumeThread returns 0) and retries until it is.
  //
  // A wake-up may be false: the Post of a code already handled (the pause
  // itself, whose poster may take the mark only after the thread has handled
  // the code and gone to sleep) resumes the thread all the same. So after each
  // wake-up the queue decides.
  for (;;) {
    core.sleeping = true;
    MSG msg;
    // A code waits and the mark is still ours: nobody is going to resume us.
    // If a Post took the mark, it resumes us, so suspend and let it.
    if (PeekMessageA(&msg, nullptr, kControlMessage, kControlMessage, PM_NOREMOVE) &&
        core.sleeping.exchange(false)) {
      return;
    }
    SuspendThread(GetCurrentThread());
  }
}

}  // namespace koravel
