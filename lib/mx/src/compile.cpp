#include "mx/compile.h"

namespace mx {

Closure compile(Closure fn, bool) { return fn; }

}  // namespace mx
