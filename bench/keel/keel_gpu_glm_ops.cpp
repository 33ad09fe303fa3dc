// GLM's GPU operations at their benchmark shapes. Indexed decode attention
// at GLM 5.2's shape (64 heads, latent 512, non-rotary 192, rotary 64,
// value 256, F16 caches) over 2,048 selected rows: the one-group kernel and
// the split form the graph takes for long selections (16 blocks of 128
// rows), in latent bytes per second (each selected row's latent and rotary
// values) against a buffer copy of as many bytes (target on a discrete GPU:
// at least 60 % of the copy's rate). The routed experts at a 256-token
// prompt chunk: the grouped matrix products (routing map, gate and up
// tiles, F16 SwiGLU rows, down tiles, the expert sum) against the per-slot
// kernels on the same batch, 8 of 32 Q4_K experts a token over 512 -> 256
// -> 512, in weight GB/s (every selected expert's rows read once a slot)
// and the ratio (target 3x); their weights are seeded bytes (speed does not
// depend on their values). Medians of rounds.
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

#include "../median.h"
#include "fixtures/keel_glm_gpu.h"
#include "fixtures/safetensors_writer.h"
#include "fixtures/temp_dir.h"
#include "gpu/gpu_commands.h"
#include "gpu/gpu_device.h"
#include "gpu_start.h"
#include "gpu_timing.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_encode.h"
#include "keel/gpu/keel_gpu_glm_indexed_attention.h"
#include "keel/gpu/keel_gpu_glm_moe.h"
#include "keel/gpu/keel_gpu_model_views.h"
#include "keel/gpu/keel_gpu_shutdown.h"
#include "keel/gpu/keel_gpu_tensor.h"
#include "random_bytes.h"

