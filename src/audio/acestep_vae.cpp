#include "audio/acestep_vae.h"

#include <string>

#include "audio/acestep_encoders.h"
#include "mx/conv.h"
#include "mx/ops.h"

namespace acestep {
namespace {

constexpr float kInvSqrt2 = 0.70710677f;

std::string joined(std::string_view prefix, std::string_view suffix) {
    return std::string(prefix) + std::string(suffix);
}

mx::array withBias(const weight_map::WeightMap& weights, const mx::array& y, std::string_view name) {
    const mx::array* bias = weights.find(joined(name, ".bias"));
    return bias ? mx::add(y, *bias) : y;
}

// Frames start, start + 2, … of x along time.
mx::array everyOther(const mx::array& x, int start) {
    return mx::slice(x, {0, start, 0}, {x.shape(0), x.shape(1), x.shape(2)}, {1, 2, 1});
}

}  // namespace

mx::array vaeConv(const weight_map::WeightMap& weights, const mx::array& x, std::string_view name, int padding,
                  int dilation) {
    const mx::array& weight = getW(weights, joined(name, ".weight"));
    return withBias(weights, mx::conv1d(x, weight, 1, padding, dilation), name);
}

mx::array snake(const weight_map::WeightMap& weights, const mx::array& x, std::string_view name) {
    const mx::array alpha = mx::exp(mx::astype(mx::reshape(getW(weights, joined(name, ".alpha")), {-1}), mx::float32));
    const mx::array beta = mx::exp(mx::astype(mx::reshape(getW(weights, joined(name, ".beta")), {-1}), mx::float32));
    const mx::array x32 = mx::astype(x, mx::float32);
    const mx::array wave = mx::square(mx::sin(mx::multiply(x32, alpha)));
    return mx::astype(mx::add(x32, mx::divide(wave, mx::add(beta, 1e-9f))), x.dtype());
}

mx::array vaeResUnit(const weight_map::WeightMap& weights, const mx::array& x, std::string_view name, int dilation) {
    mx::array h = snake(weights, x, joined(name, ".snake1"));
    h = vaeConv(weights, h, joined(name, ".conv1"), 3 * dilation, dilation);
    h = snake(weights, h, joined(name, ".snake2"));
    h = vaeConv(weights, h, joined(name, ".conv2"), 0, 1);
    return mx::add(x, h);
}

mx::array vaeDecode(const weight_map::WeightMap& weights, const mx::array& z) {
    mx::array h = vaeConv(weights, z, "decoder.conv1", 3, 1);
    for (std::size_t i = 0; i < kVaeStrides.size(); ++i) {
        const std::string p = "decoder.block." + std::to_string(i);
        const int stride = kVaeStrides[i];
        h = snake(weights, h, p + ".snake1");
        h = mx::conv_transpose1d(h, getW(weights, p + ".conv_t1.weight"), stride, (stride + 1) / 2);
        h = withBias(weights, h, p + ".conv_t1");
        h = vaeResUnit(weights, h, p + ".res_unit1", 1);
        h = vaeResUnit(weights, h, p + ".res_unit2", 3);
        h = vaeResUnit(weights, h, p + ".res_unit3", 9);
        h.eval();
    }
    h = snake(weights, h, "decoder.snake1");
    return vaeConv(weights, h, "decoder.conv2", 3, 1);
}

std::pair<mx::array, mx::array> haarDwt(const mx::array& x) {
    mx::array padded = x;
    if (x.shape(1) % 2 != 0) padded = mx::pad(x, {{0, 0}, {0, 1}, {0, 0}});
    const mx::array even = everyOther(padded, 0), odd = everyOther(padded, 1);
    return {mx::multiply(mx::add(even, odd), kInvSqrt2), mx::multiply(mx::subtract(even, odd), kInvSqrt2)};
}

mx::array haarIdwt(const mx::array& low, const mx::array& high, int length) {
    const mx::array even = mx::multiply(mx::add(low, high), kInvSqrt2);
    const mx::array odd = mx::multiply(mx::subtract(low, high), kInvSqrt2);
    const mx::array interleaved =
        mx::reshape(mx::stack({even, odd}, 2), {low.shape(0), 2 * low.shape(1), low.shape(2)});
    return mx::slice(interleaved, {0, 0, 0}, {low.shape(0), length, low.shape(2)});
}

}  // namespace acestep
