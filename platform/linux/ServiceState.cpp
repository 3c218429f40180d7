#include "platform/ServiceState.h"

#include "platform/Env.h"
#include "platform/Process.h"
#include "platform/linux/InstanceLock.h"

namespace koravel {

ServiceRunState QueryServiceRunState() {
  const std::string folder = Env::Default()->ExecutableDirectory();
  const InstanceLock::Holder holder = InstanceLock::Find(folder);
  ServiceRunState state;
  state.running = holder.held;
  state.pid = holder.pid;
  if (holder.held) {
    state.since = ProcessStartTime(holder.pid);
  } else {
    state.why_not = "no process holds the instance lock of " + folder;
  }
  return state;
}

}  // namespace koravel
