// keel's GPU GLM graph over a GLM file (`vantor-fixture keel-glm-gpu`, at
// the GPU kernels' widths), medians of rounds:
// - one decode token after a 16-token prompt against the bytes it reads
//   (every weight of the normal layers, the selected experts' share of each
//   expert tensor, one embedding row, the head, the compact cache rows its
//   selection attends and the indexer keys it scores) at the rate of a copy
//   shader that moves as many bytes in the same run, the rounds alternating
//   between the two (target on a discrete GPU: the token at 60 % of the
//   copy's rate or more);
// - token-major prefill: the one-token forward over a prompt of 512 tokens
//   in a fresh graph, the head on the last token only;
// - indexed batch prefill of the same prompt in a fresh graph (chunks of
//   the graph's prefill chunk, the first cut at top-k), against the
//   token-major row as a rate (target on a discrete GPU: 8x or more). The
//   token-major row is slow on a software GPU: it can time fewer tokens
//   and is scaled to the prompt by its rate, which the output says.
// Usage: bench_keel_gpu_glm <GLM file> [rounds] [prefill tokens] [token-major tokens]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "../median.h"
#include "base/switches.h"
#include "dsv4_bench_files.h"
#include "gpu/gpu_commands.h"
#include "gpu/gpu_device.h"
#include "gpu_timing.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_copy.h"
#include "keel/gpu/keel_gpu_glm_forward.h"
#include "keel/gpu/keel_gpu_glm_graph.h"
#include "keel/gpu/keel_gpu_glm_prefill.h"
#include "keel/gpu/keel_gpu_tensor.h"
#include "keel/gpu/keel_gpu_testing.h"
#include "keel/gpu/keel_kernel_staging.h"
#include "keel/keel.h"
#include "keel/keel_engine.h"
#include "keel/keel_variant.h"

