#pragma once
// Closing the GPU runtime, the top of its units: the open batch and every
// committed buffer are finished, the memory report is printed when the
// expert timing totals are on, then every unit lets go of what it holds (the
// transient buffers, the read pool, the expert cache and its address tables,
// the tensors, the scratch sizes, the Q4 tables, the model views) before the
// pipelines and the device go, so no buffer outlives the device.

// Waits for pending work and releases the runtime; when it never started,
// only what a failed start-up left.
void keel_gpu_cleanup();
