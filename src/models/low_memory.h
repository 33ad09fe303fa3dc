#pragma once
// The low-memory decision of the media loaders: whether a pack's text encoder
// stays unloaded at model load (its generator loads it per request).
namespace low_memory {

// VANTOR_LOWMEM "1": on; "0": off; otherwise on when the machine's physical
// memory is known and at most 17 GiB. Taken anew at each call.
bool lowMemDefault();

}  // namespace low_memory
