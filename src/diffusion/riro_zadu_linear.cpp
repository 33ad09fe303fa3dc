/*
 * Loads the weights of linear layers and norms from a weight map, and decides at each product of a
 * quantized layer whether its weight is dequantized first. Casts are computed while loading, so a
 * failing cast comes back as an error from the load and not from a later product. WeightTaker puts
 * presence and shape checks in front of the same loading code and keeps its first error, which
 * lets a network take its tensors in a row and test failed() once at the end. The dequantizing
 * rule is attached to a layer as a function and reads the process-wide setting when it runs.
 */
#include "diffusion/riro_zadu_linear.h"

#include <charconv>
#include <string>

#include "base/logger.h"
#include "base/switches.h"
#include "mx/ops.h"

namespace riro_zadu {
namespace {

constexpr std::uint64_t kDefaultFloor = 2048;

// The installed override, and whether the engagement line has been written:
// read and written on the inference thread only.
std::optional<DqGemmSetting> installedOverride;
bool engagementLogged = false;

std::string joined(std::string_view prefix, std::string_view suffix) {
    std::string name(prefix);
    name.append(suffix);
    return name;
}

// The array `make` records, computed; MlxError when recording or computing fails.
template <class F>
base::Result<mx::array> evaluated(F make) {
    // The array runtime is lazy, so eval() has to run inside the capture; otherwise a failed
    // computation would surface later, at the first use of the array.
    return mx::capture([&] {
        mx::array a = make();
        a.eval();
        return a;
    });
}

base::Result<mx::array> castOf(const weight_map::WeightMap& map, const std::string& name, mx::Dtype dtype) {
    auto taken = ownWeight(map, name);
    if (!taken) return taken;
    return evaluated([&] { return mx::astype(*taken, dtype); });
}

// The dq-gemm rule of the loaded layers: the active setting decides, and the
// first engagement of the process is logged at the info level.
bool takesDequantizedProduct(const MfLinear& layer, const mx::array& x) {
    // Read at each call and not stored in the layer, so a DqGemmOverride also affects layers that
    // are already loaded.
    const DqGemmSetting setting = activeDqGemm();
    if (!engagesDqGemm(setting, layer.bits, x.shape())) return false;
    if (!engagementLogged) {
        engagementLogged = true;
        // The division is reached only after engagesDqGemm has refused a shape with no dimensions
        // or a last dimension of 0.
        base::logging::info("[mf-linear] dq-gemm engaged (rows={}, floor={})", x.size() / x.shape(-1),
                            setting.floor);
    }
    return true;
}

}  // namespace

void WeightTaker::norm(std::string_view prefix, int width, mx::array& into) {
    const std::string name = joined(prefix, ".weight");
    // failed() must be tested first: shapeIs would log a second line and replace the error already
    // kept.
    if (failed() || !shapeIs(name, {width})) return;
    keepCast(name, mx::float32, into);
}

void WeightTaker::normBias(std::string_view prefix, int width, mx::array& into) {
    const std::string name = joined(prefix, ".bias");
    if (failed() || !shapeIs(name, {width})) return;
    keepCast(name, mx::float32, into);
}

void WeightTaker::tensor(const std::string& name, const mx::Shape& shape, mx::array& into) {
    if (failed() || !shapeIs(name, shape)) return;
    keepCast(name, dtype_, into);
}

void WeightTaker::linear(std::string_view prefix, int in, int out, bool withBias, MfLinear& into) {
    if (failed() || !check(weight_map::checkLinear(map_, prefix, in, out))) return;
    // Tested here so that a missing tensor is reported with this taker's lines; loadMfLinear would
    // report it through ownWeight's fixed line and error.
    if (!present(joined(prefix, ".weight"))) return;
    if (map_.find(joined(prefix, ".scales")) && !present(joined(prefix, ".biases"))) return;
    auto layer = loadMfLinear(map_, prefix, static_cast<std::uint32_t>(in), dtype_);
    if (!layer) {
        error_ = layer.error();
        return;
    }
    if (withBias) {
        const std::string biasName = joined(prefix, ".bias");
        if (!shapeIs(biasName, {out})) return;
        mx::array bias;
        keepCast(biasName, dtype_, bias);
        if (failed()) return;
        layer->bias = std::move(bias);
    }
    // Assigned last, so a failure at any step leaves the caller's layer as it was.
    into = std::move(*layer);
}

bool WeightTaker::present(const std::string& name) {
    if (map_.find(name)) return true;
    base::logging::err("{}{}", lines_.missing, name);
    error_ = base::Error{std::string(lines_.missingError), name};
    return false;
}

bool WeightTaker::shapeIs(const std::string& name, const mx::Shape& expected) {
    // Presence comes first, so an absent tensor is reported as missing and not as a mismatch.
    return present(name) && check(weight_map::checkShape(map_, name, expected));
}

bool WeightTaker::check(base::Result<void> fits) {
    if (fits) return true;
    base::logging::err("{} WEIGHT SHAPE MISMATCH: {}", lines_.tag, fits.error().detail);
    error_ = fits.error();
    return false;
}

void WeightTaker::keepCast(const std::string& name, mx::Dtype dtype, mx::array& into) {
    // Dereferences the lookup unchecked: callers must have passed shapeIs for this name.
    auto cast = evaluated([&] { return mx::astype(*map_.find(name), dtype); });
    if (!cast) error_ = cast.error();
    else into = std::move(*cast);
}

base::Result<mx::array> ownWeight(const weight_map::WeightMap& map, std::string_view name) {
    if (const mx::array* found = map.find(name)) return *found;
    base::logging::err("[rirozadu] MISSING VAE WEIGHT: {}", name);
    return base::fail("MissingRiroZaduWeight", std::string(name));
}

base::Result<mx::array> loadVec(const weight_map::WeightMap& map, std::string_view prefix) {
    return castOf(map, joined(prefix, ".weight"), mx::float32);
}

base::Result<mx::array> loadVecBias(const weight_map::WeightMap& map, std::string_view prefix) {
    return castOf(map, joined(prefix, ".bias"), mx::float32);
}

base::Result<mx::array> loadVecDt(const weight_map::WeightMap& map, std::string_view prefix, mx::Dtype dtype) {
    return castOf(map, joined(prefix, ".bias"), dtype);
}

base::Result<MfLinear> loadMfLinear(const weight_map::WeightMap& map, std::string_view prefix,
                                    std::uint32_t inWidth, mx::Dtype dtype) {
    MfLinear layer;
    layer.inputType = dtype;
    // The presence of the scales alone selects the quantized form; a dense layer never looks for
    // ".biases".
    const mx::array* scales = map.find(joined(prefix, ".scales"));
    if (!scales) {
        auto w = ownWeight(map, joined(prefix, ".weight"));
        if (!w) return std::unexpected(w.error());
        // The transposed view of the [out, in] rows: the product reads a
        // weight held that way as it is, while a copy laid out [in, out]
        // takes the array runtime's slower general path.
        auto cast = evaluated([&] { return mx::astype(*w, dtype); });
        if (!cast) return std::unexpected(cast.error());
        auto transposed = evaluated([&] { return mx::transpose(*cast, {1, 0}); });
        if (!transposed) return std::unexpected(transposed.error());
        layer.weight = std::move(*transposed);
        layer.weightTransposed = true;
        layer.bits = 0;
        layer.groupSize = 0;
        return layer;
    }
    auto w = ownWeight(map, joined(prefix, ".weight"));
    if (!w) return std::unexpected(w.error());
    auto b = ownWeight(map, joined(prefix, ".biases"));
    if (!b) return std::unexpected(b.error());
    // Must precede the shape(1) reads below, which need a second dimension.
    if (w->ndim() != 2 || scales->ndim() != 2)
        return base::fail("MlxError", std::string(prefix) + ": a quantized weight and its scales are matrices");
    const auto words = static_cast<std::uint32_t>(w->shape(1));
    const auto groups = static_cast<std::uint32_t>(scales->shape(1));
    auto s = evaluated([&] { return mx::astype(*scales, dtype); });
    auto o = evaluated([&] { return mx::astype(*b, dtype); });
    if (!s || !o) return std::unexpected(s ? o.error() : s.error());
    // Kept without a cast: the words are packed codes, and converting them to the compute type
    // would destroy them.
    layer.weight = std::move(*w);
    layer.scales = std::move(*s);
    layer.biases = std::move(*o);
    // With inWidth 1024, 128 words per row give 128 × 32 / 1024 = 4 bits, and 16 groups give a
    // group size of 64. Multiplying first matters, as 128 / 1024 is 0 in integers.
    layer.bits = inWidth == 0 ? 0 : static_cast<int>(words * 32u / inWidth);
    layer.groupSize = groups == 0 ? 0 : static_cast<int>(inWidth / groups);
    layer.dequantizedProduct = takesDequantizedProduct;
    return layer;
}

DqGemmSetting parseDqGemm(const std::optional<std::string>& value) {
    if (!value || value->empty() || *value == "0") return {};
    if (*value == "1") return {true, kDefaultFloor};
    std::uint64_t floor = 0;
    const char* end = value->data() + value->size();
    const auto [at, ec] = std::from_chars(value->data(), end, floor);
    // The whole text must be one number in range: "2048x" stops before the end, while "+5", " 5"
    // and a value beyond 64 bits fail to parse, so each of them turns the rule off.
    if (ec != std::errc() || at != end) return {};
    return {true, floor};
}

DqGemmSetting activeDqGemm() {
    // An installed override wins even when its setting is disabled, which is how a scope can
    // switch the rule off.
    return installedOverride ? *installedOverride : parseDqGemm(base::switches().mf_dq_gemm);
}

bool engagesDqGemm(const DqGemmSetting& setting, int bits, const mx::Shape& input) {
    if (!setting.enabled) return false;
    if (bits < 2 || bits > 8 || bits == 7) return false;
    if (input.empty() || input.back() == 0) return false;
    std::uint64_t elements = 1;
    for (int d : input) elements *= static_cast<std::uint64_t>(d);
    // An input of [2, 1024, 64] has 131072 / 64 = 2048 rows and just meets a floor of 2048; [1,
    // 1024, 64] has 1024 and does not.
    return elements / static_cast<std::uint64_t>(input.back()) >= setting.floor;
}

// saved_ is initialized before the body overwrites the global. Nested overrides must end in
// reverse order, or an outer one's setting is put back too late.
DqGemmOverride::DqGemmOverride(DqGemmSetting setting) : saved_(installedOverride) { installedOverride = setting; }

DqGemmOverride::~DqGemmOverride() { installedOverride = saved_; }

}  // namespace riro_zadu
