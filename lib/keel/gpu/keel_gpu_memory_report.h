#pragma once
// The GPU runtime's memory report: live tensors and streamed experts, the
// model views, the expert cache with its timing totals and per-layer
// figures, residency and the device's capabilities. Each report's "delta"
// lines are relative to the previous report (or the last expert-cache
// reset) in the same process.
#include "keel/gpu/keel_gpu_stream_timing.h"

// Scratch bytes the operation encoders keep, by report group; zeroed at cleanup.
struct keel_gpu_scratch_bytes {
    std::uint64_t flash_mask, pad, tmp, blk, kv, compressor, router, indexer, moe, f16, raw_store;
};
keel_gpu_scratch_bytes& keel_gpu_scratch_sizes();

// Writes the report to standard error; `label` (may be null) follows "Metal memory".
void keel_gpu_print_memory_report(const char* label);
// One timing line for `record`; nothing when it has no call counted.
// A null name is "total".
void keel_gpu_stream_expert_timing_print(const char* name, const keel_gpu_stream_expert_timing& record);
// Zeroes what the delta lines compare with (the expert-cache reset does).
void keel_gpu_memory_report_reset_snapshots();
