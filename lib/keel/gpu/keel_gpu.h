#pragma once
// The GPU runtime of the keel engine on Vulkan compute: one process-wide
// device, queue and kernel library, started lazily by keel_gpu_init, and
// the pipeline cache the operation encoders take their pipelines from.
#include <cstdint>
#include <span>
#include <string>

namespace gpu {
struct Device;
struct Layouts;
struct Pipeline;
struct Constant;
}  // namespace gpu

// Starts the device, compiles the kernel library and builds the required
// pipelines; 1 when ready (at once when already ready), 0 after the line
// that says why.
int keel_gpu_init();
// The device's recommended working set in bytes (the largest device-local
// heap's budget), starting the runtime first; 0 when it does not start.
std::uint64_t keel_gpu_recommended_working_set_size();
// Closes a "keel: <step>..." progress text with " failed" when standard
// error is a terminal; writes nothing otherwise.
void keel_gpu_progress_failed();
// The pipeline of a kernel by name, built once and cached; null after
// "keel: Metal <name> function not found" or "... pipeline failed: ...".
const gpu::Pipeline* keel_gpu_get_pipeline(const char* name);
// The matrix-vector variant of `name` for `nsg` simdgroups (constant 600),
// cached under "<name>_nsg=<nsg>".
const gpu::Pipeline* keel_gpu_get_mul_mv_pipeline(const char* name, int nsg);
// The started runtime's device and pipeline layouts (null / unusable before
// a successful keel_gpu_init); for the runtime's own modules.
gpu::Device* keel_gpu_device();
// The device's name; empty before start-up.
const char* keel_gpu_device_name();
const gpu::Layouts& keel_gpu_layouts();
// The extended matrix-vector variant: constants 600 = 2 and 601 = nxpsg,
// cached under "<name>_nsg=2_nxpsg=<nxpsg>".
const gpu::Pipeline* keel_gpu_get_mul_mv_ext_pipeline(const char* name, int nxpsg);
// The matrix-matrix variants: boolean constants 700 (and 701), cached under
// "<name>_bci=<bci>_bco=<bco>" and "<name>_bci=0".
const gpu::Pipeline* keel_gpu_get_mul_mm_pipeline(const char* name, bool bci, bool bco);
const gpu::Pipeline* keel_gpu_get_mul_mm_id_pipeline(const char* name);
// The pipeline of kernel `name` with specialisation constants, cached under `key`.
const gpu::Pipeline* keel_gpu_get_pipeline_with(const std::string& key, const char* name, std::span<const gpu::Constant> constants);
// `slot` itself, or the cache's pipeline for `name` when
// KEEL_METAL_DISABLE_HOT_PIPELINE_STATICS is present (read once).
const gpu::Pipeline* keel_gpu_hot_pipeline(const gpu::Pipeline* slot, const char* name);
// A start-up pipeline by kernel and variant (the product list's row): its
// slot, or with KEEL_METAL_DISABLE_HOT_PIPELINE_STATICS present (read once)
// the pipeline cache's entry of the same kernel and constants, cached under
// "<name>[ <variant>]". A kernel this start-up did not build (a test's
// shorter list) also comes from the cache; an optional kernel's empty slot
// is null.
const gpu::Pipeline* keel_gpu_static_pipeline(const char* name, const char* variant = "");
// Releases the pipelines, the pipeline cache (saved to its folder first), the
// layouts and the device; the runtime counts as not started. The last step of
// keel_gpu_cleanup (keel_gpu_shutdown.h), after every other unit has let go
// of its buffers.
void keel_gpu_release_runtime();
