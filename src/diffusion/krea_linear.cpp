#include "diffusion/krea_linear.h"

#include "base/logger.h"
#include "mx/ops.h"

namespace krea {
namespace {

std::string joined(std::string_view name, std::string_view suffix) {
    std::string key(name);
    key.append(suffix);
    return key;
}

// a / b in unsigned 32-bit division, 0 for a zero divisor.
std::uint32_t quotient(std::uint32_t a, std::uint32_t b) { return b == 0 ? 0 : a / b; }

}  // namespace

base::Result<mx::array> ownWeight(const weight_map::WeightMap& map, std::string_view name) {
    if (const mx::array* found = map.find(name)) return *found;
    base::logging::err("[krea] MISSING WEIGHT: {}", name);
    return base::fail("MissingKreaWeight", std::string(name));
}

base::Result<mx::array> kreaNorm(const weight_map::WeightMap& map, std::string_view name) {
    auto w = ownWeight(map, name);
    if (!w) return w;
    return mx::capture([&] { return mx::astype(mx::add(*w, mx::array(1.0f, mx::float32)), mx::bfloat16); });
}

base::Result<MixedLinear> loadMixedLinear(const weight_map::WeightMap& map, std::string_view name, std::uint32_t in) {
    MixedLinear layer;
    if (const mx::array* scales = map.find(joined(name, ".scales"))) {
        auto weight = ownWeight(map, joined(name, ".weight"));
        if (!weight) return std::unexpected(weight.error());
        auto biases = ownWeight(map, joined(name, ".biases"));
        if (!biases) return std::unexpected(biases.error());
        const auto packed = static_cast<std::uint32_t>(weight->ndim() ? weight->shape(-1) : 0);
        const auto groups = static_cast<std::uint32_t>(scales->ndim() ? scales->shape(-1) : 0);
        layer.bits = static_cast<int>(quotient(packed * 32, in));
        layer.groupSize = static_cast<int>(quotient(in, groups));
        layer.weight = std::move(*weight);
        layer.scales = *scales;
        layer.biases = std::move(*biases);
    } else {
        auto weight = ownWeight(map, joined(name, ".weight"));
        if (!weight) return std::unexpected(weight.error());
        auto dense = mx::capture([&] {
            return mx::astype(mx::contiguous(mx::transpose(*weight, {1, 0})), mx::bfloat16);
        });
        if (!dense) return std::unexpected(dense.error());
        layer.weight = std::move(*dense);
        layer.bits = 0;
        layer.groupSize = 0;
        layer.weightTransposed = true;
    }
    if (const mx::array* bias = map.find(joined(name, ".bias"))) layer.bias = *bias;
    layer.inputType = mx::bfloat16;
    return layer;
}

mx::array sliceAxis(const mx::array& x, int axis, int start, int stop) {
    mx::Shape from(x.ndim(), 0), to = x.shape();
    const int a = axis < 0 ? axis + static_cast<int>(x.ndim()) : axis;
    from[a] = start;
    to[a] = stop;
    return mx::slice(x, from, to);
}

template <class T>
void Taker::keep(base::Result<T> taken, T& into) {
    if (!taken)
        error_ = taken.error();
    else
        into = std::move(*taken);
}

void Taker::array(const std::string& name, mx::array& into, std::optional<mx::Dtype> type) {
    if (!type) {
        if (!error_) keep(ownWeight(map_, name), into);
        return;
    }
    converted(name, into, [&](const mx::array& a) { return mx::astype(a, *type); });
}

void Taker::converted(const std::string& name, mx::array& into,
                      const std::function<mx::array(const mx::array&)>& convert) {
    if (error_) return;
    auto taken = ownWeight(map_, name);
    if (taken) taken = mx::capture([&] { return convert(*taken); });
    keep(std::move(taken), into);
}

void Taker::norm(const std::string& name, std::uint32_t width, mx::array& into) {
    if (!error_ && fits(weight_map::checkShape(map_, name, {static_cast<int>(width)}))) keep(kreaNorm(map_, name), into);
}

void Taker::linear(const std::string& name, std::uint32_t in, std::uint32_t out, MixedLinear& into) {
    if (!error_ && fits(weight_map::checkLinear(map_, name, static_cast<int>(in), static_cast<int>(out))))
        keep(loadMixedLinear(map_, name, in), into);
}

bool Taker::fits(base::Result<void> checked) {
    if (checked) return true;
    base::logging::err("[krea] WEIGHT SHAPE MISMATCH: {}", checked.error().detail);
    error_ = checked.error();
    return false;
}

std::optional<mx::array> Taker::optional(const std::string& name) const {
    if (const mx::array* found = map_.find(name)) return *found;
    return std::nullopt;
}

}  // namespace krea