namespace {

using u32 = std::uint32_t;
using keelbench::seconds_since;
using keelbench::Spread;
using keelbench::spread_of;

constexpr std::size_t kPrompt = 16;
constexpr int kCpuThreads = 8;

u32 normal_layers() { return keel_active_variant.n_layer - keel_active_variant.n_nextn_layer; }

// Bytes of the weights one decode token reads.
double weight_bytes(const keel_engine* e) {
    const keel_model_variant& v = keel_active_variant;
    double bytes = 0.0;
    for (std::uint64_t i = 0; i < e->model.n_tensors; ++i) {
        const keel_tensor& t = e->model.tensors[i];
        const std::string_view name(t.name, t.name_len);
        unsigned layer = 0;
        if (name.starts_with("blk.") && std::sscanf(name.data() + 4, "%u", &layer) == 1 && layer >= normal_layers()) continue;
        if (name == "token_embd.weight") {
            bytes += static_cast<double>(t.n_bytes) / static_cast<double>(t.dims[1]);  // one row
        } else if (name.ends_with("_exps.weight")) {
            bytes += static_cast<double>(t.n_bytes) / v.n_expert * v.n_expert_used;
        } else {
            bytes += static_cast<double>(t.n_bytes);
        }
    }
    return bytes;
}

// Bytes of the cache rows a token at `pos` reads: per layer the F16 latent
// and rotary rows of its selection, and on indexer layers from top-k on the
// F16 keys it scores.
double cache_bytes(u32 pos) {
    const keel_model_variant& v = keel_active_variant;
    const double selected = std::min<double>(pos + 1.0, v.indexer_top_k);
    double bytes = 0.0;
    for (u32 l = 0; l < normal_layers(); ++l) {
        bytes += selected * 2.0 * (v.kv_lora_rank + v.n_rot);
        if (keel_glm_indexer_layer(l) && pos >= v.indexer_top_k) bytes += (pos + 1.0) * 2.0 * v.indexer_head_dim;
    }
    return bytes;
}

struct Figures {
    std::string device;
    double bytes = 0;
    std::vector<double> token, copy, prefill, indexed;
};

bool alloc(keel_gpu_glm_graph* g, const keel_engine* e, u32 ctx) {
    return keel_gpu_glm_graph_alloc_slice(g, e, &e->weights, ctx, false, false, 0, 0, normal_layers() - 1, true, true);
}

// The token-major prefill of `n` tokens in a fresh graph; seconds, -1 on a failure.
double prefill_seconds(const keel_engine* e, u32 n, std::vector<float>& logits) {
    keel_gpu_glm_graph g{};
    if (!alloc(&g, e, n)) return -1;
    const std::vector<std::int32_t> ids = keel_bench::promptOf(n);
    const auto start = std::chrono::steady_clock::now();
    bool ok = true;
    for (u32 pos = 0; ok && pos < n; ++pos)
        ok = keel_gpu_glm_forward_token(&g, e, &e->weights, ids[pos], nullptr, pos, nullptr, pos + 1 == n ? logits.data() : nullptr, false);
    const double seconds = seconds_since(start);
    keel_gpu_glm_graph_free(&g);
    return ok ? seconds : -1;
}

// The indexed batch prefill of `n` tokens in a fresh graph; seconds, -1 on
// a failure.
double indexed_prefill_seconds(const keel_engine* e, u32 n, std::vector<float>& logits) {
    keel_gpu_glm_graph g{};
    if (!alloc(&g, e, n)) return -1;
    const std::vector<std::int32_t> ids = keel_bench::promptOf(n);
    const u32 top = keel_active_variant.indexer_top_k;
    const auto start = std::chrono::steady_clock::now();
    bool ok = g.prefill_chunk > 0;
    for (u32 pos = 0; ok && pos < n;) {
        u32 chunk = std::min(n - pos, g.prefill_chunk);
        if (pos < top) chunk = std::min(chunk, top - pos);
        const bool last = pos + chunk == n;
        ok = keel_gpu_glm_forward_indexed_tokens(&g, e, &e->weights, ids.data() + pos, nullptr, pos, chunk, nullptr,
                                                 last ? logits.data() : nullptr, nullptr, nullptr, 0, 0, 0);
        pos += chunk;
    }
    const double seconds = seconds_since(start);
    keel_gpu_glm_graph_free(&g);
    return ok ? seconds : -1;
}

bool run(const char* path, int rounds, u32 prefill_tokens, u32 token_major_tokens, Figures* f) {
    keel_engine* e = keelbench::open_engine(path, KEEL_BACKEND_METAL, kCpuThreads);
    if (e == nullptr) return false;
    f->device = keel_gpu_device()->name;
    std::vector<float> logits(keel_active_variant.n_vocab);
    keel_gpu_glm_graph g{};
    const u32 ctx = static_cast<u32>(kPrompt) + 2 * rounds + 1;
    bool ok = alloc(&g, e, ctx);
    u32 pos = 0;
    for (std::int32_t t : keel_bench::promptOf(kPrompt))
        ok = ok && keel_gpu_glm_forward_token(&g, e, &e->weights, t, nullptr, pos++, nullptr, logits.data(), false);
    f->bytes = weight_bytes(e) + cache_bytes(pos);

    // A copy shader over as many bytes (in F32 values), up to 512 MiB.
    const std::uint64_t copy_bytes = std::min<std::uint64_t>(static_cast<std::uint64_t>(f->bytes) / 4 * 4, 512ull << 20);
    keel_gpu_tensor src = keel_gpu_tensor_alloc(copy_bytes), dst = keel_gpu_tensor_alloc(copy_bytes);
    ok = ok && src != nullptr && dst != nullptr && keel_gpu_tensor_fill_f32(src, copy_bytes / 4, 1.0f);
    for (int r = 0; ok && r < rounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        ok = keel_gpu_glm_forward_token(&g, e, &e->weights, 65, nullptr, pos++, nullptr, logits.data(), false);
        f->token.push_back(seconds_since(start));
        const double copy = keelbench::gpu_seconds(1, 1, [&](gpu::CommandBuffer& cb) {
            return keel_gpu_encode_cpy_f32_f32_1d(&cb, src->buffer, src->offset, dst->buffer, dst->offset, copy_bytes / 4);
        });
        ok = ok && copy >= 0;
        f->copy.push_back(copy * f->bytes / static_cast<double>(copy_bytes));  // the token's bytes at the copy's rate
    }
    keel_gpu_tensor_free(src);
    keel_gpu_tensor_free(dst);
    keel_gpu_glm_graph_free(&g);
    for (int r = 0; ok && r < rounds; ++r) {
        const double seconds = prefill_seconds(e, token_major_tokens, logits);
        ok = seconds >= 0;
        f->prefill.push_back(seconds * prefill_tokens / token_major_tokens);
        const double indexed = ok ? indexed_prefill_seconds(e, prefill_tokens, logits) : -1;
        ok = indexed >= 0;
        f->indexed.push_back(indexed);
    }
    keel_engine_close(e);
    return ok;
}

void print_spread(const char* what, const Spread& s, double scale, const char* unit) {
    std::printf("  %-34s %9.3f %s (%.3f .. %.3f)\n", what, s.median * scale, unit, s.low * scale, s.high * scale);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_keel_gpu_glm <GLM file> [rounds] [prefill tokens] [token-major tokens]\n");
        return 2;
    }
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const u32 prefill_tokens = argc > 3 ? static_cast<u32>(std::max(1, std::atoi(argv[3]))) : 512;
    const u32 token_major_tokens = argc > 4 ? std::min(prefill_tokens, static_cast<u32>(std::max(1, std::atoi(argv[4])))) : prefill_tokens;
    char home[] = "/tmp/keel-gpu-glm-XXXXXX";
    if (mkdtemp(home) == nullptr) return 1;
    ::setenv("HOME", home, 1);
    ::setenv("KEEL_LOCK_FILE", (std::string(home) + "/keel.lock").c_str(), 1);
    // The GLM memory guard's fixed 32 GiB reserve is for machines with far
    // more memory than the bench file needs.
    base::Switches sw = base::readSwitches(std::getenv);
    if (!sw.keel_glm_memory_guard_reserve_gb) sw.keel_glm_memory_guard_reserve_gb = "0";
    base::ScopedSwitches scoped(sw);
    if (!keel_stage_kernel_sources()) return 1;
    keel_gpu_set_required_kernels_for_testing({});
    Figures f;
    if (!run(argv[1], rounds, prefill_tokens, token_major_tokens, &f)) {
        std::fprintf(stderr, "bench_keel_gpu_glm: the GPU run of %s failed\n", argv[1]);
        return 1;
    }
    double load[3] = {};
    getloadavg(load, 3);
    std::vector<double> rate_share;
    for (int r = 0; r < rounds; ++r) rate_share.push_back(f.copy[r] / f.token[r]);
    std::printf("%s on %s: medians of %d rounds (lowest .. highest), load average %.1f %.1f %.1f\n", argv[1], f.device.c_str(), rounds,
                load[0], load[1], load[2]);
    std::printf("  bytes read a decode token %.1f MB\n", f.bytes / 1e6);
    print_spread("decode token", spread_of(f.token), 1e3, "ms");
    print_spread("its bytes by the copy shader", spread_of(f.copy), 1e3, "ms");
    print_spread("token at the copy's rate", spread_of(rate_share), 1e2, "%");
    char what[64];
    std::snprintf(what, sizeof what, "token-major prefill of %u tokens", prefill_tokens);
    print_spread(what, spread_of(f.prefill), 1.0, "s");
    if (token_major_tokens < prefill_tokens)
        std::printf("    (timed over its first %u tokens, scaled to %u by their rate)\n", token_major_tokens, prefill_tokens);
    std::snprintf(what, sizeof what, "indexed batch prefill of %u tokens", prefill_tokens);
    print_spread(what, spread_of(f.indexed), 1.0, "s");
    std::vector<double> ratio;
    for (int r = 0; r < rounds; ++r) ratio.push_back(f.prefill[r] / f.indexed[r]);
    std::printf("  token-major prefill %.2f tokens/s, indexed batch prefill %.2f tokens/s\n",
                prefill_tokens / benchsupport::median(f.prefill), prefill_tokens / benchsupport::median(f.indexed));
    print_spread("batch over token-major", spread_of(ratio), 1.0, "x");
    return 0;
}
