/*
 * A single thread sleeps on changed_ until a call is armed, then until its deadline, and cancels
 * the call if Disarm has not come first. Arm and Disarm change the shared state under mutex_ and
 * wake the thread to read it again. The mutex is released while the cancel runs, and cancelling_
 * makes both of them wait until it returns.
 */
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

void TIBWatchdog::Arm(const FbClientApi& api, isc_db_handle handle, unsigned seconds, bool statement) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !cancelling_; });
    armed_ = seconds > 0 && handle != 0;
    api_ = &api;
    handle_ = handle;
    statement_ = statement;
    limit_ = std::chrono::seconds(seconds);
    deadline_ = std::chrono::steady_clock::now() + limit_;
  }
  changed_.notify_all();
}

void TIBWatchdog::Disarm() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !cancelling_; });
    armed_ = false;
  }
  changed_.notify_all();
}

void TIBWatchdog::ClearAborted() {
  std::lock_guard<std::mutex> lock(mutex_);
  aborted_ = false;
}

bool TIBWatchdog::Aborted() {
  std::lock_guard<std::mutex> lock(mutex_);
  return aborted_;
}

void TIBWatchdog::Main() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!ending_) {
    if (!armed_) {
      changed_.wait(lock);
      continue;
    }
    if (changed_.wait_until(lock, deadline_) != std::cv_status::timeout) continue;
    // Arm or Disarm may have run between the timeout and the relocking, so the state is checked
    // again.
    if (!armed_ || std::chrono::steady_clock::now() < deadline_) continue;
    // The call is still running: cancel it, from this thread.
    isc_db_handle handle = handle_;
    const int option = statement_ ? fb_cancel_raise : fb_cancel_abort;
    if (statement_) {
      statement_ = false;
      // armed_ stays true, so the next timeout takes the abort branch: 5 s later for a limit of 30
      // s, 2 s later for one of 2 s.
      deadline_ += std::min(limit_, std::chrono::seconds(kCancelGrace));
    } else {
      armed_ = false;
      aborted_ = true;
    }
    const FbClientApi* api = api_;
    cancelling_ = true;
    lock.unlock();
    ISC_STATUS_ARRAY status;
    api->fb_cancel_operation(status, &handle, static_cast<unsigned short>(option));
    lock.lock();
    cancelling_ = false;
    changed_.notify_all();
  }
}

}  // namespace koravel
