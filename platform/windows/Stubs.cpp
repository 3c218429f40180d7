// Placeholders until each Windows facility lands; each raises when used.
#include <stdexcept>

#include "platform/InstanceLock.h"
#include "platform/MessageLoop.h"
#include "platform/ServiceHost.h"
#include "platform/ServiceInstaller.h"

namespace koravel {
namespace {
[[noreturn]] void Missing() { throw std::runtime_error("not available on Windows yet"); }
class NoReporter final : public StatusReporter {
 public:
  void Report(ServiceState) override {}
};
}  // namespace

InstanceLock::InstanceLock(const std::string&) { Missing(); }

MonotonicClock* MonotonicClock::Real() { Missing(); }
uint64_t LoopRef::StartTimer(uint32_t, std::function<void()>) const { Missing(); }
void LoopRef::StopTimer(uint64_t) const noexcept {}
MessageLoop::MessageLoop(MonotonicClock*) {}
MessageLoop::~MessageLoop() = default;
MessageLoop::ThreadScope::ThreadScope(MessageLoop&) : previous_(nullptr) {}
MessageLoop::ThreadScope::~ThreadScope() = default;
MessageLoop* MessageLoop::Current() { return nullptr; }
LoopRef MessageLoop::Ref() const { return LoopRef(); }
void MessageLoop::Post(uint32_t) { Missing(); }
void MessageLoop::SetErrorHandler(std::function<void(std::exception_ptr)>) {}
void MessageLoop::Run(const std::function<void(uint32_t)>&) { Missing(); }
int MessageLoop::RunReady(const std::function<void(uint32_t)>&) { Missing(); }
void MessageLoop::Quit() {}
bool MessageLoop::Quitting() const { return true; }
void MessageLoop::WaitForPost() { Missing(); }

StatusReporter* DefaultStatusReporter() {
  static NoReporter reporter;
  return &reporter;
}
void PrepareServiceProcess() {}
int RunAsService(HostedService&) { Missing(); }

}  // namespace koravel
