/*
 * Takes tensors out of a loaded weight map by name, builds linear and feed-forward layers from
 * them, and runs those layers. Loading reports failure through Result values, with array
 * exceptions caught by guarded or mx::capture, while the forward passes let them escape. A layer
 * settles at load whether it is dense or quantized, and forward and outFeatures then branch on
 * that flag. ShapeChecks works on the map alone and keeps the first mismatch in its status.
 */
#include "mesh/hunyuan3d_linear.h"

#include "base/logger.h"
#include "mesh/hunyuan3d.h"
#include "mx/fast.h"
#include "mx/ops.h"
#include "mx/quantized.h"

namespace hunyuan3d {

namespace {

constexpr float kNormEps = 1e-6f;

std::string joined(std::string_view prefix, std::string_view suffix) {
    std::string name(prefix);
    name.append(suffix);
    return name;
}

}  // namespace

base::Result<weight_map::WeightMap> loadFileWeights(std::string_view dir, std::string_view file,
                                                    std::string_view tag) {
    std::string path(dir);
    path += '/';
    path += file;
    auto map = weight_map::loadFile(path);
    if (!map) return std::unexpected(map.error());
    base::logging::info("{} loaded {} tensors from {}", tag, map->size(), file);
    return map;
}

base::Result<mx::array> ownWeight(const WeightSource& src, std::string_view name) {
    if (const mx::array* found = src.map.find(name)) return *found;
    base::logging::err("{} MISSING WEIGHT: {}", src.tag, name);
    return base::fail(std::string(src.missingError), std::string(name));
}

base::Result<mx::array> ownWeightAs(const WeightSource& src, std::string_view name, mx::Dtype dtype) {
    auto taken = ownWeight(src, name);
    if (!taken) return taken;
    // MLX arrays are lazy, so the eval belongs inside the capture: a failing conversion then
    // surfaces here as an error instead of at the first use of the tensor.
    return mx::capture([&] {
        mx::array converted = mx::astype(*taken, dtype);
        converted.eval();
        return converted;
    });
}

// With inFeatures 1024, a packed weight of 128 columns gives 128 × 32 / 1024 = 4 bits, and 16
// scale columns give groups of 64. A dense layer ignores inFeatures.
base::Result<MixedLinear> MixedLinear::load(const WeightSource& src, std::string_view prefix,
                                            std::uint32_t inFeatures) {
    return guarded([&]() -> base::Result<MixedLinear> {
        MixedLinear layer;
        if (auto taken = takeWeight(src, prefix, inFeatures, {1, 0}, layer); !taken)
            return std::unexpected(taken.error());
        // The bias is optional, so it is looked up directly; ownWeight would log its absence and
        // fail the load.
        if (const mx::array* bias = src.map.find(joined(prefix, ".bias"))) layer.bias = *bias;
        return layer;
    });
}

mx::array MixedLinear::forward(const mx::array& x) const {
    const mx::array x16 = mx::astype(x, mx::float16);
    // The packed weight is still [out, in], hence the transpose argument true; the dense one was
    // already transposed at load and multiplies as it is.
    mx::array y = quantized ? mx::quantized_matmul(x16, weight, *scales, *biases, true, static_cast<int>(groupSize),
                                                   static_cast<int>(bits), "affine")
                            : mx::matmul(x16, weight);
    return bias ? mx::add(y, *bias) : y;
}

// Rows count the outputs of a packed weight, columns those of a transposed dense one.
int MixedLinear::outFeatures() const { return quantized ? weight.shape(0) : weight.shape(1); }

base::Result<Mlp> Mlp::load(const WeightSource& src, std::string_view prefix, std::uint32_t fc1In,
                            std::uint32_t fc2In) {
    auto fc1 = MixedLinear::load(src, joined(prefix, ".fc1"), fc1In);
    if (!fc1) return std::unexpected(fc1.error());
    auto fc2 = MixedLinear::load(src, joined(prefix, ".fc2"), fc2In);
    if (!fc2) return std::unexpected(fc2.error());
    return Mlp{std::move(*fc1), std::move(*fc2)};
}

namespace {

int i32(std::uint32_t v) { return static_cast<int>(v); }

}  // namespace

// Once status_ holds an error, later checks are skipped, so the first mismatch is the one
// reported.
void ShapeChecks::tensor(const std::string& name, const mx::Shape& shape) {
    if (status_) status_ = weight_map::checkShape(map_, name, shape);
}

void ShapeChecks::linear(const std::string& prefix, std::uint32_t in, std::uint32_t out) {
    if (status_) status_ = weight_map::checkLinear(map_, prefix, i32(in), i32(out));
}

void ShapeChecks::conv(const std::string& prefix, std::uint32_t out, std::uint32_t in, int k) {
    tensor(prefix + ".weight", {i32(out), k, k, i32(in)});
    tensor(prefix + ".bias", {i32(out)});
}

void ShapeChecks::norm(const std::string& prefix, std::uint32_t width) {
    tensor(prefix + ".weight", {i32(width)});
    tensor(prefix + ".bias", {i32(width)});
}

// A scalar weight or one with no rows also yields the fallback. Axis 0 serves both kinds because
// the map still holds dense weights untransposed.
std::uint32_t ShapeChecks::rows(const std::string& prefix, std::uint32_t fallback) const {
    const mx::array* weight = map_.find(prefix + ".weight");
    if (weight == nullptr || weight->ndim() < 1 || weight->shape(0) <= 0) return fallback;
    return static_cast<std::uint32_t>(weight->shape(0));
}

mx::array Mlp::forward(const mx::array& x) const { return fc2.forward(geluErf(fc1.forward(x))); }

mx::array splitHeads(const mx::array& x, int heads, int headDim) {
    return mx::transpose(mx::reshape(x, {x.shape(0), x.shape(1), heads, headDim}), {0, 2, 1, 3});
}

// The sizes come from x before the transpose: [2, 8, 100, 64] becomes [2, 100, 512].
mx::array mergeHeads(const mx::array& x) {
    return mx::reshape(mx::transpose(x, {0, 2, 1, 3}), {x.shape(0), x.shape(2), x.shape(1) * x.shape(3)});
}

mx::array layerNorm(const mx::array& x, const mx::array& weight, const mx::array& bias) {
    return mx::fast::layer_norm(x, weight, bias, kNormEps);
}

std::string layerKey(std::string_view prefix, std::uint32_t index, std::string_view suffix) {
    std::string name(prefix);
    name += std::to_string(index);
    name.append(suffix);
    return name;
}

}  // namespace hunyuan3d
