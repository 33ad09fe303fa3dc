/*
 * Starts the GPU runtime on first need and hands out compute pipelines by name. A start opens the
 * device, joins the built-in prelude and the kernel source files into one text, compiles it to a
 * library, builds the start-up pipelines into slots and then fetches the hot ones through the
 * cache. Later lookups go through the cache, which builds a pipeline the first time its key is
 * asked for. Everything lives in one global runtime, which owns the device and all pipelines; a
 * start that fails after the device is open releases it all, so the next call begins from nothing.
 */
#include "keel/gpu/keel_gpu.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "base/switches.h"
#include "gpu/gpu_device.h"
#include "gpu/gpu_library.h"
#include "gpu/gpu_pipeline.h"
#include "keel/gpu/keel_gpu_switches.h"
#include "keel/gpu/keel_gpu_testing.h"
#include "keel/gpu/keel_kernel_sources.h"
#include "keel/keel_conventions.h"
#include "keel/keel_machine.h"

namespace {

// What the GPU layer begins keel's validation lines with, and the macro
// prefix of a kernel's section in the library text: "#ifdef KEEL_KERNEL_<name>".
constexpr const char* log_prefix = "keel: ";
constexpr const char* section_prefix = "KEEL_KERNEL_";

// The built-in text every kernel section is compiled after: the language
// set-up, the shared macros and records, the F32 -> F16 rounding and the
// page-warming kernel.
constexpr const char* prelude = R"glsl(#version 450
#extension GL_EXT_shader_explicit_arithmetic_types : require
#extension GL_EXT_shader_16bit_storage : require
#extension GL_EXT_shader_8bit_storage : require
#extension GL_EXT_control_flow_attributes : require
#ifdef KEEL_METAL_MATH_SAFE
#define KEEL_PRECISE precise
#else
#define KEEL_PRECISE
#endif
#define MAX(x, y) ((x) > (y) ? (x) : (y))
#define MIN(x, y) ((x) < (y) ? (x) : (y))
#define SWAP(x, y) { auto tmp = (x); (x) = (y); (y) = tmp; }
#ifndef QK_K
#define QK_K 256
#endif
#define QK8_0 32
#define N_SIMDWIDTH 32
#define N_R0_Q8_0 2
#define N_SG_Q8_0 4
#define FC_MUL_MV 600
#define FC_MUL_MM 700
#define FC_BIN 1300
#define FOR_UNROLL(x) [[unroll]] for (x)
#define M_PI_F 3.14159265358979323846f
#define KEEL_SORT_ORDER_ASC 0
#define KEEL_SORT_ORDER_DESC 1

layout(push_constant) uniform KeelPush { uint offset[32]; } keel_pc;

struct block_q8_0 { float16_t d; int8_t qs[QK8_0]; };
struct block_q8_K { float d; int8_t qs[QK_K]; int16_t bsums[QK_K / 16]; };

// IEEE binary32 bits to binary16 bits, rounding to nearest even; NaN stays NaN.
uint16_t keel_f32_to_f16_bits(uint f) {
    const uint sign = (f >> 16) & 0x8000u;
    const uint magnitude = f & 0x7fffffffu;
    if (magnitude > 0x7f800000u) return uint16_t(sign | 0x7e00u);
    if (magnitude >= 0x477ff000u) return uint16_t(sign | 0x7c00u);
    if (magnitude < 0x38800000u) {
        if (magnitude < 0x33000000u) return uint16_t(sign);
        const uint exponent = magnitude >> 23;
        const uint mantissa = (magnitude & 0x7fffffu) | 0x800000u;
        const uint shift = 126u - exponent;
        uint half_bits = mantissa >> shift;
        const uint rest = mantissa & ((1u << shift) - 1u);
        const uint halfway = 1u << (shift - 1u);
        if (rest > halfway || (rest == halfway && (half_bits & 1u) != 0u)) ++half_bits;
        return uint16_t(sign | half_bits);
    }
    uint half_bits = ((magnitude - 0x38000000u) >> 13);
    const uint rest = magnitude & 0x1fffu;
    if (rest > 0x1000u || (rest == 0x1000u && (half_bits & 1u) != 0u)) ++half_bits;
    return uint16_t(sign | half_bits);
}

// binary16 bits to binary32 bits, exactly: subnormals normalised, infinities
// and NaN payloads kept.
uint keel_f16_bits_to_f32(uint h) {
    const uint sign = (h & 0x8000u) << 16;
    const uint exponent = (h >> 10) & 0x1fu;
    uint mantissa = h & 0x3ffu;
    if (exponent == 0x1fu) return sign | 0x7f800000u | (mantissa << 13);
    if (exponent != 0u) return sign | ((exponent + 112u) << 23) | (mantissa << 13);
    if (mantissa == 0u) return sign;
    uint e = 113u;
    while ((mantissa & 0x400u) == 0u) {
        mantissa <<= 1;
        --e;
    }
    return sign | (e << 23) | ((mantissa & 0x3ffu) << 13);
}
float keel_f16_to_f32(uint h) { return uintBitsToFloat(keel_f16_bits_to_f32(h)); }
uint16_t keel_f32_to_f16(float f) { return keel_f32_to_f16_bits(floatBitsToUint(f)); }

// A threadgroup's index in a grid folded past 65,535 groups (the host's
// keel_gpu_fold_grid): x + X·y, or x + X·z when y is a real extent.
uint64_t keel_group_folded_y() { return uint64_t(gl_WorkGroupID.x) + uint64_t(gl_NumWorkGroups.x) * gl_WorkGroupID.y; }
uint64_t keel_group_folded_z() { return uint64_t(gl_WorkGroupID.x) + uint64_t(gl_NumWorkGroups.x) * gl_WorkGroupID.z; }

// SIMD-group reductions over lanes of 32 threads as a fixed xor butterfly
// (steps 16, 8, 4, 2, 1) through shared memory, so that every lane gets the
// same bits on every device. KEEL_SIMD_ROUTINES(n) declares them inside a
// kernel's section for a local size of n (a multiple of 32); every thread of
// the group must call them together.
#define KEEL_SIMD_ROUTINES(LANES) \
    shared float keel_simd_lanes[LANES]; \
    float keel_simd_sum(float v) { \
        const uint lane = gl_LocalInvocationIndex; \
        for (uint step = 16u; step > 0u; step >>= 1) { \
            keel_simd_lanes[lane] = v; \
            barrier(); \
            v = v + keel_simd_lanes[lane ^ step]; \
            barrier(); \
        } \
        return v; \
    } \
    float keel_simd_max(float v) { \
        const uint lane = gl_LocalInvocationIndex; \
        for (uint step = 16u; step > 0u; step >>= 1) { \
            keel_simd_lanes[lane] = v; \
            barrier(); \
            v = max(v, keel_simd_lanes[lane ^ step]); \
            barrier(); \
        } \
        return v; \
    } \
    float keel_simd_shuffle_xor(float v, uint mask) { \
        const uint lane = gl_LocalInvocationIndex; \
        keel_simd_lanes[lane] = v; \
        barrier(); \
        v = keel_simd_lanes[lane ^ mask]; \
        barrier(); \
        return v; \
    }

// A descending bitonic network over n_slots (a power of two within SLOTS)
// threadgroup slots: keel_sort_idx[s] holds an index into keel_sort_val, and
// an index at or past n_valid counts as below every real value. Equal values
// are never swapped, unless a section redefines KEEL_SORT_TIES_LOWER_INDEX
// to true: then of equal values the lower index sorts first.
// KEEL_BITONIC_ROUTINES(n) declares the slots and the network for up to n
// slots; thread t owns slot t, and every thread of the group must call it
// together once the slots are filled (after a barrier).
#define KEEL_SORT_TIES_LOWER_INDEX false
#define KEEL_BITONIC_ROUTINES(SLOTS) \
    shared int keel_sort_idx[SLOTS]; \
    shared float keel_sort_val[SLOTS]; \
    bool keel_sort_below(int a, int b, uint n_valid) { \
        if (uint(a) >= n_valid) return uint(b) < n_valid; \
        if (uint(b) >= n_valid) return false; \
        if (KEEL_SORT_TIES_LOWER_INDEX && keel_sort_val[a] == keel_sort_val[b]) return a > b; \
        return keel_sort_val[a] < keel_sort_val[b]; \
    } \
    void keel_bitonic_sort_desc(uint t, uint n_slots, uint n_valid) { \
        for (uint k = 2u; k <= n_slots; k <<= 1) { \
            for (uint j = k >> 1; j > 0u; j >>= 1) { \
                const uint other = t ^ j; \
                if (t < n_slots && other > t) { \
                    const int a = keel_sort_idx[t], b = keel_sort_idx[other]; \
                    const bool swap_pair = (t & k) == 0u ? keel_sort_below(a, b, n_valid) : keel_sort_below(b, a, n_valid); \
                    if (swap_pair) { \
                        keel_sort_idx[t] = b; \
                        keel_sort_idx[other] = a; \
                    } \
                } \
                barrier(); \
            } \
        } \
    }

#ifdef KEEL_KERNEL_kernel_touch_u8_stride
layout(local_size_x = 256) in;
layout(std430, binding = 0) readonly buffer Src { uint8_t src[]; };
layout(std430, binding = 1) buffer Dst { uint8_t dst[]; };
layout(std430, binding = 2) readonly buffer Stride { uint64_t stride; };
layout(std430, binding = 3) readonly buffer Count { uint64_t count; };
layout(std430, binding = 4) readonly buffer DstOffset { uint64_t dst_offset; };
void main() {
    const uint64_t gid = gl_GlobalInvocationID.x;
    const uint64_t off = gid * stride;
    if (off >= count) return;
    dst[uint(keel_pc.offset[1] + dst_offset + gid)] = src[uint(keel_pc.offset[0] + off)];
}
#endif
)glsl";

