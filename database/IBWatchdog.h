// A time limit on the client calls of one connection: a thread of its own
// cancels the running call when the limit passes, through the client library's
// fb_cancel_operation, which is made to be called from another thread. Arm,
// Disarm, Aborted and AbortNote belong to the connection's thread; GiveUp may
// be called from any other thread.
#pragma once

#include <ibase.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "database/IBClient.h"

namespace koravel {

class TIBWatchdog {
 public:
  // How long a cancelled statement may take to return before its server is
  // taken as gone: a server that answers returns at once.
  static constexpr std::chrono::seconds kCancelGrace{5};

  TIBWatchdog();
  // Ends and joins the thread; never throws.
  ~TIBWatchdog();
  TIBWatchdog(const TIBWatchdog&) = delete;
  TIBWatchdog& operator=(const TIBWatchdog&) = delete;

  // Watches the calls that follow, `seconds` from now (0: without a limit,
  // though GiveUp may still end them): with `statement`, the running
  // statement is cancelled (it fails with the server's "operation was
  // cancelled") and, if its call has still not returned kCancelGrace (or
  // `seconds`, when shorter) after that, the connection is aborted; otherwise
  // the connection is aborted at once, which makes the waiting call fail on
  // the client side. So no call outlives the limit by more than the grace.
  // `note` says why, should the limit abort the connection (see AbortNote).
  // Returns the number of this arming, for GiveUp.
  uint64_t Arm(const FbClientApi& api, isc_db_handle handle, unsigned seconds, bool statement,
               const std::string& note = "");
  void Disarm();
  // Aborts the connection, as the limit would, when the arming numbered `arm`
  // still watches (its calls have not ended); `note` says why. True when it did.
  bool GiveUp(uint64_t arm, const std::string& note);
  // True when the connection was aborted since the last ClearAborted: it is gone.
  bool Aborted();
  // Why it was aborted; empty when it was not.
  std::string AbortNote();
  void ClearAborted();

 private:
  void Main();
  // Cancels the watched call with `option`, the mutex released meanwhile.
  void Cancel(std::unique_lock<std::mutex>& lock, int option);

  std::mutex mutex_;
  std::condition_variable changed_;
  bool ending_ = false;
  bool armed_ = false;
  bool limited_ = false;
  bool statement_ = false;
  bool aborted_ = false;
  // While a cancel is on its way; Arm and Disarm wait for it, so that it never
  // reaches a call made after the one it was meant for.
  bool cancelling_ = false;
  uint64_t arm_ = 0;
  const FbClientApi* api_ = nullptr;
  isc_db_handle handle_ = 0;
  std::chrono::seconds limit_{0};
  std::chrono::steady_clock::time_point deadline_;
  // Until when the thread sleeps: the time point's maximum while it waits for an arming.
  std::chrono::steady_clock::time_point waiting_until_ = std::chrono::steady_clock::time_point::max();
  std::string note_;
  std::string abort_note_;
  std::thread thread_;
};

}  // namespace koravel
