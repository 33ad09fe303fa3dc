// Decode attention over 4- and 8-bit KV caches against a bfloat16 cache:
// one query token, 32 query heads over 8 KV heads of size 128 and 16 over 16
// of size 64 (the 0.37 B decode shape), at 8k and 32k cached tokens. Prints the bytes each step reads and its time, and the
// quantized times as a ratio of the bfloat16 time measured in the same run.
// The three variants are timed in alternating rounds (best time of each
// kept), so a change of load on the machine falls on all of them alike.
//
//   bench_quant_decode_attention          8192 and 32768 tokens, all cores
//   bench_quant_decode_attention 4096     one context length
//   bench_quant_decode_attention 0 1      both lengths on one thread (the
//                                         work each variant does, little
//                                         swayed by other load on the machine)
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "../mx/timing.h"
#include "kv/kv_quant.h"
#include "kv/quant_decode_attention.h"
#include "mx/fast.h"
#include "mx/kernel_support.h"
#include "mx/ops.h"
#include "mx/random.h"

namespace {

constexpr int kRounds = 7, kRepsPerRound = 3;

struct Heads {
    int hq, hkv, d;
};
constexpr Heads kHeads[] = {{32, 8, 128}, {16, 16, 64}};

double bytesPerStep(const Heads& h, int tk, int bits) {
    const double rows = 2.0 * tk * h.hkv;  // keys and values
    if (bits == 16) return rows * h.d * 2;
    return rows * (h.d * bits / 8.0 + 2.0 * 2 * h.d / 64);  // words, bfloat16 scales and biases
}

kv::DenseKVView quantizedView(const mx::array& k, const mx::array& v, int bits) {
    auto qk = kv::quantizeAffine(k, 64, static_cast<std::uint8_t>(bits));
    auto qv = kv::quantizeAffine(v, 64, static_cast<std::uint8_t>(bits));
    if (!qk || !qv) std::exit(1);
    mx::eval({qk->w, qk->scales, qk->biases, qv->w, qv->scales, qv->biases});
    kv::DenseKVView view;
    view.k_packed = qk->w, view.k_scales = qk->scales, view.k_biases = qk->biases;
    view.v_packed = qv->w, view.v_scales = qv->scales, view.v_biases = qv->biases;
    view.group_size = 64, view.bits = static_cast<std::uint8_t>(bits), view.quantized = true;
    return view;
}

void run(const Heads& h, int tk) {
    const float scale = 0.088388f;
    mx::array q = mx::random::normal({1, h.hq, 1, h.d}, mx::bfloat16, 0.0f, 1.0f, mx::random::key(1));
    mx::array k = mx::random::normal({1, h.hkv, tk, h.d}, mx::bfloat16, 0.0f, 1.0f, mx::random::key(2));
    mx::array v = mx::random::normal({1, h.hkv, tk, h.d}, mx::bfloat16, 0.0f, 1.0f, mx::random::key(3));
    mx::eval({q, k, v});
    const kv::DenseKVView views[2] = {quantizedView(k, v, 4), quantizedView(k, v, 8)};
    const std::function<void()> steps[3] = {
        [&] { mx::eval(mx::fast::scaled_dot_product_attention(q, k, v, scale, "", std::nullopt)); },
        [&] { mx::eval(*kv::attendQuantizedView(q, views[0], "", {}, scale)); },
        [&] { mx::eval(*kv::attendQuantizedView(q, views[1], "", {}, scale)); },
    };
    double best[3] = {1e30, 1e30, 1e30};
    for (int round = 0; round < kRounds; ++round)
        for (int i = 0; i < 3; ++i) best[i] = std::min(best[i], bench::best_seconds(kRepsPerRound, steps[i]));
    std::printf("%d/%d heads of %d, Tk %6d  bf16   %8.1f MB/step  %8.3f ms\n", h.hq, h.hkv, h.d, tk,
                bytesPerStep(h, tk, 16) / 1e6, best[0] * 1e3);
    for (int i = 1; i < 3; ++i) {
        const int bits = i == 1 ? 4 : 8;
        std::printf("%d/%d heads of %d, Tk %6d  %d-bit  %8.1f MB/step  %8.3f ms  %.2fx of bf16 time\n", h.hq, h.hkv,
                    h.d, tk, bits, bytesPerStep(h, tk, bits) / 1e6, best[i] * 1e3, best[i] / best[0]);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> lengths = {8192, 32768};
    if (argc > 1 && std::atoi(argv[1]) > 0) lengths = {std::atoi(argv[1])};
    if (argc > 2) mx::cpu::set_thread_count(std::atoi(argv[2]));
    for (const Heads& h : kHeads)
        for (int tk : lengths) run(h, tk);
    return 0;
}
