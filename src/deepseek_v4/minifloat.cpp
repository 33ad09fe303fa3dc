#include "deepseek_v4/minifloat.h"

#include <algorithm>
#include <cmath>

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

}  // namespace

void simInPlace(std::span<float> values, const MinifloatProfile& profile) {
    const double q_max = profile.code_max;
    const double smallest = std::ldexp(1.0, profile.min_exponent);
    for (std::size_t start = 0; start < values.size(); start += profile.block) {
        std::span<float> block = values.subspan(start, std::min(profile.block, values.size() - start));
        double amax = profile.amax_floor;
        for (float v : block) amax = std::max(amax, std::fabs(static_cast<double>(v)));
        const double scale = powerOfTwoAbove(amax / q_max);
        for (float& v : block) {
            const double y = std::clamp(static_cast<double>(v) / scale, -q_max, q_max);
            const double a = std::fabs(y);
            const int e = std::max(floorLog2(std::max(a, smallest)), profile.min_exponent);
            const double quantum = std::ldexp(1.0, e - profile.mantissa_bits);
            const double q = std::min(std::nearbyint(a / quantum) * quantum, q_max);
            v = static_cast<float>(y == 0 ? 0.0 : std::copysign(q, y) * scale);
        }
    }
}

base::Result<mx::array> gpuSim(const mx::array& x, const MinifloatProfile& profile) {
    return mx::capture([&] {
        const int block = static_cast<int>(profile.block);
        mx::array rows = mx::reshape(mx::astype(x, mx::float32), {-1, block});
        mx::array amax = mx::maximum(mx::max(mx::abs(rows), -1, true), mx::array(profile.amax_floor));
        mx::array two(2.0f);
        mx::array scale = mx::power(two, mx::ceil(mx::log2(mx::divide(amax, mx::array(profile.code_max)))));
        mx::array y = mx::clip(mx::divide(rows, scale), mx::array(-profile.code_max), mx::array(profile.code_max));
        mx::array a = mx::abs(y);
        const float smallest = std::ldexp(1.0f, profile.min_exponent);
        mx::array e = mx::maximum(mx::floor(mx::log2(mx::maximum(a, mx::array(smallest)))),
                                  mx::array(static_cast<float>(profile.min_exponent)));
        mx::array quantum = mx::power(two, mx::subtract(e, mx::array(static_cast<float>(profile.mantissa_bits))));
        mx::array q = mx::minimum(mx::multiply(mx::round(mx::divide(a, quantum)), quantum),
                                  mx::array(profile.code_max));
        return mx::reshape(mx::multiply(mx::multiply(mx::sign(y), q), scale), x.shape());
    });
}

}  // namespace deepseek_v4
