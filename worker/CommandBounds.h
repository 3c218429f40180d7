// How long the commands run beside the service (-check, -status, -run) wait
// for a section's server. A monitor that calls them must get an answer of
// theirs, so they are bounded by default, as monitoring plugins are, where
// the service's own calls follow Timeout alone. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace koravel {

struct SectionSettings;

// Seconds a command's call may wait when neither Timeout nor -timeout says.
inline constexpr uint32_t kCommandBoundSeconds = 10;

struct CommandBounds {
  // A connect, a read, and -run's claim, record and commit; 0 no limit.
  uint32_t calls = 0;
  // The statement of the task -run runs; 0 no limit.
  uint32_t statement = 0;
};

// The bounds of a command on section `s`: `given` (-timeout N) for both when
// given; else the section's Timeout for both when it sets one; else
// kCommandBoundSeconds for the calls and no limit for a task's statement,
// which may rightly run for hours and is run by an administrator, not a monitor.
CommandBounds BoundsFor(const SectionSettings& s, std::optional<uint32_t> given);

// What a command says of a section whose server did not answer within
// `seconds`: "did not answer within N seconds".
std::string NoAnswerText(uint32_t seconds);

}  // namespace koravel
