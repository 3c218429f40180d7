#include "worker/CommandBounds.h"

#include "worker/SectionSettings.h"

namespace koravel {

CommandBounds BoundsFor(const SectionSettings& s, std::optional<uint32_t> given) {
  if (given) return {*given, *given};
  if (s.timeout > 0) return {static_cast<uint32_t>(s.timeout), static_cast<uint32_t>(s.timeout)};
  return {kCommandBoundSeconds, 0};
}

std::string NoAnswerText(uint32_t seconds) {
  return "did not answer within " + std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

}  // namespace koravel
