#include "base/heap.h"

#ifdef VANTOR_MIMALLOC
#include <mutex>

#include <mimalloc.h>
#endif

namespace base::heap {

// A forced collection hands back only the pages whose delay has passed, so
// the delay is 0 while it runs. A thread that empties pages meanwhile hands
// them back at once as well, which costs it only a later page fault. One
// call at a time, so that no call puts back another's 0.
void returnFreePages() {
#ifdef VANTOR_MIMALLOC
    static std::mutex one_at_a_time;
    const std::lock_guard lock(one_at_a_time);
    const long delay = mi_option_get(mi_option_decommit_delay);
    mi_option_set(mi_option_decommit_delay, 0);
    mi_collect(true);
    mi_option_set(mi_option_decommit_delay, delay);
#endif
}

}  // namespace base::heap