// All that a start creates and a release destroys. The two maps own separate pipelines: slots
// holds those built at start-up, null where an optional one failed, and pipeline_cache those built
// on request, so one pipeline must never be put in both or it would be destroyed twice.
struct Runtime {
    bool initialized = false;
    gpu::Device* device = nullptr;
    gpu::Layouts layouts;
    VkPipelineCache vk_cache = VK_NULL_HANDLE;
    std::string cache_folder;
    gpu::Library library;
    std::map<std::string, gpu::Pipeline*> pipeline_cache;
    std::map<std::string, gpu::Pipeline*> slots;  // start-up pipelines by "<name>[ <variant>]"
    char device_name[128] = {};
};

// The test lists below are kept outside this object on purpose of lifetime: a release resets the
// runtime but leaves them in force for the next start.
Runtime runtime;

// Start-up's kernels when the test header has replaced the product's lists.
std::optional<std::vector<keel_gpu_required_kernel>> test_startup_kernels;

const std::vector<keel_gpu_required_kernel>& startup_kernels() {
    return test_startup_kernels ? *test_startup_kernels : keel_gpu_startup_kernels;
}

// Empty while a test list is in force, so fetch_hot asks for nothing and succeeds even if the
// library has none of the product's hot kernels.
std::span<const keel_gpu_hot_kernel> hot_kernels() {
    if (test_startup_kernels) return {};
    return keel_gpu_hot_kernels;
}

