/*
 * Takes the GPU runtime down in one fixed order: pending commands, the optional report, the
 * holders of GPU memory, and the runtime itself last.
 */
#include "keel/gpu/keel_gpu_shutdown.h"

#include "base/switches.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_attention_masks.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_encode.h"
#include "keel/gpu/keel_gpu_memory_report.h"
#include "keel/gpu/keel_gpu_model_views.h"
#include "keel/gpu/keel_gpu_q4_tables.h"
#include "keel/gpu/keel_gpu_stream_load.h"
#include "keel/gpu/keel_gpu_stream_setters.h"
#include "keel/gpu/keel_gpu_stream_tables.h"
#include "keel/gpu/keel_gpu_stream_timing.h"
#include "keel/gpu/keel_gpu_tensor.h"

void keel_gpu_cleanup() {
    // With no device the unit teardowns below are skipped and only the runtime release runs.
    if (keel_gpu_device() == nullptr) return keel_gpu_release_runtime();
    // Finishes the open batch and every committed buffer, and drops the readback event.
    keel_gpu_commands_cleanup();
    // The report has to come before the releases, while there is still memory held to report. The
    // memory-report switch turns this copy of it off.
    if (keel_gpu_stream_expert_timing_summary_enabled() && !base::switches().keel_gpu_memory_report) {
        keel_gpu_print_memory_report("at cleanup");
    }
    keel_gpu_release_transient_buffers();
    keel_gpu_release_zero_prefix_prefill_mask_cache();
    keel_gpu_stream_expert_pread_pool_stop();
    keel_gpu_stream_expert_cache_clear_all();
    keel_gpu_stream_tables_teardown();
    keel_gpu_tensor_teardown();
    keel_gpu_scratch_sizes() = {};
    keel_gpu_named_scratch_teardown();
    keel_gpu_q4_tables_teardown();
    keel_gpu_model_views_teardown();
    keel_gpu_release_runtime();
}
