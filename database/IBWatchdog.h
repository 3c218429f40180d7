// A time limit on the client calls of one connection: a thread of its own
// cancels the running call when the limit passes, through the client library's
// fb_cancel_operation, which is made to be called from another thread. Arm,
// Disarm and Aborted belong to the connection's thread.
#pragma once

#include <ibase.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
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

  // From now on, `seconds` later (0 disarms): with `statement`, the running
  // statement is cancelled (it fails with the server's "operation was
  // cancelled") and, if its call has still not returned kCancelGrace (or
  // `seconds`, when shorter) after that, the connection is aborted; otherwise
  // the connection is aborted at once, which makes the waiting call fail on
  // the client side. So no call outlives the limit by more than the grace.
  void Arm(const FbClientApi& api, isc_db_handle handle, unsigned seconds, bool statement);
  void Disarm();
  // True when the connection was aborted since the last ClearAborted: it is gone.
  bool Aborted();
  void ClearAborted();

 private:
  void Main();

  std::mutex mutex_;
  std::condition_variable changed_;
  bool ending_ = false;
  bool armed_ = false;
  bool statement_ = false;
  bool aborted_ = false;
  // While a cancel is on its way; Arm and Disarm wait for it, so that it never
  // reaches a call made after the one it was meant for.
  bool cancelling_ = false;
  const FbClientApi* api_ = nullptr;
  isc_db_handle handle_ = 0;
  std::chrono::seconds limit_{0};
  std::chrono::steady_clock::time_point deadline_;
  std::thread thread_;
};

}  // namespace koravel
