#include "mx/compile.h"

namespace mx {

Closure compile(Closure fn, bool) { return fn; }

Closure checkpoint(Closure fn) { return fn; }

}  // namespace mx
