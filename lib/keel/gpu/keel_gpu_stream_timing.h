#pragma once
// Running totals of the expert-streaming path: counts and wall-clock
// milliseconds that each streaming step adds while timing summaries are on
// (KEEL_METAL_STREAMING_EXPERT_TIMING_SUMMARY or ..._PROFILE_SUMMARY present
// and KEEL_METAL_DISABLE_STREAMING_EXPERT_TIMING_SUMMARY absent in the switch
// record, which is read once for the life of the process). Sums do not
// saturate. The expert-cache reset zeroes the record.
#include <cstdint>

struct keel_gpu_stream_expert_timing {
    std::uint64_t selected_calls;
    double read, sync, copy, bind;
    std::uint64_t split_layers, resident_experts, missing_experts;
    double resident_submit, missing_bind, missing_load, missing_slot, missing_prune, missing_addr, missing_wait;
    std::uint64_t load_calls;
    double load_prepare, load_pread, load_modify, load_install;
    std::uint64_t prepare_batch_reuse_calls;
    double prepare_batch_reuse;
    std::uint64_t prepare_buffer_calls;
    double prepare_buffer;
    std::uint64_t prepare_task_experts;
    double prepare_task;
    std::uint64_t reuse_scan_calls, reuse_scan_entries;
    double reuse_scan, reuse_clear;
    std::uint64_t readahead_calls, readahead_bytes;
    double readahead;  // the loading thread's time to queue the advice
    std::uint64_t cache_all_resident, cache_all_missing, cache_mixed, cache_resident_experts, cache_missing_experts;
};

bool keel_gpu_stream_expert_timing_summary_enabled();
// The running totals (the streaming modules add to them inline).
keel_gpu_stream_expert_timing& keel_gpu_stream_timing();
// Milliseconds of the monotonic clock.
double keel_gpu_now_ms();

void keel_gpu_stream_expert_timing_note_selected(double sync, double copy, double bind);
void keel_gpu_stream_expert_timing_note_split(std::uint32_t resident_mask, std::uint32_t missing_mask, double submit, double bind);
void keel_gpu_stream_expert_timing_note_split_missing_detail(double load, double slot, double prune, double addr, double wait);
void keel_gpu_stream_expert_timing_note_cache_class(std::uint32_t resident_mask, std::uint32_t missing_mask);
void keel_gpu_stream_expert_timing_note_load_detail(double prepare, double read, double modify, double install);
void keel_gpu_stream_expert_timing_note_prepare_batch_reuse(double ms);
void keel_gpu_stream_expert_timing_note_prepare_task(double ms);
