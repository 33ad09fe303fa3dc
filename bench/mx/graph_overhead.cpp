// Graph overhead: build and evaluate 10,000 tiny operations. The anchor is
// the same arithmetic done directly on host memory, in the same run.
#include <chrono>
#include <cstdio>
#include <vector>

#include "mx/ops.h"

int main() {
    using clock = std::chrono::steady_clock;
    constexpr int ops = 10000;
    mx::array warm = mx::add(mx::ones({4}), 1.0f);
    warm.eval();
    double best = 1e9;
    for (int rep = 0; rep < 5; ++rep) {
        auto start = clock::now();
        mx::array x = mx::ones({4});
        for (int i = 0; i < ops; ++i) x = (i % 2) ? mx::add(x, 1.0f) : mx::multiply(x, 0.5f);
        x.eval();
        best = std::min(best, std::chrono::duration<double>(clock::now() - start).count());
    }
    auto start = clock::now();
    std::vector<float> h(4, 1.0f);
    for (int i = 0; i < ops; ++i)
        for (auto& v : h) v = (i % 2) ? v + 1.0f : v * 0.5f;
    double direct = std::chrono::duration<double>(clock::now() - start).count();
    double per_thousand_ms = best / ops * 1000 * 1000;
    std::printf("graph overhead: %.3f ms per 1000 ops (target <= 5 ms); direct host loop %.3f ms per 1000 ops; ratio %.1f\n",
                per_thousand_ms, direct / ops * 1e6, best / std::max(direct, 1e-12));
    return h[0] > 0 ? 0 : 1;
}
