#include "platform/LoopThread.h"

#include <future>
#include <utility>

namespace koravel {
namespace {

constexpr uint32_t kPause = 1;
constexpr uint32_t kContinue = 2;
constexpr uint32_t kStop = 3;

}  // namespace

LoopThread::LoopThread(const std::function<void()>& start, std::function<void(std::exception_ptr)> on_failure) {
  loop_.SetErrorHandler(on_failure);
  std::promise<void> started;
  std::future<void> started_future = started.get_future();
  thread_ = std::thread([this, &start, &started, on_failure] {
    bool running = false;
    try {
      MessageLoop::ThreadScope scope(loop_);
      start();
      running = true;
      started.set_value();
      loop_.Run(
          [this](uint32_t code) {
            if (code == kPause) {
              // A later code ends the pause: continue, another pause, or stop.
              loop_.WaitForPost();
            } else if (code == kStop) {
              loop_.Quit();
            }
          },
          /*drain=*/false);
    } catch (...) {
      if (!running) {
        started.set_exception(std::current_exception());
      } else if (on_failure) {
        try {
          on_failure(std::current_exception());
        } catch (...) {
          // The error path itself failed; the thread ends all the same.
        }
      }
    }
  });
  try {
    started_future.get();
  } catch (...) {
    thread_.join();
    throw;
  }
}

LoopThread::~LoopThread() {
  Stop();
  Join();
}

void LoopThread::Pause() { loop_.Post(kPause); }

void LoopThread::Continue() { loop_.Post(kContinue); }

void LoopThread::Stop() noexcept {
  try {
    loop_.Post(kStop);
  } catch (...) {
    // The queue takes nothing more; the end mark still ends the loop.
    loop_.Quit();
  }
}

void LoopThread::Join() noexcept {
  if (thread_.joinable()) thread_.join();
}

}  // namespace koravel
