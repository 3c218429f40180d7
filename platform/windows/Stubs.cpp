// Placeholders until each Windows facility lands; each raises when used.
#include <stdexcept>

#include "platform/ServiceHost.h"
#include "platform/ServiceInstaller.h"

namespace koravel {
namespace {
[[noreturn]] void Missing() { throw std::runtime_error("not available on Windows yet"); }
}  // namespace

int ServiceInstaller::Execute(const ServiceCommand&) { Missing(); }
std::string ServiceUsageText(const std::string& program) { return "Usage: " + program + "\n"; }

}  // namespace koravel
