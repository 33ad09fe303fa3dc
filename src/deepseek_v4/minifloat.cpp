/*
 * Rounds blocks of floats to a coarse code grid and back. simInPlace does the arithmetic; gpuSim
 * wraps it in a custom kernel that copies its input and runs the same routine over whole blocks.
 * The scale comes from the largest magnitude in a block, so both paths must cut the values at the
 * same boundaries.
 */
#include "deepseek_v4/minifloat.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "mx/custom_kernel.h"
#include "mx/ops.h"

namespace deepseek_v4 {
namespace {

// 2^⌈log2(x)⌉ for x > 0, exact: a mantissa of one half is the lower power.
double powerOfTwoAbove(double x) {
    int e = 0;
    const double m = std::frexp(x, &e);
    return std::ldexp(1.0, m == 0.5 ? e - 1 : e);
}

// ⌊log2(x)⌋ for x > 0.
int floorLog2(double x) {
    int e = 0;
    std::frexp(x, &e);
    return e - 1;
}

// One node for the round trip of a float32 array, block by block on the
// worker pool: the host routine itself, so both give the same bits.
base::Result<mx::CustomKernel> roundTripKernel(const MinifloatProfile& p) {
    // The name carries all five profile fields, the floats as bit patterns, so different profiles
    // never share a kernel; a new field has to join it.
    const std::string name = "dsv4_minifloat_" + std::to_string(p.block) + "_" + std::to_string(p.mantissa_bits) +
                             "_" + std::to_string(p.min_exponent) + "_" +
                             std::to_string(std::bit_cast<std::uint32_t>(p.code_max)) + "_" +
                             std::to_string(std::bit_cast<std::uint32_t>(p.amax_floor));
    if (!mx::has_kernel(name)) {
        mx::register_kernel(name, [p](const std::vector<mx::array>& in, std::vector<mx::array>& out,
                                      const mx::KernelConfig&) {
            const float* src = in[0].data<float>();
            float* dst = out[0].data<float>();
            const std::int64_t blocks = static_cast<std::int64_t>(in[0].size() / p.block);
            mx::parallel_for(blocks, 16, [&](std::int64_t b, std::int64_t e) {
                const std::size_t first = static_cast<std::size_t>(b) * p.block;
                const std::size_t count = static_cast<std::size_t>(e - b) * p.block;
                std::copy_n(src + first, count, dst + first);
                simInPlace(std::span<float>(dst + first, count), p);
            });
        });
    }
    return mx::CustomKernel::create(name, {"x"}, {"y"});
}

}  // namespace

void simInPlace(std::span<float> values, const MinifloatProfile& profile) {
    const double q_max = profile.code_max;
    const double smallest = std::ldexp(1.0, profile.min_exponent);
    for (std::size_t start = 0; start < values.size(); start += profile.block) {
        std::span<float> block = values.subspan(start, std::min(profile.block, values.size() - start));
        // The positive floor keeps an all-zero block from giving a zero scale and a division by
        // zero below.
        double amax = profile.amax_floor;
        for (float v : block) amax = std::max(amax, std::fabs(static_cast<double>(v)));
        // With kFp8 and a block maximum of 1000, 1000 / 448 ≈ 2.23 gives scale 4. 1000 becomes
        // 250, its quantum is 2^(7 − 3) = 16, 15.625 rounds to 16 quanta, and 256 × 4 returns
        // 1024.
        const double scale = powerOfTwoAbove(amax / q_max);
        for (float& v : block) {
            const double y = std::clamp(static_cast<double>(v) / scale, -q_max, q_max);
            const double a = std::fabs(y);
            // Below the smallest normal code the exponent stops falling, so the step stays
            // constant (2^−9 for kFp8) and tiny values land on evenly spaced subnormals or zero.
            const int e = std::max(floorLog2(std::max(a, smallest)), profile.min_exponent);
            const double quantum = std::ldexp(1.0, e - profile.mantissa_bits);
            const double q = std::min(std::nearbyint(a / quantum) * quantum, q_max);
            v = static_cast<float>(y == 0 ? 0.0 : std::copysign(q, y) * scale);
        }
    }
}

base::Result<mx::array> gpuSim(const mx::array& x, const MinifloatProfile& profile) {
    auto kernel = roundTripKernel(profile);
    if (!kernel) return std::unexpected(kernel.error());
    return mx::capture([&] {
        // The kernel divides the size by the block and would leave a remainder unwritten: 100
        // values at block 64 make one block and 36 untouched outputs.
        if (x.size() % profile.block != 0) throw std::invalid_argument("minifloat input not a whole number of blocks");
        mx::KernelConfig config;
        config.add_output_arg(x.shape(), mx::float32);
        return kernel->apply({mx::astype(x, mx::float32)}, config)[0];
    });
}

}  // namespace deepseek_v4
