#include "base/heap.h"

#ifdef VANTOR_MIMALLOC
#include <mimalloc.h>
#else
#include <malloc.h>
#endif

namespace base::heap {

void returnEmptiedPagesAtOnce() {
#ifdef VANTOR_MIMALLOC
    mi_option_set(mi_option_decommit_delay, 0);
#endif
}

void returnFreePages() {
#ifdef VANTOR_MIMALLOC
    mi_collect(true);
#else
    ::malloc_trim(0);
#endif
}

}  // namespace base::heap
