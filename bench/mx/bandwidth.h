#pragma once
// The read-bandwidth anchor of the matrix-vector benchmarks: every core sums
// its share of a window of a 1 GiB buffer with 256-bit loads and the same
// software prefetch as the kernels; successive passes take successive
// windows, so none is still cached, and the threads stay up between passes
// as the runtime's pool does.
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

namespace bench {

// Sum of n 64-bit words (n a multiple of 16) with 256-bit loads, four
// independent sums, and the same software prefetch as the kernels: a
// reader as strong as the product's own.
inline __attribute__((target("avx2"))) std::uint64_t sum_words(const std::uint64_t* p, std::size_t n) {
    __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
    for (std::size_t i = 0; i < n; i += 16) {
        __builtin_prefetch(p + i + 1024, 0, 2);  // 8 KiB ahead
        a = _mm256_add_epi64(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
        b = _mm256_add_epi64(b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 4)));
        c = _mm256_add_epi64(c, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 8)));
        d = _mm256_add_epi64(d, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 12)));
    }
    alignas(32) std::uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_add_epi64(_mm256_add_epi64(a, b), _mm256_add_epi64(c, d)));
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

// Read bandwidth: every core sums its share of a window of a buffer far
// larger than the caches. Successive
// passes take successive windows, so none is still cached. The threads stay
// up between passes, as the kernel's pool does.
class BandwidthProbe {
public:
    BandwidthProbe() : buf_(words, 1), sums_(threads_), start_(threads_ + 1), done_(threads_ + 1) {
        for (unsigned t = 0; t < threads_; ++t)
            pool_.emplace_back([this, t] {
                for (;;) {
                    start_.arrive_and_wait();
                    if (stop_) return;
                    std::size_t share = window_ / threads_ / 16 * 16;
                    sums_[t] = sum_words(buf_.data() + first_ + share * t, share);
                    done_.arrive_and_wait();
                }
            });
    }
    ~BandwidthProbe() {
        stop_ = true;
        start_.arrive_and_wait();
        for (auto& th : pool_) th.join();
    }
    // Bytes per second of one pass over the next `bytes` of the buffer.
    double pass(double bytes) {
        window_ = std::min(words, static_cast<std::size_t>(bytes / sizeof(std::uint64_t)));
        if (first_ + window_ > words) first_ = 0;
        auto t = std::chrono::steady_clock::now();
        start_.arrive_and_wait();
        done_.arrive_and_wait();
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
        std::uint64_t total = 0;
        for (auto v : sums_) total += v;
        std::size_t share = window_ / threads_ / 16 * 16;
        if (total != share * threads_) std::printf("bandwidth check failed\n");
        first_ += window_;
        return static_cast<double>(share * threads_ * sizeof(std::uint64_t)) / s;
    }

private:
    static constexpr std::size_t words = (std::size_t(1) << 30) / sizeof(std::uint64_t);
    unsigned threads_ = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::uint64_t> buf_;
    std::vector<std::uint64_t> sums_;
    std::barrier<> start_, done_;
    std::atomic<bool> stop_{false};
    std::size_t first_ = 0, window_ = 0;
    std::vector<std::thread> pool_;
};

}  // namespace bench