void release_runtime() {
    gpu::Device* d = runtime.device;
    // No device means nothing was started or it was already released, so a second release does
    // nothing.
    if (d == nullptr) return;
    for (auto& [key, pipeline] : runtime.pipeline_cache) gpu::destroy_pipeline(*d, pipeline);
    for (auto& [key, pipeline] : runtime.slots) gpu::destroy_pipeline(*d, pipeline);
    if (runtime.vk_cache != VK_NULL_HANDLE) {
        // Saved before it is destroyed, to the same file the next start loads it from, so
        // pipelines compiled in this run can be reused by a later one.
        if (!runtime.cache_folder.empty()) gpu::save_pipeline_cache(*d, runtime.vk_cache, runtime.cache_folder + "/pipelines.cache");
        vkDestroyPipelineCache(d->device, runtime.vk_cache, nullptr);
    }
    gpu::destroy_layouts(*d, runtime.layouts);
    // The device goes last, since every call above still needs it. The assignment after it empties
    // both maps and clears initialized, which is what lets keel_gpu_init start again.
    gpu::close_device(d);
    runtime = Runtime{};
}

// The failure exit of keel_gpu_init for every step after the device is open; its 0 is the value
// init returns.
int fail_start() {
    release_runtime();
    return 0;
}

// Appends the kernel sources to `text` in table order, each from its
// variable's file, else "metal/<file>", else "./metal/<file>". Returns the
// folder of the first file read (where the compiled kernels are kept).
// The text names each file without its folder: the compiled kernels are
// found by the text, so sources staged afresh elsewhere still find them.
bool append_sources(std::string& text, std::string& first_folder) {
    for (const keel_kernel_source& source : keel_kernel_sources) {
        const std::string fallback = std::string("metal/") + source.file_name;
        // A variable set to an empty string counts as unset. One that names a file that doesn't
        // exist is not an error either: the search goes on to the two default places.
        const char* set = std::getenv(source.variable);
        std::vector<std::string> candidates;
        if (set != nullptr && *set != '\0') candidates.emplace_back(set);
        candidates.push_back(fallback);
        candidates.push_back("./" + fallback);
        // Points into candidates, so that vector must not change between here and the last use of
        // found.
        const std::string* found = nullptr;
        for (const std::string& candidate : candidates) {
            struct stat st;
            if (::stat(candidate.c_str(), &st) == 0) {
                found = &candidate;
                break;
            }
        }
        if (found == nullptr) {
            std::fprintf(stderr, "keel: Metal source %s not found (set %s to override)\n", fallback.c_str(), source.variable);
            return false;
        }
        std::ifstream in(*found, std::ios::binary);
        std::ostringstream body;
        body << in.rdbuf();
        if (!in) {
            std::fprintf(stderr, "keel: failed to read Metal source %s: %s\n", found->c_str(), "read failed");
            return false;
        }
        // Only the first source sets the folder. It is made absolute, so the cache path built from
        // it keeps its meaning if the working directory changes later, such as before the release
        // that saves the pipeline cache.
        if (first_folder.empty()) first_folder = std::filesystem::absolute(*found).parent_path().string();
        // The newline after the body keeps a file without a final line break from running into the
        // next file's heading.
        text += "\n// appended " + std::string(source.file_name) + "\n" + body.str() + "\n";
    }
    return true;
}

