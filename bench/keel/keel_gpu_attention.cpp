// The attention encoders: decode attention of one token over 8,192 keys (64
// heads of 512; 128 raw rows and 8,064 F16 compressed rows) in staged F16
// bytes per second against a buffer copy of as many bytes (target on a
// discrete GPU: at least 60 % of the copy's rate), and a 4,096-token static
// mixed prefill chunk (window 128, 1,024 ratio-4 compressed rows) in F16
// FLOP/s over its staged query-key pairs (4·512 a pair and head). On a CPU
// device (lavapipe here) the prefill runs 8 heads instead of 64, and both
// rows are reported against keel's CPU attention for the same rows.
// Medians of rounds.
#include <sys/mman.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "../median.h"
#include "fixtures/temp_dir.h"
#include "gpu/gpu_commands.h"
#include "gpu/gpu_device.h"
#include "gpu_start.h"
#include "keel/cpu/keel_attention.h"
#include "keel/cpu/keel_quants.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_attention_masks.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_decode_attention.h"
#include "keel/gpu/keel_gpu_model_views.h"
#include "keel/gpu/keel_gpu_prefill_attention.h"
#include "keel/gpu/keel_gpu_shutdown.h"
#include "keel/gpu/keel_gpu_tensor.h"
#include "keel/keel_dist_protocol.h"

namespace {

// Rounds a row: 5, or 3 on a CPU device, where a round takes seconds.
int rounds = 5;
// Every row here, whether query, raw key or compressed key, is 512 values wide, so all buffer
// sizes below are a row count times this.
constexpr std::uint32_t dim = 512;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each round is timed whole, with no untimed warm-up, so a slow first round is left to the median
// to discard. A run that returns false ends the measurement at once with -1, which no real
// duration can equal; main tests for it before dividing by the times.
double median_seconds(const std::function<bool()>& run) {
    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        if (!run()) return -1;
        times.push_back(seconds_since(start));
    }
    return benchsupport::median(times);
}

// A fixed seed makes the inputs repeat from run to run, and each buffer in main passes its own
// seed (1 to 6) so that no two hold the same sequence.
std::vector<float> normal_values(std::uint64_t n, unsigned seed) {
    std::vector<float> v(n);
    std::mt19937 random(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (float& x : v) x = normal(random);
    return v;
}

// Uploads the values as F32, 4 bytes each. A failed allocation and a failed write both come back
// as null, so callers need just one test.
keel_gpu_tensor device_values(const std::vector<float>& v) {
    keel_gpu_tensor t = keel_gpu_tensor_alloc(4 * v.size());
    if (t != nullptr && keel_gpu_tensor_write(t, 0, v.data(), 4 * v.size()) == 0) return nullptr;
    return t;
}

// As device_values, but encoded to F16 first, at 2 bytes a value: the 8,064 compressed rows take
// 8,257,536 bytes.
keel_gpu_tensor device_halves(const std::vector<float>& v) {
    std::vector<std::uint16_t> h(v.size());
    dist_encode_f16(v.data(), h.data(), v.size());
    keel_gpu_tensor t = keel_gpu_tensor_alloc(2 * h.size());
    if (t != nullptr && keel_gpu_tensor_write(t, 0, h.data(), 2 * h.size()) == 0) return nullptr;
    return t;
}

}  // namespace

