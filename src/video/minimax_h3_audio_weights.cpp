/*
 * Finds the audio autoencoder's tensors by name and applies them as convolutions and activations.
 * A layer builds its tensor names from a prefix, looks them up in the weight map, reorders
 * convolution kernels and hands everything to the ltx_audio routines. Failures leave as
 * exceptions: lookups log a line and throw their own types, while valueOf turns a failed ltx_audio
 * result into a plain runtime_error.
 */
#include "video/minimax_h3_audio_weights.h"

#include "base/logger.h"
#include "mx/ops.h"
#include "video/ltx_audio.h"

namespace minimax_h3_audio {
namespace {

std::string joined(std::string_view prefix, std::string_view suffix) {
    std::string name(prefix);
    name.append(suffix);
    return name;
}

}  // namespace

const mx::array& required(const weight_map::WeightMap& map, std::string_view name) {
    if (const mx::array* found = map.find(name)) return *found;
    base::logging::err("[minimax-h3-audio] MISSING WEIGHT: {}", name);
    throw MissingTensor(std::string(name));
}

const mx::array& requiredFitting(const weight_map::WeightMap& map, std::string_view name, int rank, int dim,
                                 int size) {
    const mx::array& tensor = required(map, name);
    // The rank is tested first, so shape(dim) is only read on a tensor that has that dimension.
    if (static_cast<int>(tensor.ndim()) == rank && tensor.shape(dim) == size) return tensor;
    // In the message -1 marks the dimensions that are not checked: rank 3, dim 1, size 128 gives
    // {-1, 128, -1}.
    mx::Shape expected(rank, -1);
    expected[dim] = size;
    const std::string detail = weight_map::shapeMismatch(name, tensor.shape(), weight_map::shapeText(expected)).detail;
    base::logging::err("[minimax-h3-audio] WEIGHT SHAPE MISMATCH: {}", detail);
    throw MisshapenTensor(detail);
}

// Null means the layer has no bias, which is not an error, so nothing is logged or thrown.
const mx::array* optionalBias(const weight_map::WeightMap& map, std::string_view prefix) {
    return map.find(joined(prefix, ".bias"));
}

mx::array valueOf(base::Result<mx::array> result) {
    // Only the detail text survives; run() then reports it as MlxError, because the exception is
    // neither of the two tensor types.
    if (!result) throw std::runtime_error(result.error().detail);
    return std::move(*result);
}

mx::array conv(const weight_map::WeightMap& map, std::string_view prefix, const mx::array& x, int stride,
               int padding, int dilation) {
    // x carries its channels last, so shape(2) is checked against the kernel's stored input
    // dimension before the reorder: for 32 channels a [64, 32, 7] weight passes and becomes [64,
    // 7, 32].
    const mx::array weight = mx::transpose(requiredFitting(map, joined(prefix, ".weight"), 3, 1, x.shape(2)), {0, 2, 1});
    return valueOf(ltx_audio::conv1dMlx(x, weight, optionalBias(map, prefix), stride, padding, dilation, 1));
}

mx::array convTranspose(const weight_map::WeightMap& map, std::string_view prefix, const mx::array& x, int stride,
                        int padding) {
    // Here the stored kernel has its input channels first, hence the check on dimension 0: for 256
    // channels a [256, 128, 8] weight becomes [128, 8, 256].
    const mx::array weight = mx::transpose(requiredFitting(map, joined(prefix, ".weight"), 3, 0, x.shape(2)), {1, 2, 0});
    return valueOf(ltx_audio::convTranspose1dMlx(x, weight, optionalBias(map, prefix), stride, padding, 0, 1));
}

mx::array actAt(const weight_map::WeightMap& map, std::string_view prefix, const mx::array& x) {
    // The four lookups run in this order, so the first one absent is the one reported. Their
    // shapes are not checked here.
    const mx::array& alpha = required(map, joined(prefix, ".act.alpha"));
    const mx::array& beta = required(map, joined(prefix, ".act.beta"));
    const mx::array& up = required(map, joined(prefix, ".upsample.filter"));
    const mx::array& down = required(map, joined(prefix, ".downsample.lowpass.filter"));
    return valueOf(ltx_audio::antiAliasSnakeBeta(x, alpha, beta, up, down));
}

}  // namespace minimax_h3_audio