// The compile macros and their report line.
gpu::Macros compile_macros() {
    const base::Switches& s = base::switches();
    // Two kinds of test are used on the switch value. They differ only for a negative result: ">
    // 0" takes it as off, while "!= 0" takes it as on, so hc_stable and norm_unify need an exact 0
    // to be switched off.
    const bool math_safe = keel_gpu_word_switch("KEEL_METAL_MATH_SAFE", base::textOf(s.keel_metal_math_safe)) > 0;
    const bool hc_stable = keel_gpu_word_switch("KEEL_METAL_HC_STABLE", base::textOf(s.keel_metal_hc_stable)) != 0;
    const bool norm_unify = keel_gpu_word_switch("KEEL_METAL_NORM_RSQRT_DISABLE", base::textOf(s.keel_metal_norm_rsqrt_disable)) != 0;
    const bool kv_raw = keel_gpu_word_switch("KEEL_METAL_KV_RAW_F32", base::textOf(s.keel_metal_kv_raw_f32)) > 0;
    const bool rope = keel_gpu_word_switch("KEEL_METAL_ROPE_EXP2_LOG2", base::textOf(s.keel_metal_rope_exp2_log2)) > 0;
    // A macro is added only when its switch is on, never as "0": the prelude tests
    // KEEL_METAL_MATH_SAFE with #ifdef, which a value of 0 would satisfy too.
    gpu::Macros macros;
    if (math_safe) {
        macros.emplace_back("KEEL_METAL_MATH_SAFE", "1");
        std::fputs("keel: Metal shader library math mode = safe (strict IEEE-754) by KEEL_METAL_MATH_SAFE\n", stderr);
    }
    if (hc_stable) macros.emplace_back("KEEL_METAL_HC_STABLE", "1");
    if (norm_unify) macros.emplace_back("KEEL_METAL_NORM_RSQRT_DISABLE", "1");
    if (kv_raw) macros.emplace_back("KEEL_METAL_KV_RAW_F32", "1");
    if (rope) macros.emplace_back("KEEL_METAL_ROPE_EXP2_LOG2", "1");
    auto on = [](bool b) { return b ? "on" : "off"; };
    std::fprintf(stderr, "keel: drift-patch flags hc_stable=%s norm_unify=%s kv_raw_f32=%s rope_exp2_log2=%s math_safe=%s tensor_matmul=off\n",
                 on(hc_stable), on(norm_unify), on(kv_raw), on(rope), on(math_safe));
    return macros;
}

// A pipeline of a kernel in the library; `missing` tells a kernel the
// library lacks from a pipeline that failed, `why` says why.
struct Built {
    gpu::Pipeline* pipeline = nullptr;
    bool missing = false;
    std::string why;
};

