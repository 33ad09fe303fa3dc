// The causal 3×3×3 convolution of Krea's autoencoder on one frame (128
// channels in and out, 256 × 256, float32) against the 2-D convolution with
// the kernel's last time slice, which gives the same output, in the same
// run. The time taps that meet only the causal padding are not computed, so
// the target is causal / 2-D ≤ 1.2. For scale the breakdown also times the
// convolution of the padded input over all 27 taps.
//
//   bench_krea_causal_conv [rounds]   (default 5, after one warm-up)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "diffusion/krea_vae.h"
#include "mx/conv.h"
#include "mx/ops.h"
#include "mx/random.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int kChannels = 128, kSide = 256;

double best(int rounds, const std::function<mx::array()>& run) {
    run().eval();
    double fastest = 1e30;
    for (int r = 0; r < rounds; ++r) {
        const auto start = clock_type::now();
        run().eval();
        fastest = std::min(fastest, std::chrono::duration<double>(clock_type::now() - start).count());
    }
    return fastest;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const mx::array x =
        mx::random::normal({1, 1, kSide, kSide, kChannels}, mx::float32, 0.0f, 1.0f, mx::random::key(1));
    const krea::Conv conv{
        mx::random::normal({kChannels, 3, 3, 3, kChannels}, mx::float32, 0.0f, 0.03f, mx::random::key(2)),
        mx::random::normal({kChannels}, mx::float32, 0.0f, 0.1f, mx::random::key(3))};
    const krea::Conv last{
        mx::contiguous(mx::squeeze(mx::slice(conv.weight, {0, 2, 0, 0, 0}, {kChannels, 3, 3, 3, kChannels}), 1)),
        conv.bias};
    const mx::array frame = mx::reshape(x, {1, kSide, kSide, kChannels});
    mx::eval({x, conv.weight, conv.bias, last.weight, frame});

    const double causal = best(rounds, [&] { return krea::causalConv3d(x, conv, true); });
    const double planar = best(rounds, [&] { return krea::conv2d(frame, last, 1); });
    const double allTaps = best(rounds, [&] {
        mx::array padded = mx::pad(x, {{0, 0}, {2, 0}, {1, 1}, {1, 1}, {0, 0}});
        return mx::add(mx::conv3d(padded, conv.weight), conv.bias);
    });
    const float gap = mx::max(mx::abs(mx::subtract(mx::reshape(krea::causalConv3d(x, conv, true), frame.shape()),
                                                   krea::conv2d(frame, last, 1))))
                          .item<float>();
    std::printf(
        "Krea causal 3x3x3 convolution of one %dx%d frame, %d channels: %.1f ms vs the 2-D convolution with "
        "its last time slice %.1f ms: %.2fx (target <= 1.2x; largest difference %g)\n",
        kSide, kSide, kChannels, causal * 1e3, planar * 1e3, causal / planar, gap);
    std::printf("  the padded input over all 27 taps: %.1f ms (%.2fx)\n", allTaps * 1e3, allTaps / planar);
    return 0;
}