int main() {
    fixtures::TempDir home;
    if (!keel_bench::startGpu(home.path())) return 1;
    const bool discrete = keel_gpu_device()->properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    // This has to precede the first median_seconds call, which reads the count; the report prints
    // it too.
    if (!discrete) rounds = 3;
    // The sinks: the first 64 floats of a mapped page standing in for the model.
    constexpr std::uint64_t page = 4096;
    // An anonymous mapping starts zeroed and page-aligned. Only its first 256 bytes are filled,
    // one float sink for each of up to 64 heads, and both attention calls find them at offset 0.
    void* model = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (model == MAP_FAILED) return 1;
    const std::vector<float> sinks = normal_values(64, 1);
    std::memcpy(model, sinks.data(), 4 * sinks.size());
    if (keel_gpu_set_model_map_range(model, page, 0, page, 0) == 0) return 1;

    // Decode: 64 heads over 128 raw rows and 8,064 compressed rows.
    constexpr std::uint32_t heads = 64, n_raw = 128, n_comp = 8064;
    const std::vector<float> q = normal_values(std::uint64_t(heads) * dim, 2), raw = normal_values(std::uint64_t(n_raw) * dim, 3);
    const std::vector<float> comp = normal_values(std::uint64_t(n_comp) * dim, 4);
    keel_gpu_tensor tq = device_values(q), traw = device_values(raw), tcomp = device_halves(comp);
    keel_gpu_tensor tout = keel_gpu_tensor_alloc(4ull * heads * dim);
    // Both kinds of row count at 2 bytes a value, although the raw tensor is uploaded as F32: 2 *
    // 8,192 * 512 is 8 MiB. The copy moves exactly this many bytes, which makes the two times
    // directly comparable.
    const std::uint64_t staged = 2ull * (n_raw + n_comp) * dim;
    keel_gpu_tensor copy_src = keel_gpu_tensor_alloc(staged), copy_dst = keel_gpu_tensor_alloc(staged);
    if (tq == nullptr || traw == nullptr || tcomp == nullptr || tout == nullptr || copy_src == nullptr || copy_dst == nullptr) return 1;
    const double decode = median_seconds([&] {
        return keel_gpu_attention_decode_heads_tensor(tout, model, page, 0, tq, traw, n_raw, n_raw, 0, tcomp, true, n_comp, nullptr, false,
                                                      heads, dim) != 0;
    });
    const double copy = median_seconds([&] {
        int must_commit = 0;
        gpu::CommandBuffer* cb = keel_gpu_command_buffer(&must_commit);
        if (cb == nullptr) return false;
        cb->copy(copy_src->buffer, copy_src->offset, copy_dst->buffer, copy_dst->offset, staged);
        return keel_gpu_finish_command_buffer(cb, must_commit, "copy") != 0;
    });
    std::vector<float> comp_rows(comp.size()), out(dim), scores(n_raw + n_comp);
    std::vector<std::uint16_t> half(comp.size());
    dist_encode_f16(comp.data(), half.data(), comp.size());
    // The CPU rows go through F16 and back so that they carry the same rounding as the device's
    // compressed tensor.
    for (std::size_t i = 0; i < half.size(); ++i) comp_rows[i] = keel_fp16_to_fp32(half[i]);
    const double decode_cpu = median_seconds([&] {
        for (std::uint32_t h = 0; h < heads; ++h) {
            // Each head overwrites the same output row and score scratch, since only the time is
            // wanted. The scratch holds one score per key, 8,192 in all.
            layer_attention_head_one(out.data(), q.data() + h * dim, sinks[h], raw.data(), n_raw, comp_rows.data(), n_comp, nullptr,
                                     scores.data());
        }
        return true;
    });

    // Prefill: 4,096 tokens from position 0, window 128, 1,024 ratio-4 rows.
    constexpr std::uint32_t tokens = 4096, window = 128, p_comp = 1024, ratio = 4;
    // With 64 heads the queries and the output take 512 MiB each; with 8 heads, 64 MiB each.
    const std::uint32_t p_heads = discrete ? 64 : 8;
    const std::vector<float> pq = normal_values(std::uint64_t(tokens) * p_heads * dim, 5);
    const std::vector<float> praw = normal_values(std::uint64_t(tokens) * dim, 6);
    // The compressed tensor is the decode's whole set of 8,064 rows, of which the prefill is told
    // to use the first 1,024. Reusing it lets the CPU loop below read the matching rows from
    // comp_rows.
    keel_gpu_tensor tpq = device_values(pq), tpraw = device_values(praw), tpcomp = device_halves(comp);
    keel_gpu_tensor tpout = keel_gpu_tensor_alloc(4ull * tokens * p_heads * dim);
    if (tpq == nullptr || tpraw == nullptr || tpcomp == nullptr || tpout == nullptr) return 1;
    const double prefill = median_seconds([&] {
        return keel_gpu_attention_prefill_static_mixed_heads_tensor(tpout, model, page, 0, tpq, tpraw, tpcomp, true, tokens, p_comp, window,
                                                                    ratio, p_heads, dim) != 0;
    });
    std::vector<float> visible_raw(std::uint64_t(window) * dim), pout(dim), pscores(window + p_comp);
    const double prefill_cpu = median_seconds([&] {
        for (std::uint32_t t = 0; t < tokens; ++t) {
            // The window includes the token itself: token 127 sees raw rows 0 to 127, token 128
            // sees rows 1 to 128. Comparing before subtracting keeps the unsigned difference from
            // wrapping for early tokens.
            const std::uint32_t first = t + 1 > window ? t + 1 - window : 0;
            // A compressed row becomes visible once all 4 of its tokens have been reached: token 2
            // sees none, token 3 sees one, and token 4,095 sees all 1,024.
            const std::uint32_t n_visible_comp = (t + 1) / ratio < p_comp ? (t + 1) / ratio : p_comp;
            for (std::uint32_t h = 0; h < p_heads; ++h) {
                // Queries are laid out by token, then head: with 8 heads, token 1's head 2 is row
                // 10. At most 128 + 1,024 keys are visible, which is the size of pscores.
                layer_attention_head_one(pout.data(), pq.data() + (std::uint64_t(t) * p_heads + h) * dim, sinks[h],
                                         praw.data() + std::uint64_t(first) * dim, t + 1 - first, comp_rows.data(), n_visible_comp,
                                         nullptr, pscores.data());
            }
        }
        return true;
    });
    // The CPU times need no test, as their lambdas always return true.
    if (decode < 0 || copy < 0 || prefill < 0) return 1;

    const double gib = static_cast<double>(staged) / (1 << 30);
    // A pair costs a multiply and an add per value for the score, and the same again for the
    // weighted sum. The count takes the full rectangle of 4,096 by 5,120 pairs per head, including
    // those the window hides, whereas the CPU loop visits visible keys only. Starting from 4.0
    // keeps the product in double, as it would overflow 32 bits.
    const double flops = 4.0 * dim * tokens * (tokens + p_comp) * p_heads;
    std::printf("keel_gpu_attention: %s, median of %d rounds\n", keel_gpu_device()->name.c_str(), rounds);
    // With equal byte counts, the share of the copy's rate is just the inverse ratio of times: a 6
    // ms copy beside a 10 ms decode gives 60 %.
    std::printf("  decode, 64 heads x 8192 keys   %8.3f ms %7.2f GiB/s staged | copy %8.3f ms, at %5.1f %% of its rate | CPU %8.3f ms, %5.2fx its speed\n",
                decode * 1e3, gib / decode, copy * 1e3, 100 * copy / decode, decode_cpu * 1e3, decode_cpu / decode);
    std::printf("  prefill, %2u heads x 4096 tokens %8.1f ms %7.2f GFLOP/s F16 | CPU %8.1f ms, %5.2fx its speed\n", p_heads, prefill * 1e3,
                flops / prefill * 1e-9, prefill_cpu * 1e3, prefill_cpu / prefill);
    std::printf(discrete ? "  target: decode at least 60 %% of the copy's rate\n"
                         : "  a CPU device: the copy is a reference, the rows compare with keel's CPU attention\n");
    // Tensors are released while the device is still up, and the page registered as the model
    // range is unmapped only after the cleanup.
    for (keel_gpu_tensor t : {tq, traw, tcomp, tout, copy_src, copy_dst, tpq, tpraw, tpcomp, tpout}) keel_gpu_tensor_free(t);
    keel_gpu_cleanup();
    ::munmap(model, page);
    return 0;
}