// Builds one pipeline from the compiled library and prints nothing, since the callers word their
// messages differently. The caller must store the result in one of the runtime's maps, or a
// release won't destroy it.
Built build(const std::string& name, std::span<const gpu::Constant> constants) {
    const auto kernel = runtime.library.kernels.find(name);
    if (kernel == runtime.library.kernels.end()) return {nullptr, true, "no kernel section " + name + " in the library"};
    auto made = gpu::create_pipeline(*runtime.device, runtime.layouts, runtime.vk_cache, name, kernel->second, constants);
    if (!made) return {nullptr, false, made.error().detail};
    return {*made, false, {}};
}

bool build_startup() {
    for (const keel_gpu_required_kernel& k : startup_kernels()) {
        const Built built = build(k.name, k.constants);
        const std::string label = k.variant.empty() ? k.name : k.name + " " + k.variant;
        // Stored even when null. keel_gpu_static_pipeline can then tell an optional kernel that
        // failed at start-up from a name that was never on the list, and does not try to build it
        // again.
        runtime.slots[label] = built.pipeline;
        if (built.pipeline != nullptr) continue;
        // A kernel that carries its own missing_line is optional: its line is printed and the
        // start goes on. Any other failure ends the start at the first such kernel.
        if (k.missing_line != nullptr) {
            std::fprintf(stderr, built.missing ? k.missing_line : k.failed_line, built.why.c_str());
            continue;
        }
        if (!built.missing) {
            std::fprintf(stderr, "keel: Metal %s pipeline failed: %s\n", label.c_str(), built.why.c_str());
        } else if (k.constants.empty()) {
            std::fprintf(stderr, "keel: Metal %s function not found\n", label.c_str());
        } else {
            std::fprintf(stderr, "keel: Metal %s function not found: %s\n", label.c_str(), built.why.c_str());
        }
        return false;
    }
    return true;
}

// The way every pipeline outside the start-up slots is made. A hit returns before name and
// constants are looked at, so the key must spell out everything that sets one pipeline apart from
// another; two sets of constants under one key would both get whichever was built first.
const gpu::Pipeline* cached_pipeline(const std::string& key, const char* name, std::span<const gpu::Constant> constants) {
    // Starts the runtime if need be, so callers don't have to call keel_gpu_init first.
    if (keel_gpu_init() == 0) return nullptr;
    if (const auto hit = runtime.pipeline_cache.find(key); hit != runtime.pipeline_cache.end()) return hit->second;
    const Built built = build(name, constants);
    if (built.pipeline == nullptr) {
        if (built.missing) {
            std::fprintf(stderr, "keel: Metal %s function not found\n", name);
        } else {
            std::fprintf(stderr, "keel: Metal %s pipeline failed: %s\n", name, built.why.c_str());
        }
        // A failure is not remembered: the next request for this key builds again and prints its
        // line again.
        return nullptr;
    }
    runtime.pipeline_cache.emplace(key, built.pipeline);
    return built.pipeline;
}

// The hot pipelines through the cache, all fetched before the required ones are checked.
bool fetch_hot() {
    const std::span<const keel_gpu_hot_kernel> hot = hot_kernels();
    std::vector<const gpu::Pipeline*> fetched;
    // Fetching them all first lets each kernel that fails print its line, instead of stopping at
    // the first; the loop below then ends the start only for one that isn't optional.
    for (const keel_gpu_hot_kernel& k : hot) fetched.push_back(keel_gpu_get_pipeline(k.name));
    for (std::size_t i = 0; i < hot.size(); ++i) {
        if (fetched[i] == nullptr && !hot[i].optional) return false;
    }
    return true;
}

}  // namespace

