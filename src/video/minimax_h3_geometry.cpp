#include "video/minimax_h3_geometry.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace minimax_h3 {
namespace {

// Dimension `dim` of the named tensor, or `fallback` when it is absent or has fewer dimensions.
int dimOf(const weight_map::WeightMap& map, const std::string& name, int dim, int fallback) {
    const mx::array* found = map.find(name);
    if (!found || static_cast<int>(found->ndim()) <= dim) return fallback;
    return found->shape(dim);
}

// A positive whole number of the object's key, clamped to int's range, or `fallback`.
int countOf(const nlohmann::json& object, const char* key, int fallback) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_unsigned()) return fallback;
    const std::uint64_t value = it->get<std::uint64_t>();
    if (value == 0) return fallback;
    return static_cast<int>(std::min<std::uint64_t>(value, INT32_MAX));
}

}  // namespace

Geometry videoVaeGeometry(std::string_view configText, const weight_map::WeightMap& map) {
    Geometry g;
    VideoEncoderSizes& e = g.videoEncoder;
    e.baseWidth = dimOf(map, "encoder.conv_in.weight", 0, e.baseWidth);
    for (int level = 0; level < 6; ++level) {
        const std::string conv1 = "encoder.down." + std::to_string(level) + ".block.0.conv1.weight";
        e.levelWidths[level] = dimOf(map, conv1, 0, e.baseWidth * e.levelWidths[level] / 128);
    }
    e.outWidth = dimOf(map, "encoder.conv_out.weight", 0, e.outWidth);
    e.momentWidth = dimOf(map, "quant_conv.weight", 0, e.momentWidth);

    VideoDecoderSizes& d = g.videoDecoder;
    const int width = dimOf(map, "decoder.x_embedder.weight", 0, d.width());
    const int present = weight_map::numberedCount(map, "decoder.transformer_blocks.");
    if (present > 0) d.layers = present;
    d.feedForward = dimOf(map, "decoder.transformer_blocks.0.ff.w2.weight", 1, d.feedForward);

    const nlohmann::json config = nlohmann::json::parse(configText, nullptr, false);
    const nlohmann::json* vae = nullptr;
    if (config.is_object()) {
        const auto it = config.find("video_vae");
        if (it != config.end() && it->is_object()) vae = &*it;
    }
    if (vae) {
        e.groups = countOf(*vae, "norm_num_groups", e.groups);
        d.heads = countOf(*vae, "num_attention_heads", d.heads);
        d.layers = countOf(*vae, "num_layers", d.layers);
    }
    d.headWidth = width / d.heads;
    return g;
}

}  // namespace minimax_h3
