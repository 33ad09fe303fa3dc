#pragma once
// The GLM streamed routed FFN's timing totals for the process: the
// asynchronous and the synchronous expert-load roads each count their calls
// and sum the milliseconds of their parts. With KEEL_METAL_GLM_STREAMING_ASYNC_PROFILE
// on, the first call that adds a sample registers the report with atexit;
// at exit, unless both counts are 0, it prints
//   "keel: GLM streaming async profile async_calls=... total=... avg=...
//    signal_start=... flush_router=... shared=... flush_shared=... finish=...
//    routed=... post=..." and
//   "keel: GLM streaming sync profile calls=... total=... avg=...
//    early_load=... shared=... routed=... post=..."
// (milliseconds "%.3f ms"; each average the total over at least one call).
#include <cstdint>

struct keel_gpu_glm_stream_profile {
    std::uint64_t async_calls;
    double async_total, signal_start, flush_router, async_shared, flush_shared, finish, async_routed, async_post;
    std::uint64_t sync_calls;
    double sync_total, early_load, sync_shared, sync_routed, sync_post;
};

// Whether the totals are collected (the switch above).
bool keel_gpu_glm_stream_profile_enabled();
// The process's totals.
keel_gpu_glm_stream_profile& keel_gpu_glm_stream_profile_totals();
// Adds one synchronous call of the given parts (milliseconds) and registers
// the exit report once; nothing when the profile is off.
void keel_gpu_glm_stream_profile_note_sync(double early_load, double shared, double routed, double post);
// The same for one asynchronous call.
void keel_gpu_glm_stream_profile_note_async(double signal_start, double flush_router, double shared, double flush_shared, double finish,
                                            double routed, double post);
// The report (also what the exit handler prints).
void keel_gpu_glm_stream_profile_print();
