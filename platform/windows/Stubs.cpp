// Placeholders until each Windows facility lands; each raises when used.
#include <stdexcept>

#include "platform/AppendFile.h"
#include "platform/EventLog.h"
#include "platform/IniFile.h"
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
class NoEventLog final : public EventLog {
 public:
  void Error(const std::string&, const std::string&) noexcept override {}
};
}  // namespace

AppendFile::AppendFile(const std::string&) { Missing(); }
AppendFile::~AppendFile() = default;
void AppendFile::Write(std::string_view) { Missing(); }
void AppendFile::Close() { Missing(); }

InstanceLock::InstanceLock(const std::string&) { Missing(); }

EventLog* EventLog::Default() {
  static NoEventLog log;
  return &log;
}
std::string ExecutableFileName() { return "koravel.exe"; }
std::string SystemErrorText(int errnum) { return "error " + std::to_string(errnum); }

TIniFile::TIniFile(std::string path) : path_(std::move(path)) {}
void TIniFile::ReadSections(std::vector<std::string>&) const { Missing(); }
std::string TIniFile::ReadString(const std::string&, const std::string&, const std::string&) const { Missing(); }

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
int ServiceInstaller::Execute(const ServiceCommand&) { Missing(); }
std::string ServiceUsageText(const std::string& program) { return "Usage: " + program + "\n"; }

}  // namespace koravel
