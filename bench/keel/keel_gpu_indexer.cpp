// The indexer encoders at the 64 x 128 indexer with its top 512 over 1,024
// compressed rows: the decode token's direct scores then top-k, and a
// 256-token prompt chunk's tiled batch scores (F16 staging) then top-k,
// the scores in FLOP/s over the visible rows (2·128 a row and head), each
// against keel's CPU indexer choosing the same tokens' rows (its query
// rotation and rounding included) on 16 threads. Medians of rounds.
#include <cstdio>
#include <random>
#include <vector>

#include "fixtures/temp_dir.h"
#include "gpu/gpu_device.h"
#include "gpu_start.h"
#include "gpu_timing.h"
#include "keel/cpu/keel_compressor.h"
#include "keel/cpu/keel_cpu_state.h"
#include "keel/cpu/keel_pool.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_indexer.h"
#include "keel/gpu/keel_gpu_shutdown.h"
#include "keel/gpu/keel_gpu_tensor.h"
#include "keel/keel_variant.h"

namespace {

// Times the indexer's scoring and top-k selection on the GPU and then on the CPU, over the same
// random queries, weights and keys, and prints the speed ratios. The GPU steps run in a fixed
// order: one token, then the batch scores, then a top-k that reads the scores the batch left
// behind. The CPU takes the tokens one by one through a shared scratch.
constexpr int rounds = 5;
constexpr std::int32_t cpu_threads = 16;
// pos0 is 4 * 1024 - 256 = 3840, so the chunk covers positions 3840 to 4095; its first token sees
// 3841 / 4 = 960 rows and its last all 1,024.
constexpr std::uint32_t n_head = 64, n_comp = 1024, k = 512, chunk = 256, pos0 = 4 * n_comp - chunk;

std::vector<float> normal_values(std::size_t n, unsigned seed) {
    std::vector<float> v(n);
    std::mt19937 random(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (float& x : v) x = normal(random);
    return v;
}

keel_gpu_tensor upload(const std::vector<float>& v) {
    keel_gpu_tensor t = keel_gpu_tensor_alloc(4 * v.size());
    if (t != nullptr && keel_gpu_tensor_write(t, 0, v.data(), 4 * v.size()) == 0) return nullptr;
    return t;
}

// Rows the token at `pos` sees at ratio 4.
std::uint32_t visible(std::uint32_t pos) { return std::min((pos + 1) / 4, n_comp); }

}  // namespace

int main() {
    fixtures::TempDir home;
    if (!keel_bench::startGpu(home.path())) return 1;
    keel_threads_set_option(cpu_threads);
    keel_threads_init();
    const std::vector<float> q = normal_values(std::size_t{chunk} * n_head * 128, 1), w = normal_values(std::size_t{chunk} * n_head, 2),
                             keys = normal_values(std::size_t{n_comp} * 128, 3);
    keel_gpu_tensor tq = upload(q), tw = upload(w), tk = upload(keys);
    // Both are sized for the whole chunk, n_comp scores and k selected rows a token; the one-token
    // run needs only the first token's share.
    keel_gpu_tensor scores = keel_gpu_tensor_alloc(4ull * n_comp * chunk), selected = keel_gpu_tensor_alloc(4ull * k * chunk);
    if (tq == nullptr || tw == nullptr || tk == nullptr || scores == nullptr || selected == nullptr) return 1;
    const float scale = 1.0f / 90.5f;

    const double one = keelbench::gpu_seconds(rounds, 4, [&](gpu::CommandBuffer&) {
        // Top-k reads what the score call writes, so the order is fixed, and a failed score call
        // skips it.
        return keel_gpu_indexer_score_one_tensor(scores, tq, tw, tk, n_comp, n_head, 128, scale) != 0 &&
               keel_gpu_indexer_topk_tensor(selected, scores, n_comp, 1, k) != 0;
    });
    const double batch_scores = keelbench::gpu_seconds(rounds, 1, [&](gpu::CommandBuffer&) {
        return keel_gpu_indexer_scores_batch_tensor(scores, tq, tw, tk, n_comp, chunk, pos0, n_head, scale, 128, 4) != 0;
    });
    const double batch_topk =
        keelbench::gpu_seconds(rounds, 1, [&](gpu::CommandBuffer&) { return keel_gpu_indexer_topk_tensor(selected, scores, n_comp, chunk, k) != 0; });
    if (one < 0 || batch_scores < 0 || batch_topk < 0) return 1;

    cpu_decode_scratch scratch{};
    cpu_decode_scratch_init(&scratch, 4 * n_comp + 4);
    auto cpu_choose = [&](std::uint32_t t) {
        // Token t's 64 * 128 = 8,192 query values and 64 weights go into the scratch handed to the
        // indexer call. t must stay below chunk, or the copy runs past the end of q. The copying
        // counts in the CPU time.
        std::copy(q.begin() + std::size_t{t} * n_head * 128, q.begin() + std::size_t{t + 1} * n_head * 128, scratch.indexer_q);
        std::copy(w.begin() + std::size_t{t} * n_head, w.begin() + std::size_t{t + 1} * n_head, scratch.indexer_weights);
        indexer_allowed_decode_projected(keys.data(), visible(pos0 + t), 2, pos0 + t, &scratch);
    };
    // The last token, at position 4095, sees 1,024 rows, as many as the GPU's one-token call
    // scores.
    const double cpu_one = keelbench::cpu_seconds(rounds, [&] { cpu_choose(chunk - 1); });
    const double cpu_batch = keelbench::cpu_seconds(rounds, [&] {
        for (std::uint32_t t = 0; t < chunk; ++t) cpu_choose(t);
    });
    cpu_decode_scratch_free(&scratch);

    double cells = 0;
    // Rows a token cannot see yet are left out: the 256 tokens see 253,888 rows in total, which at
    // 64 heads and 256 operations each gives about 4.16 GFLOP.
    for (std::uint32_t t = 0; t < chunk; ++t) cells += visible(pos0 + t);
    const double flop = cells * n_head * 2 * 128;
    std::printf("keel_gpu_indexer: %s, median of %d rounds, %u heads of 128, %u rows, top %u, CPU on %d threads\n",
                keel_gpu_device()->name.c_str(), rounds, n_head, n_comp, k, cpu_threads);
    std::printf("  decode token    scores + top-k %8.3f ms | CPU %8.3f ms, the GPU at %5.2fx its speed\n", one * 1e3, cpu_one * 1e3, cpu_one / one);
    // The CPU figure covers scoring and selection together, so it is set against the sum of the
    // two GPU times.
    std::printf("  %u-token chunk scores %8.3f ms %7.2f GFLOP/s, top-k %8.3f ms | CPU %8.3f ms, the GPU at %5.2fx its speed\n", chunk,
                batch_scores * 1e3, flop / batch_scores * 1e-9, batch_topk * 1e3, cpu_batch * 1e3, cpu_batch / (batch_scores + batch_topk));
    for (keel_gpu_tensor t : {tq, tw, tk, scores, selected}) keel_gpu_tensor_free(t);
    keel_gpu_cleanup();
    keel_threads_shutdown();
    return 0;
}
