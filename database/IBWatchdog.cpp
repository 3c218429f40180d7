#include "database/IBWatchdog.h"

#include <algorithm>

namespace koravel {

TIBWatchdog::TIBWatchdog() : thread_([this] { Main(); }) {}

TIBWatchdog::~TIBWatchdog() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

uint64_t TIBWatchdog::Arm(const FbClientApi& api, isc_db_handle handle, unsigned seconds, bool statement,
                          const std::string& note) {
  uint64_t arm = 0;
  bool wake = false;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !cancelling_; });
    armed_ = handle != 0;
    limited_ = seconds > 0;
    api_ = &api;
    handle_ = handle;
    statement_ = statement;
    limit_ = std::chrono::seconds(seconds);
    deadline_ = std::chrono::steady_clock::now() + limit_;
    note_ = note;
    arm = ++arm_;
    // A thread that wakes before the new deadline sees it then: calls come
    // many to a tick, and each need not cost the thread a wake.
    wake = armed_ && limited_ && deadline_ < waiting_until_;
  }
  if (wake) changed_.notify_all();
  return arm;
}

// The thread finds the watch ended when it wakes.
void TIBWatchdog::Disarm() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return !cancelling_; });
  armed_ = false;
}

bool TIBWatchdog::GiveUp(uint64_t arm, const std::string& note) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return !cancelling_; });
  if (!armed_ || arm != arm_) return false;
  armed_ = false;
  aborted_ = true;
  abort_note_ = note;
  Cancel(lock, fb_cancel_abort);
  return true;
}

void TIBWatchdog::ClearAborted() {
  std::lock_guard<std::mutex> lock(mutex_);
  aborted_ = false;
  abort_note_.clear();
}

bool TIBWatchdog::Aborted() {
  std::lock_guard<std::mutex> lock(mutex_);
  return aborted_;
}

std::string TIBWatchdog::AbortNote() {
  std::lock_guard<std::mutex> lock(mutex_);
  return aborted_ ? abort_note_ : std::string();
}

void TIBWatchdog::Cancel(std::unique_lock<std::mutex>& lock, int option) {
  isc_db_handle handle = handle_;
  const FbClientApi* api = api_;
  cancelling_ = true;
  lock.unlock();
  ISC_STATUS_ARRAY status;
  api->fb_cancel_operation(status, &handle, static_cast<unsigned short>(option));
  lock.lock();
  cancelling_ = false;
  changed_.notify_all();
}

void TIBWatchdog::Main() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!ending_) {
    if (!armed_ || !limited_) {
      waiting_until_ = std::chrono::steady_clock::time_point::max();
      changed_.wait(lock);
      continue;
    }
    waiting_until_ = deadline_;
    if (changed_.wait_until(lock, waiting_until_) != std::cv_status::timeout) continue;
    if (!armed_ || !limited_ || std::chrono::steady_clock::now() < deadline_) continue;
    // The call is still running: cancel it, from this thread.
    const int option = statement_ ? fb_cancel_raise : fb_cancel_abort;
    if (statement_) {
      statement_ = false;
      deadline_ += std::min(limit_, std::chrono::seconds(kCancelGrace));
    } else {
      armed_ = false;
      aborted_ = true;
      abort_note_ = note_;
    }
    Cancel(lock, option);
  }
}

}  // namespace koravel
