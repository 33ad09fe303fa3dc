// Decode attention over 4- and 8-bit KV caches against a bfloat16 cache:
// one query token, 32 query heads over 8 KV heads of size 128, at 8k and
// 32k cached tokens. Prints the bytes each step reads and its time, and the
// quantized times as a ratio of the bfloat16 time measured in the same run.
//
//   bench_quant_decode_attention          8192 and 32768 tokens
//   bench_quant_decode_attention 4096     one context length
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "../mx/timing.h"
#include "kv/kv_quant.h"
#include "kv/quant_decode_attention.h"
#include "mx/fast.h"
#include "mx/ops.h"
#include "mx/random.h"

namespace {

constexpr int kHq = 32, kHkv = 8, kD = 128, kReps = 7;

double bytesPerStep(int tk, int bits) {
    const double rows = 2.0 * tk * kHkv;  // keys and values
    if (bits == 16) return rows * kD * 2;
    return rows * (kD * bits / 8.0 + 2.0 * 2 * kD / 64);  // words, bfloat16 scales and biases
}

void run(int tk) {
    const float scale = 0.088388f;
    mx::array q = mx::random::normal({1, kHq, 1, kD}, mx::bfloat16, 0.0f, 1.0f, mx::random::key(1));
    mx::array k = mx::random::normal({1, kHkv, tk, kD}, mx::bfloat16, 0.0f, 1.0f, mx::random::key(2));
    mx::array v = mx::random::normal({1, kHkv, tk, kD}, mx::bfloat16, 0.0f, 1.0f, mx::random::key(3));
    mx::eval({q, k, v});
    const double dense = bench::best_seconds(kReps, [&] {
        mx::eval(mx::fast::scaled_dot_product_attention(q, k, v, scale, "", std::nullopt));
    });
    std::printf("Tk %6d  bf16   %8.1f MB/step  %8.3f ms\n", tk, bytesPerStep(tk, 16) / 1e6, dense * 1e3);
    for (int bits : {4, 8}) {
        auto qk = kv::quantizeAffine(k, 64, static_cast<std::uint8_t>(bits));
        auto qv = kv::quantizeAffine(v, 64, static_cast<std::uint8_t>(bits));
        if (!qk || !qv) return;
        mx::eval({qk->w, qk->scales, qk->biases, qv->w, qv->scales, qv->biases});
        kv::DenseKVView view;
        view.k_packed = qk->w, view.k_scales = qk->scales, view.k_biases = qk->biases;
        view.v_packed = qv->w, view.v_scales = qv->scales, view.v_biases = qv->biases;
        view.group_size = 64, view.bits = static_cast<std::uint8_t>(bits), view.quantized = true;
        const double t = bench::best_seconds(kReps, [&] {
            auto out = kv::attendQuantizedView(q, view, "", {}, scale);
            if (out) mx::eval(*out);
        });
        std::printf("Tk %6d  %d-bit  %8.1f MB/step  %8.3f ms  %.2fx of bf16 time\n", tk, bits,
                    bytesPerStep(tk, bits) / 1e6, t * 1e3, t / dense);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> lengths = {8192, 32768};
    if (argc > 1) lengths = {std::atoi(argv[1])};
    for (int tk : lengths) run(tk);
    return 0;
}
