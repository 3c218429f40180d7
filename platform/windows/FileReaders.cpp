#include "platform/FileReaders.h"

namespace koravel {

std::string OtherReaders(const std::string& /*path*/) { return {}; }

}  // namespace koravel
