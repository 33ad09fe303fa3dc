#include "base/heap.h"

#ifdef VANTOR_MIMALLOC
#include <mimalloc.h>
#endif

namespace base::heap {

void returnEmptiedPagesAtOnce() {
#ifdef VANTOR_MIMALLOC
    mi_option_set(mi_option_decommit_delay, 0);
#endif
}

}  // namespace base::heap
