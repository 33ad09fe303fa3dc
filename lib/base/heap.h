#pragma once
// The process heap: mimalloc in every build but the sanitizer one (whose
// sanitizers bring a heap of their own).

namespace base::heap {

// Pages the heap has emptied go back to the system when they empty. By
// default mimalloc keeps them a while and gives them back only on a later
// call into the heap, so an idle server would hold the memory of its last
// request (the images a refused request decoded, say) until the next one.
void returnEmptiedPagesAtOnce();

}  // namespace base::heap
