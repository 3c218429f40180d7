// The section worker: one per configuration section. Created, ticked and freed
// on the service thread only.
#pragma once

namespace koravel {

class TSectionModule {};

}  // namespace koravel