// Returns 1 when the runtime is running, at once if it already was, and 0 when the start failed.
// The steps follow their needs: the layouts, the pipeline cache and the library must all be in
// place before build_startup, because build reads them from the runtime.
int keel_gpu_init() {
    if (runtime.initialized) return 1;
    const base::Switches& s = base::switches();
    const bool validation = keel_gpu_word_switch("KEEL_GPU_VALIDATION", base::textOf(s.keel_gpu_validation)) > 0;
    auto device = gpu::open_device(base::textOf(s.keel_gpu_device), validation, log_prefix);
    if (!device) {
        std::fputs("keel: Metal device not available\n", stderr);
        // Nothing is open yet, so this exit has nothing to release.
        return 0;
    }
    runtime.device = *device;
    const std::uint64_t memory = keel_machine_read().memory_bytes;
    // A size of 0 leaves the memory out of the line instead of printing 0.00 GiB.
    if (memory != 0) {
        std::fprintf(stderr, "keel: Metal device %s, %.2f GiB RAM\n", runtime.device->name.c_str(), static_cast<double>(memory) / 1073741824.0);
    } else {
        std::fprintf(stderr, "keel: Metal device %s\n", runtime.device->name.c_str());
    }
    // Cut to 127 characters and a terminating zero if the name is longer.
    std::snprintf(runtime.device_name, sizeof runtime.device_name, "%s", runtime.device->name.c_str());
    auto layouts = gpu::create_layouts(*runtime.device);
    if (!layouts) {
        std::fputs("keel: failed to create Metal command queue\n", stderr);
        return fail_start();
    }
    runtime.layouts = *layouts;
    std::string text = prelude;
    std::string folder;
    if (!append_sources(text, folder)) return fail_start();
    const gpu::Macros macros = compile_macros();
    // The compiled kernels and pipelines.cache sit beside the first source read, as in
    // /a/metal/spirv for /a/metal/x. The result of mkdir is not looked at, since on every start
    // but the first the folder is normally there already and the call fails.
    runtime.cache_folder = folder + "/spirv";
    ::mkdir(runtime.cache_folder.c_str(), 0755);
    runtime.vk_cache = gpu::load_pipeline_cache(*runtime.device, runtime.cache_folder + "/pipelines.cache");
    auto library = gpu::compile_library(text, section_prefix, macros, runtime.cache_folder);
    if (!library) {
        std::fprintf(stderr, "keel: Metal shader compilation failed: %s\n", library.error().detail.c_str());
        return fail_start();
    }
    runtime.library = std::move(*library);
    // Runs before initialized is set, so it calls build directly; going through cached_pipeline
    // here would enter keel_gpu_init again.
    if (!build_startup()) return fail_start();
    // The cache lookups of the hot pipelines start the runtime again unless it counts as started.
    runtime.initialized = true;
    // A failure here also clears initialized, because the release resets the whole runtime.
    if (!fetch_hot()) return fail_start();
    return 1;
}

// Starts the runtime if needed; 0 means that it could not start.
std::uint64_t keel_gpu_recommended_working_set_size() {
    if (keel_gpu_init() == 0) return 0;
    return gpu::largest_local_heap_budget(*runtime.device);
}

// The name alone is the key, which is enough because no constants are set.
const gpu::Pipeline* keel_gpu_get_pipeline(const char* name) { return cached_pipeline(name, name, {}); }

// The constant's value is part of the key: nsg = 4 gives "<name>_nsg=4", apart from the
// "<name>_nsg=8" of the same kernel. Id 600 is the prelude's FC_MUL_MV.
const gpu::Pipeline* keel_gpu_get_mul_mv_pipeline(const char* name, int nsg) {
    const gpu::Constant constants[] = {{600, false, nsg}};
    return cached_pipeline(std::string(name) + "_nsg=" + std::to_string(nsg), name, constants);
}

// Constant 600 is fixed at 2 here and only 601 varies, so nxpsg = 8 gives the key
// "<name>_nsg=2_nxpsg=8".
const gpu::Pipeline* keel_gpu_get_mul_mv_ext_pipeline(const char* name, int nxpsg) {
    const gpu::Constant constants[] = {{600, false, 2}, {601, false, nxpsg}};
    return cached_pipeline(std::string(name) + "_nsg=2_nxpsg=" + std::to_string(nxpsg), name, constants);
}

// Ids 700 and 701 start at the prelude's FC_MUL_MM. Flags true and false give the key
// "<name>_bci=1_bco=0", so one kernel can have up to four pipelines.
const gpu::Pipeline* keel_gpu_get_mul_mm_pipeline(const char* name, bool bci, bool bco) {
    const gpu::Constant constants[] = {{700, true, bci}, {701, true, bco}};
    return cached_pipeline(std::string(name) + "_bci=" + std::to_string(bci) + "_bco=" + std::to_string(bco), name, constants);
}

