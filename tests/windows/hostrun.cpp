// hostrun: runs the service from the executable's folder the way the service
// main entry does, but without the service control manager (status reports go
// nowhere), so that the event-log records of its failures can be traced with
// WINEDEBUG=+eventlog, which a process the manager starts cannot show.
#include "platform/ServiceHost.h"
#include "service/main.h"

namespace {

class NoReports final : public koravel::StatusReporter {
 public:
  void Report(koravel::ServiceState) override {}
};

}  // namespace

int main() {
  koravel::TFirebirdVexoScheduler service;
  NoReports reports;
  koravel::ServiceHost host(service, &reports);
  return host.Run();
}
