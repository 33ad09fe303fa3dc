// Elementwise add of two 64 M-element float32 arrays against the machine's
// memory bandwidth, measured in the same run with a parallel memcpy of the
// same traffic (two reads and one write). Target: >= 60 %. Also the
// conversions between float types (astype of 64 M elements) against the
// same memcpy rate.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "mx/ops.h"

int main() {
    using clock_type = std::chrono::steady_clock;
    const std::size_t n = std::size_t(64) << 20;
    mx::array a = mx::full({static_cast<int>(n)}, mx::array(1.0f));
    mx::array b = mx::full({static_cast<int>(n)}, mx::array(2.0f));
    mx::eval({a, b});
    double ours = 1e30;
    for (int r = 0; r < 5; ++r) {
        auto start = clock_type::now();
        mx::array c = mx::add(a, b);
        c.eval();
        ours = std::min(ours, std::chrono::duration<double>(clock_type::now() - start).count());
    }
    // Anchor: two parallel copies of 256 MiB (each reads and writes 256 MiB).
    std::vector<float> src(2 * n, 1.0f), dst(n);
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    double copy = 1e30;
    for (int r = 0; r < 5; ++r) {
        auto start = clock_type::now();
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                std::size_t begin = n * t / threads, end = n * (t + 1) / threads;
                std::memcpy(dst.data() + begin, src.data() + begin, (end - begin) * sizeof(float));
                std::memcpy(dst.data() + begin, src.data() + n + begin, (end - begin) * sizeof(float));
            });
        for (auto& t : pool) t.join();
        copy = std::min(copy, std::chrono::duration<double>(clock_type::now() - start).count());
    }
    double add_bytes = 3.0 * n * sizeof(float);
    double copy_bytes = 4.0 * n * sizeof(float);
    double ours_bw = add_bytes / ours / 1e9, copy_bw = copy_bytes / copy / 1e9;
    std::printf("add 64M f32: %.1f GB/s; parallel memcpy %.1f GB/s; ratio %.2f (target >= 0.60)\n", ours_bw, copy_bw,
                ours_bw / copy_bw);
    struct Conversion {
        mx::Dtype from, to;
        const char* name;
    };
    for (Conversion c : {Conversion{mx::float16, mx::bfloat16, "f16 -> bf16"}, Conversion{mx::float32, mx::bfloat16, "f32 -> bf16"},
                         Conversion{mx::bfloat16, mx::float32, "bf16 -> f32"}}) {
        mx::array in = mx::astype(a, c.from);
        in.eval();
        double best = 1e30;
        for (int r = 0; r < 5; ++r) {
            auto start = clock_type::now();
            mx::astype(in, c.to).eval();
            best = std::min(best, std::chrono::duration<double>(clock_type::now() - start).count());
        }
        double bytes = static_cast<double>(n) * (mx::size_of(c.from) + mx::size_of(c.to));
        std::printf("astype 64M %s: %.1f GB/s moved; parallel memcpy %.1f GB/s; ratio %.2f\n", c.name, bytes / best / 1e9,
                    copy_bw, bytes / best / 1e9 / copy_bw);
    }
    return 0;
}
