#include "video/ltx_audio.h"

#include "mx/conv.h"
#include "mx/ops.h"

namespace ltx_audio {
namespace {

mx::array withBias(const mx::array& y, const mx::array* bias) {
    if (bias == nullptr) return y;
    return mx::add(y, mx::reshape(*bias, {1, 1, -1}));
}

// Frames [start, stop) of x [B, T, C].
mx::array frames(const mx::array& x, int start, int stop) {
    return mx::slice(x, {0, start, 0}, {x.shape(0), stop, x.shape(2)});
}

mx::array depthwise(const mx::array& filter, int channels) {
    const int taps = filter.shape(1) * filter.shape(2);
    return mx::contiguous(mx::broadcast_to(mx::reshape(filter, {1, taps, 1}), {channels, taps, 1}));
}

mx::array padded(const mx::array& x, int right) {
    const int t = x.shape(1);
    return mx::concatenate({mx::repeat(frames(x, 0, 1), 5, 1), x, mx::repeat(frames(x, t - 1, t), right, 1)}, 1);
}

}  // namespace

base::Result<mx::array> depthwiseFilter(const mx::array& filter, int channels) {
    return mx::capture([&] { return depthwise(filter, channels); });
}

base::Result<mx::array> replicatePad(const mx::array& x, int right) {
    return mx::capture([&] { return padded(x, right); });
}

base::Result<mx::array> antiAliasSnakeBeta(const mx::array& x, const mx::array& alpha, const mx::array& beta,
                                           const mx::array& upFilter, const mx::array& downFilter) {
    return mx::capture([&] {
        const int c = x.shape(2);
        mx::array y = mx::conv_transpose1d(mx::contiguous(padded(x, 5)), depthwise(upFilter, c), 2, 0, 1, 0, c);
        y = mx::multiply(y, mx::array(2.0f));
        y = mx::contiguous(frames(y, 15, y.shape(1) - 15));
        const int ca = alpha.shape(0);
        const mx::array a = mx::exp(mx::reshape(alpha, {1, 1, ca}));
        const mx::array b = mx::exp(mx::reshape(beta, {1, 1, ca}));
        const mx::array s = mx::sin(mx::multiply(y, a));
        y = mx::add(y, mx::multiply(mx::multiply(s, s), mx::divide(mx::array(1.0f), mx::add(b, mx::array(1e-9f)))));
        return mx::conv1d(mx::contiguous(padded(y, 6)), depthwise(downFilter, c), 2, 0, 1, c);
    });
}

base::Result<mx::array> conv1dMlx(const mx::array& x, const mx::array& weight, const mx::array* bias, int stride,
                                  int padding, int dilation, int groups) {
    return mx::capture([&] {
        return withBias(mx::conv1d(mx::contiguous(x), mx::contiguous(weight), stride, padding, dilation, groups),
                        bias);
    });
}

base::Result<mx::array> convTranspose1dMlx(const mx::array& x, const mx::array& weight, const mx::array* bias,
                                           int stride, int padding, int outputPadding, int groups) {
    return mx::capture([&] {
        return withBias(mx::conv_transpose1d(mx::contiguous(x), mx::contiguous(weight), stride, padding, 1,
                                             outputPadding, groups),
                        bias);
    });
}

}  // namespace ltx_audio
