// Quantized products. Decode: one bf16 activation row times a 4- or 8-bit
// affine weight (group 64); the figure is the weight bytes streamed per
// second against the machine's read bandwidth measured in the same run.
// Prefill: 512 rows times a 4-bit weight against float32 sgemm on the same
// shape.
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "mx/ops.h"
#include "mx/quantized.h"

namespace {

using clock_type = std::chrono::steady_clock;

template <class F>
double best_seconds(int reps, F&& f) {
    double best = 1e30;
    for (int r = 0; r < reps; ++r) {
        auto t = clock_type::now();
        f();
        best = std::min(best, std::chrono::duration<double>(clock_type::now() - t).count());
    }
    return best;
}

// Read bandwidth: every core sums its share of a buffer far larger than the
// caches (64-bit words, four independent sums).
double read_bandwidth() {
    const std::size_t n = std::size_t(1) << 27;  // 1 GiB of 64-bit words
    std::vector<std::uint64_t> buf(n, 1);
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::uint64_t> sums(threads);
    double s = best_seconds(10, [&] {
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                const std::uint64_t* p = buf.data() + n / threads * t;
                std::uint64_t a = 0, b = 0, c = 0, d = 0;
                for (std::size_t i = 0; i < n / threads; i += 4) a += p[i], b += p[i + 1], c += p[i + 2], d += p[i + 3];
                sums[t] = a + b + c + d;
            });
        for (auto& th : pool) th.join();
    });
    std::uint64_t total = 0;
    for (auto v : sums) total += v;
    if (total != n) std::printf("bandwidth check failed\n");
    return n * sizeof(std::uint64_t) / s;
}

struct QuantWeight {
    mx::array w, scales, biases;
    double bytes;
};

// Random codes and group parameters in the packed layout (quantizing real
// values would take longer than the measurement).
QuantWeight random_weight(int n, int k, int bits, int group) {
    std::mt19937 gen(1);
    std::vector<std::uint32_t> words(static_cast<std::size_t>(n) * k * bits / 32);
    for (auto& w : words) w = static_cast<std::uint32_t>(gen());
    std::vector<float> sb(static_cast<std::size_t>(n) * (k / group));
    std::normal_distribution<float> dist(0.0f, 0.01f);
    for (auto& v : sb) v = dist(gen);
    mx::Shape gs{n, k / group};
    QuantWeight q{mx::array(words.data(), {n, k * bits / 32}), mx::astype(mx::array(sb.data(), gs), mx::bfloat16),
                  mx::astype(mx::array(sb.data(), gs), mx::bfloat16), 0.0};
    mx::eval({q.w, q.scales, q.biases});
    q.bytes = static_cast<double>(q.w.nbytes() + q.scales.nbytes() + q.biases.nbytes());
    return q;
}

void decode(int n, int k, int bits) {
    QuantWeight q = random_weight(n, k, bits, 64);
    mx::array x = mx::astype(mx::full({1, k}, mx::array(0.5f)), mx::bfloat16);
    x.eval();
    double s = best_seconds(30, [&] { mx::quantized_matmul(x, q.w, q.scales, q.biases, true, 64, bits).eval(); });
    double bandwidth = read_bandwidth();
    double rate = q.bytes / s;
    std::printf("decode %d-bit [%d x %d]: %.3f ms, %.1f GB/s of weights vs read bandwidth %.1f GB/s: %.0f %%\n", bits,
                n, k, s * 1e3, rate / 1e9, bandwidth / 1e9, 100.0 * rate / bandwidth);
}

void prefill(int m, int n, int k) {
    QuantWeight q = random_weight(n, k, 4, 64);
    mx::array x = mx::astype(mx::full({m, k}, mx::array(0.5f)), mx::bfloat16);
    x.eval();
    double s = best_seconds(3, [&] { mx::quantized_matmul(x, q.w, q.scales, q.biases, true, 64, 4).eval(); });
    std::vector<float> a(static_cast<std::size_t>(m) * k, 0.5f), b(static_cast<std::size_t>(n) * k, 0.25f),
        c(static_cast<std::size_t>(m) * n);
    // The anchor is OpenBLAS on every core (the runtime keeps it on one thread
    // per call and splits the work itself).
    openblas_set_num_threads(static_cast<int>(std::thread::hardware_concurrency()));
    double g = best_seconds(3, [&] {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, 1.0f, a.data(), k, b.data(), k, 0.0f, c.data(), n);
    });
    openblas_set_num_threads(1);
    double flops = 2.0 * m * n * k;
    std::printf("prefill 4-bit [%d rows, %d x %d]: %.1f GFLOP/s vs sgemm %.1f GFLOP/s: %.0f %%\n", m, n, k,
                flops / s / 1e9, flops / g / 1e9, 100.0 * g / s);
}

}  // namespace

int main() {
    decode(4096, 14336, 4);
    decode(14336, 4096, 4);
    decode(151936, 4096, 4);
    decode(4096, 14336, 8);
    decode(151936, 4096, 8);
    prefill(512, 14336, 4096);
    return 0;
}
