#pragma once
// The process heap: mimalloc in every build but the sanitizer one (whose
// sanitizers bring a heap of their own).

namespace base::heap {

// Hands the pages that the calling thread's heap holds empty back to the
// system now. mimalloc keeps emptied pages a while, so that a decode loop's
// temporaries reuse them instead of faulting fresh pages in at every step,
// and gives them back only on a later call into the heap: without this, an
// idle server would hold what a refused request decoded (its images) until
// its next request.
void returnFreePages();

}  // namespace base::heap
