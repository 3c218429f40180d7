// The lock that keeps a second scheduler from running out of the same folder,
// where it would read the same Koravel.ini and run every task twice. It is an
// exclusive flock on the folder itself: nothing is created there, a folder the
// service may only read can still be locked, and the lock goes with the process
// however it ends. Main thread, before the service runs. Windows needs none:
// the service control manager runs one process for the one service name, and
// a copy started any other way never gets past the dispatcher.
#pragma once

#include <cstdint>
#include <string>

#include "platform/linux/UniqueFd.h"

namespace koravel {

class InstanceLock {
 public:
  // Takes the lock on `folder` for the object's life. Raises std::runtime_error
  // naming the folder when another process holds it, or with the system's text
  // when the folder cannot be opened or locked.
  explicit InstanceLock(const std::string& folder);
  // Releases the lock; never throws.
  ~InstanceLock() = default;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Who holds the lock on `folder`, as another process can tell without
  // waiting: the kernel's list of locks (/proc/locks) names the holder's
  // process id (0 where that process is not visible here). Only where the
  // list shows no holder is the lock tried, shared and without waiting, and
  // let go at once: a service starting in that moment would be refused, as
  // beside any other instance. Raises std::runtime_error with the system's
  // text when the folder cannot be opened or tried.
  struct Holder {
    bool held = false;
    int64_t pid = 0;
  };
  static Holder Find(const std::string& folder);

 private:
  UniqueFd fd_;
};

}  // namespace koravel
