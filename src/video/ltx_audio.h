#pragma once
// The 1-D convolutions of the audio models, channels last: the input
// [B, T, C_in], the weight [C_out, K, C_in / groups] and an optional bias
// [C_out] added over the result [B, T_out, C_out].
#include "base/error.h"
#include "mx/array.h"

namespace ltx_audio {

// Errors: MlxError (shapes that do not fit).
base::Result<mx::array> conv1dMlx(const mx::array& x, const mx::array& weight, const mx::array* bias, int stride,
                                  int padding, int dilation, int groups);
// The transposed convolution (dilation 1): T_out = (T − 1) × stride − 2 ×
// padding + K − 1 + outputPadding + 1. Errors: MlxError.
base::Result<mx::array> convTranspose1dMlx(const mx::array& x, const mx::array& weight, const mx::array* bias,
                                           int stride, int padding, int outputPadding, int groups);

// The weight of a depthwise convolution applying one filter's taps to every
// channel: a filter [a, b, c] as [C, b·c, 1]. Errors: MlxError.
base::Result<mx::array> depthwiseFilter(const mx::array& filter, int channels);
// x [B, T, C] with 5 copies of frame 0 in front and `right` copies of frame
// T − 1 behind. Errors: MlxError.
base::Result<mx::array> replicatePad(const mx::array& x, int right);
// The anti-aliased SnakeBeta of x [B, T, C]: up-sampled by 2 through the up
// filter, y + sin²(y·e^alpha) / (e^beta + 1e-9) with alpha and beta [C]
// (log scales), then low-passed and down-sampled by 2 through the down
// filter. With 12-tap filters the result keeps T frames. Errors: MlxError.
base::Result<mx::array> antiAliasSnakeBeta(const mx::array& x, const mx::array& alpha, const mx::array& beta,
                                           const mx::array& upFilter, const mx::array& downFilter);

}  // namespace ltx_audio
