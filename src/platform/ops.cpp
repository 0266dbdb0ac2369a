// The process's table of platform calls, shared by both implementations:
// each gives DefaultOps(), tests replace entries of this table.
#include "platform/platform.h"

namespace blockwire::platform {

Ops& ops() {
  static Ops table = DefaultOps();
  return table;
}

}  // namespace blockwire::platform