// For constants the helpers above don't cover. The caller makes the key, and it shares one map
// with theirs, so it must differ from theirs unless the kernel and constants are the same.
const gpu::Pipeline* keel_gpu_get_pipeline_with(const std::string& key, const char* name, std::span<const gpu::Constant> constants) {
    return cached_pipeline(key, name, constants);
}

// Sets 700 but not 701, so its key stops at "_bci=0" and can't meet the "_bci=0_bco=0" of the
// function above that sets both.
const gpu::Pipeline* keel_gpu_get_mul_mm_id_pipeline(const char* name) {
    const gpu::Constant constants[] = {{700, true, 0}};
    return cached_pipeline(std::string(name) + "_bci=0", name, constants);
}

namespace {

bool statics_through_cache() {
    // Read once, at the first call, and kept for the life of the process; a later change of the
    // switch or a restart of the runtime has no effect on it.
    static const bool through_cache = base::switches().keel_gpu_no_hot_pipeline_statics;
    return through_cache;
}

}  // namespace

// Gives back the slot the caller holds, or with the switch set looks the name up in the cache
// instead and leaves the slot unused.
const gpu::Pipeline* keel_gpu_hot_pipeline(const gpu::Pipeline* slot, const char* name) {
    return statics_through_cache() ? keel_gpu_get_pipeline(name) : slot;
}

const gpu::Pipeline* keel_gpu_static_pipeline(const char* name, const char* variant) {
    if (keel_gpu_init() == 0) return nullptr;
    // Must be put together exactly as build_startup does it, name, one space, variant, or the slot
    // won't be found.
    const std::string label = *variant == '\0' ? std::string(name) : std::string(name) + " " + variant;
    const auto slot = runtime.slots.find(label);
    if (slot != runtime.slots.end() && !statics_through_cache()) return slot->second;
    // Reached with the switch set: a kernel that already failed at start-up stays null, without
    // another build and another message.
    if (slot != runtime.slots.end() && slot->second == nullptr) return nullptr;
    // The cached copy needs the same constants as the start-up one, and they are only in the
    // table, so its row is searched for. A name with no row is built without constants.
    for (const keel_gpu_required_kernel& row : keel_gpu_startup_kernels) {
        if (row.name == name && row.variant == variant) return cached_pipeline(label, name, row.constants);
    }
    return cached_pipeline(label, name, {});
}

// Unlike the pipeline lookups, this never starts the runtime: it is null before a start has got as
// far as setting initialized, and again after a release.
gpu::Device* keel_gpu_device() { return runtime.initialized ? runtime.device : nullptr; }

// Refers to the runtime's own member, so a release resets what the reference shows; before a start
// it is an empty value.
const gpu::Layouts& keel_gpu_layouts() { return runtime.layouts; }

// Points into the runtime's buffer, so a later start or the test setter changes the text under a
// pointer already handed out.
const char* keel_gpu_device_name() { return runtime.device_name; }

void keel_gpu_set_device_name_for_testing(const char* name) {
    std::snprintf(runtime.device_name, sizeof runtime.device_name, "%s", name);
}

// Ends a progress line left open on a terminal, hence the leading space; when stderr goes
// elsewhere, nothing is written.
void keel_gpu_progress_failed() {
    if (!keel_log_is_tty(stderr)) return;
    std::fputs(" failed\n", stderr);
    std::fflush(stderr);
}

// Destroys every pipeline handed out so far, so callers must drop the pointers they hold and look
// them up again; the next lookup starts the runtime anew.
void keel_gpu_release_runtime() { release_runtime(); }

// Takes effect at the next start: a runtime already running keeps the slots it built. Until the
// product's lists are put back, the hot kernels are left out as well.
void keel_gpu_set_required_kernels_for_testing(std::vector<keel_gpu_required_kernel> kernels) {
    test_startup_kernels = std::move(kernels);
}

void keel_gpu_use_product_kernels_for_testing() { test_startup_kernels.reset(); }

// Null both for a label that was never built and for an optional kernel that failed; it does not
// start the runtime.
const gpu::Pipeline* keel_gpu_startup_slot_for_testing(const std::string& name, const std::string& variant) {
    const auto slot = runtime.slots.find(variant.empty() ? name : name + " " + variant);
    return slot == runtime.slots.end() ? nullptr : slot->second;
}

bool keel_gpu_initialized_for_testing() { return runtime.initialized; }