namespace {

// Times kernels on made-up data and prints each one's rate beside a baseline. The attention half
// builds a model image in memory, runs both kernel forms and a plain buffer copy, then shuts the
// GPU down. The expert half needs a fresh start, maps random weights and runs the grouped and
// per-slot products on one routing. Each half registers its own host memory as the model, which
// has to stay alive until that half's cleanup. A negative time means a failed run and leads to
// exit code 1.
constexpr int rounds = 5;
// block_rows * blocks must stay equal to selected_rows (16 * 128 = 2048), as the split form is
// passed all three. The printed label spells out 16 and 128 as text and would not follow a change.
constexpr std::uint32_t cap = 4096, selected_rows = 2048, block_rows = 128, blocks = 16;

// Wall-clock seconds of one call, as the median over the rounds. The first failing call ends the
// loop with -1, so callers test for < 0 before they divide. The median keeps a single slow round,
// such as a first call with one-time set-up, from shifting the result.
double median_seconds(const std::function<bool()>& run) {
    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        if (!run()) return -1;
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return benchsupport::median(times);
}

keel_gpu_tensor upload(const std::string& bytes) {
    keel_gpu_tensor t = keel_gpu_tensor_alloc(bytes.size());
    if (t != nullptr && keel_gpu_tensor_write(t, 0, bytes.data(), bytes.size()) == 0) return nullptr;
    return t;
}

// The indexed decode attention's lines; false when a step fails.
bool indexed_attention() {
    const fixtures::KeelGlmGeometry g = fixtures::keelGpuGlmGeometry();
    const std::uint32_t H = g.heads, L = g.kvLora, rot = g.rot, nope = g.keyMla - g.rot, V = g.valueMla;
    fixtures::GgufWriter w;
    w.set("general.alignment", fixtures::GgufValue::u32(64));
    fixtures::addKeelGlmGpuBlobs(w, g);
    const std::string file = w.bytes();
    const std::uint64_t value_offset = fixtures::ggufDataOffsets(w).at("v_b.q8_0");
    // The whole image is registered because the attention calls name their weights by file.data()
    // and value_offset; file must not change or go out of scope before keel_gpu_cleanup.
    if (!keel_gpu_set_model_map_range(file.data(), file.size(), 0, file.size(), 0)) return false;

    auto values = [](std::uint64_t n, std::uint64_t seed, float scale) {
        const std::vector<float> v = fixtures::seededFloats(seed, n, scale);
        return std::string(reinterpret_cast<const char*>(v.data()), 4 * v.size());
    };
    std::vector<std::int32_t> ids(selected_rows);
    // 7919 is odd and so shares no factor with 4096: the 2,048 ids are distinct yet scattered (0,
    // 3823, 3550, ...) instead of one contiguous run. The product peaks near 16.2 million, well
    // inside 32 bits.
    for (std::uint32_t i = 0; i < selected_rows; ++i) ids[i] = static_cast<std::int32_t>((i * 7919u) % cap);
    keel_gpu_tensor q = upload(values(std::uint64_t{H} * g.keyMla, 1, 0.1f)), low = upload(values(std::uint64_t{H} * L, 2, 0.1f));
    keel_gpu_tensor latent = upload(fixtures::keelGlmGpuCacheBytes(fixtures::keelGlmGpuCache(cap, L, 3, true), true));
    keel_gpu_tensor rope = upload(fixtures::keelGlmGpuCacheBytes(fixtures::keelGlmGpuCache(cap, rot, 4, true), true));
    keel_gpu_tensor sel = upload(std::string(reinterpret_cast<const char*>(ids.data()), 4 * ids.size()));
    // The 2048 counts bytes, not rows: 512 four-byte values for each head and block, matching a
    // latent width of 512. A larger L would need a larger factor.
    keel_gpu_tensor heads = keel_gpu_tensor_alloc(4ull * H * V), partial_lora = keel_gpu_tensor_alloc(2048ull * H * blocks),
                    partial_ms = keel_gpu_tensor_alloc(8ull * H * blocks);
    // F16 takes 2 bytes a value: 2 * 2048 * (512 + 64) = 2,359,296 bytes. The copy moves exactly
    // this amount, so times alone can stand for rates.
    const std::uint64_t bytes = 2ull * selected_rows * (L + rot);
    keel_gpu_tensor copy_src = keel_gpu_tensor_alloc(bytes), copy_dst = keel_gpu_tensor_alloc(bytes);
    for (keel_gpu_tensor t : {q, low, latent, rope, sel, heads, partial_lora, partial_ms, copy_src, copy_dst})
        if (t == nullptr) return false;

    const float base = 10000.0f, scale = 1.0f, ext = 0.0f, attn = 1.0f, fast = 32.0f, slow = 1.0f;
    const double whole = median_seconds([&] {
        return keel_gpu_glm_attention_indexed_decode_typed_tensor(heads, q, low, latent, rope, file.data(), file.size(), value_offset, base, scale,
                                                                  ext, attn, fast, slow, keel_gguf_q8_0, sel, selected_rows, cap, 1, H, L, nope,
                                                                  rot, V, 4096) != 0;
    });
    const double split = median_seconds([&] {
        // This form takes the file size and value offset after the six floats, the one above
        // before them. Numbers convert silently here, so swapped arguments would still compile.
        return keel_gpu_glm_attention_indexed_decode_split_group8_typed_tensor(
                   heads, partial_lora, partial_ms, q, low, latent, rope, file.data(), base, scale, ext, attn, fast, slow, file.size(),
                   value_offset, keel_gguf_q8_0, sel, selected_rows, 1, cap, 1, H, L, nope, rot, V, 4096, block_rows, blocks) != 0;
    });
    const double copy = median_seconds([&] {
        int must_commit = 0;
        gpu::CommandBuffer* cb = keel_gpu_command_buffer(&must_commit);
        if (cb == nullptr) return false;
        cb->copy(copy_src->buffer, copy_src->offset, copy_dst->buffer, copy_dst->offset, bytes);
        return keel_gpu_finish_command_buffer(cb, must_commit, "copy") != 0;
    });
    if (whole < 0 || split < 0 || copy < 0) return false;
    const double gib = static_cast<double>(bytes) / (1ull << 30);
    std::printf("keel_gpu_glm_ops: %s, median of %d rounds, %u heads, %u selected rows of %u + %u (F16)\n", keel_gpu_device()->name.c_str(),
                rounds, H, selected_rows, L, rot);
    // With equal byte counts the rate ratio is the inverse time ratio: a 0.6 ms copy against a 1.0
    // ms kernel prints 60 %.
    std::printf("  indexed decode, one group a head %8.3f ms %7.3f GiB/s latent | copy %8.3f ms, at %5.1f %% of its rate\n", whole * 1e3,
                gib / whole, copy * 1e3, 100 * copy / whole);
    std::printf("  indexed decode, 16 blocks of 128 %8.3f ms %7.3f GiB/s latent | copy %8.3f ms, at %5.1f %% of its rate\n", split * 1e3,
                gib / split, copy * 1e3, 100 * copy / split);
    for (keel_gpu_tensor t : {q, low, latent, rope, sel, heads, partial_lora, partial_ms, copy_src, copy_dst}) keel_gpu_tensor_free(t);
    // Runs while file is still in scope, and leaves the GPU stopped, so main has to start it again
    // for the next half.
    keel_gpu_cleanup();
    return true;
}

constexpr std::uint32_t tokens = 256, experts = 32, used = 8, in_dim = 512, mid_dim = 256;
constexpr std::uint32_t q4_k = 12;
// Bytes of a block of 256 weights. Row widths must be multiples of 256, or the integer divisions
// below drop the remainder.
constexpr std::uint64_t q4_k_block = 144;

keel_gpu_tensor upload_bytes(const void* data, std::uint64_t bytes) {
    keel_gpu_tensor t = keel_gpu_tensor_alloc(bytes);
    if (t != nullptr && keel_gpu_tensor_write(t, 0, data, bytes) == 0) return nullptr;
    return t;
}

// The routed experts' lines; false when a step fails.
bool routed_experts() {
    // A gate or up row is 512 / 256 * 144 = 288 bytes and a down row 144, so each expert matrix
    // comes to 73,728 bytes (288 * 256 and 144 * 512).
    const std::uint64_t gate_row = in_dim / 256 * q4_k_block, down_row = mid_dim / 256 * q4_k_block;
    const std::uint64_t gate_expert = gate_row * mid_dim, down_expert = down_row * in_dim;
    // The size is rounded up to whole 4,096-byte units. 32 * 3 * 73,728 = 7,077,888 is already
    // 1,728 of them, so this shape gains no padding.
    const std::uint64_t blob = experts * (2 * gate_expert + down_expert), size = (blob + 4095) / 4096 * 4096;
    void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return false;
    keel_bench::fillRandom(static_cast<std::uint8_t*>(map), blob);
    if (!keel_gpu_set_model_map_range(map, size, 0, size, 0)) return false;
    // The three blobs lie back to back, starting at 0, 2,359,296 and 4,718,592. The initialiser is
    // positional, so its order must follow the struct.
    const keel_glm_expert_blobs blobs{map,      size,     0,           experts * gate_expert, 2 * experts * gate_expert, q4_k,       q4_k, q4_k,
                                      gate_expert, gate_row, gate_expert, gate_row,              down_expert,               down_row};

    std::mt19937 random(7);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> x(std::size_t{tokens} * in_dim), weights(std::size_t{tokens} * used);
    for (float& v : x) v = normal(random);
    for (float& v : weights) v = 0.125f;
    std::vector<std::int32_t> ids(std::size_t{tokens} * used);
    for (std::uint32_t t = 0; t < tokens; ++t) {
        std::vector<std::int32_t> all(experts);
        for (std::uint32_t e = 0; e < experts; ++e) all[e] = static_cast<std::int32_t>(e);
        // The first 8 of a shuffled 0..31 give each token distinct experts. Over the batch an
        // expert serves 256 * 8 / 32 = 64 tokens on average, the sharing that grouping can use.
        std::shuffle(all.begin(), all.end(), random);
        std::copy(all.begin(), all.begin() + used, ids.begin() + std::size_t{t} * used);
    }
    keel_gpu_tensor tx = upload_bytes(x.data(), 4 * x.size()), tw = upload_bytes(weights.data(), 4 * weights.size());
    keel_gpu_tensor tids = upload_bytes(ids.data(), 4 * ids.size());
    // mid holds one row of 256 values for each token and slot; the used * mid_dim passed to both
    // kernels is one token's share of it.
    keel_gpu_tensor mid = keel_gpu_tensor_alloc(4ull * tokens * used * mid_dim), out = keel_gpu_tensor_alloc(4ull * tokens * in_dim);
    if (tx == nullptr || tw == nullptr || tids == nullptr || mid == nullptr || out == nullptr) return false;

    const double grouped = keelbench::gpu_seconds(rounds, 1, [&](gpu::CommandBuffer&) {
        return keel_gpu_glm_routed_moe_batch_tensor(out, mid, blobs, in_dim, mid_dim, in_dim, tids, tw, experts, used, 3, tx, tokens,
                                                    used * mid_dim) != 0;
    });
    const double per_slot = keelbench::gpu_seconds(rounds, 1, [&](gpu::CommandBuffer&) {
        return keel_gpu_glm_routed_moe_batch_direct_scalar_q4_tensor(out, mid, blobs, in_dim, mid_dim, in_dim, tids, tw, experts, used, 3, tx,
                                                                     tokens, used * mid_dim) != 0;
    });
    if (grouped < 0 || per_slot < 0) return false;
    // An expert counts again for each slot that picks it: 2,048 slots * 221,184 bytes =
    // 452,984,832, so 10 ms would print as 45.30 GB/s, in decimal GB.
    const double bytes = double(tokens) * used * (2 * gate_expert + down_expert);
    std::printf("keel_gpu_glm_ops: %s, median of %d rounds, %u tokens, %u of %u Q4_K experts, %u -> %u -> %u\n", keel_gpu_device()->name.c_str(),
                rounds, tokens, used, experts, in_dim, mid_dim, in_dim);
    std::printf("  routed MoE grouped  %9.3f ms %7.2f GB/s of slot weights\n", grouped * 1e3, bytes / grouped * 1e-9);
    std::printf("  routed MoE per-slot %9.3f ms %7.2f GB/s, grouped at %5.2fx its speed (target 3x)\n", per_slot * 1e3, bytes / per_slot * 1e-9,
                per_slot / grouped);
    for (keel_gpu_tensor t : {tx, tw, tids, mid, out}) keel_gpu_tensor_free(t);
    // The GPU side was given this mapping as its model memory, so it is shut down before munmap
    // takes the pages away.
    keel_gpu_cleanup();
    ::munmap(map, size);
    return true;
}

}  // namespace

int main() {
    fixtures::TempDir home;
    if (!keel_bench::startGpu(home.path())) return 1;
    // The second start is needed because indexed_attention ends with a cleanup; if either step
    // fails, the expert half does not run.
    if (!indexed_attention() || !keel_bench::startGpu(home.path())) return 1;
    return routed_experts() ? 0 : 1;
}
