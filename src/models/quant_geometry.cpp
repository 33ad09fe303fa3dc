#include "models/quant_geometry.h"

#include <algorithm>

namespace model {
namespace {

constexpr std::uint8_t kAffine = 0, kNvfp4 = 1, kMxfp4 = 2, kMxfp8 = 3;

// Last dimension of an array with at least two dimensions, else 0.
std::uint64_t lastDim(const mx::array& a) {
    if (!a.valid() || a.ndim() < 2) return 0;
    return static_cast<std::uint64_t>(a.shape(-1));
}

}  // namespace

const char* quantModeName(std::uint8_t mode) {
    switch (mode & 3) {
        case kNvfp4: return "nvfp4";
        case kMxfp4: return "mxfp4";
        case kMxfp8: return "mxfp8";
        default: return "affine";
    }
}

std::optional<QuantParams> affineParamsFromGeometry(const mx::array& weight, const mx::array& scales,
                                                    std::uint32_t in_width) {
    if (!scales.valid() || in_width == 0 || !weight.valid()) return std::nullopt;
    const std::uint64_t c = lastDim(weight), s = lastDim(scales);
    if (c == 0 || s == 0) return std::nullopt;
    const std::uint64_t packed_bits = c * 32;
    if (packed_bits % in_width != 0 || in_width % s != 0) return std::nullopt;
    const std::uint64_t bits = packed_bits / in_width;
    if (bits != 2 && bits != 3 && bits != 4 && bits != 5 && bits != 6 && bits != 8) return std::nullopt;
    const std::uint64_t group = in_width / s;
    if (group != 32 && group != 64 && group != 128) return std::nullopt;
    return QuantParams{static_cast<std::uint32_t>(bits), static_cast<std::uint32_t>(group), kAffine};
}

QuantParams computeQuantParams(const model::ModelConfig& config, const mx::array& weight, const mx::array& scales,
                               std::optional<std::uint32_t> in_width) {
    const std::uint64_t c = lastDim(weight), s = lastDim(scales);
    const std::uint64_t L = c * 32;
    const auto M = static_cast<std::uint8_t>(config.quant_mode);
    const QuantParams configured{config.quant_bits, config.quant_group_size, M};
    const bool have_width = in_width.has_value() && *in_width != 0;

    if (scales.valid() && scales.dtype() == mx::uint8) {
        if (M == kAffine) {
            const std::uint64_t group = (c == 0 || s == 0) ? 32 : L / (8 * s);
            return {8, static_cast<std::uint32_t>(group), kMxfp8};
        }
        if (have_width && c != 0 && s != 0) {
            const std::uint64_t w = *in_width;
            if (L % w != 0 || w % s != 0) return configured;
            const auto t = static_cast<std::uint32_t>(L / w), g = static_cast<std::uint32_t>(w / s);
            if (t == config.quant_bits && g == config.quant_group_size) return configured;
            if (t == 8 && g == 32) return {t, g, kMxfp8};
            if (t == 4 && g == 32) return {t, g, kMxfp4};
            if (t == 4 && g == 16) return {t, g, kNvfp4};
        }
        return configured;
    }
    if (M != kAffine) {
        if (have_width && c != 0 && s != 0) {
            const std::uint64_t w = *in_width;
            return {static_cast<std::uint32_t>(L / w), static_cast<std::uint32_t>(w / s), kAffine};
        }
        if (c != 0 && s != 0) return {static_cast<std::uint32_t>(std::max<std::uint64_t>(1, (L / s) / 64)), 64, kAffine};
        return {8, 64, kAffine};
    }
    if (have_width) {
        if (auto p = affineParamsFromGeometry(weight, scales, *in_width)) return *p;
    }
    const std::uint64_t denom = static_cast<std::uint64_t>(config.quant_group_size) * s;
    const std::uint32_t bits = (c != 0 && s != 0 && denom != 0) ? static_cast<std::uint32_t>(L / denom) : 4;
    return {bits, config.quant_group_size, kAffine};
}

}  // namespace model
