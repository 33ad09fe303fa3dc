/*
 * Works out network sizes from tensor shapes, and takes from the config's JSON the counts that
 * shapes cannot show. Nothing here reports an error: a missing tensor or unusable value falls back
 * to a default or to a size derived from those already read, and the loaders do the refusing.
 * Several sizes are computed from earlier ones, so the order of the assignments matters.
 */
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
    // Negative numbers, fractions, strings and even 8.0 are not unsigned integers to the parser
    // and give the fallback.
    if (it == object.end() || !it->is_number_unsigned()) return fallback;
    const std::uint64_t value = it->get<std::uint64_t>();
    // Zero is turned away because some of these counts divide later, such as the decoder's heads.
    if (value == 0) return fallback;
    // Clamping before the cast keeps a huge value positive: 5000000000 becomes 2147483647.
    return static_cast<int>(std::min<std::uint64_t>(value, INT32_MAX));
}

// The input width of the linear layer under `prefix`: a dense weight's
// columns, a quantized one's packed words × 32 / bits; `fallback` when absent.
int inWidthOf(const weight_map::WeightMap& map, const std::string& prefix, int bits, int fallback) {
    const int columns = dimOf(map, prefix + ".weight", 1, -1);
    if (columns < 0) return fallback;
    // The presence of scales marks a quantized layer. At 4 bits a row of 14336 inputs is packed
    // into 1792 words, and 1792 * 32 / 4 gives 14336 back. The product is taken in 64 bits so that
    // it cannot overflow int.
    if (!map.find(prefix + ".scales")) return columns;
    return static_cast<int>(std::min<std::int64_t>(std::int64_t{columns} * 32 / std::max(bits, 1), INT32_MAX));
}

// The object under `key` of a JSON text, or null.
nlohmann::json objectOf(std::string_view text, const char* key) {
    // With exceptions turned off, malformed text parses to a discarded value, which is not an
    // object and so ends as null.
    const nlohmann::json config = nlohmann::json::parse(text, nullptr, false);
    if (!config.is_object()) return nullptr;
    const auto it = config.find(key);
    if (it == config.end() || !it->is_object()) return nullptr;
    // Returns a copy, since the parsed document is local to this function.
    return *it;
}

}  // namespace

DitConfig ditConfig(const weight_map::WeightMap& map, int bits) {
    DitConfig c;
    c.hidden = dimOf(map, "video_patch_proj.weight", 0, c.hidden);
    // A video token holds a 2 x 2 patch, so 96 columns mean 24 channels. The fallback is already
    // multiplied by 4, and the division restores the default.
    c.videoChannels = dimOf(map, "video_patch_proj.weight", 1, c.videoTokenWidth()) / 4;
    c.audioChannels = dimOf(map, "audio_patch_proj.weight", 1, c.audioChannels);
    c.conditionWidth = inWidthOf(map, "condition_proj", bits, c.conditionWidth);
    c.adalnIn = dimOf(map, "time_embedder.proj_out.weight", 0, c.adalnIn);
    c.freqDim = dimOf(map, "time_embedder.proj_in.weight", 1, c.freqDim);
    c.ropeFreqsPerAxis = dimOf(map, "rope.inv_freq", 0, c.ropeFreqsPerAxis);
    c.headDim = dimOf(map, "blocks.0.attn.q_norm.weight", 0, c.headDim);
    // Needs headDim from the line above. Packing shrinks columns only, so the rows can be read
    // directly even when quantized: 21504 / 3 / 128 = 56 heads. Without the tensor the same
    // division returns the default head count.
    const int qkvRows = dimOf(map, "blocks.0.attn.qkv_proj.weight", 0, 3 * c.attnWidth());
    c.heads = std::max(1, qkvRows / 3 / std::max(c.headDim, 1));
    // Read from fc2, whose input is the gated width itself, while fc1's output is double that.
    c.mlpHidden = inWidthOf(map, "blocks.0.mlp.fc2", bits, c.mlpHidden);
    // With no blocks at all the default depth stays, so loadDit refuses the map, naming blocks.0,
    // instead of building an empty model.
    if (const int present = weight_map::numberedCount(map, "blocks."); present > 0) c.depth = present;
    if (const int present = weight_map::numberedCount(map, "token_refiner.blocks."); present > 0)
        c.refinerDepth = present;
    return c;
}

void textEncoderGeometry(std::string_view configText, const weight_map::WeightMap& map, Geometry& into, int bits) {
    TextEncoderSizes& t = into.textEncoder;
    const std::string layer0 = "model.layers.0.";
    t.hidden = dimOf(map, "model.embed_tokens.weight", 1, t.hidden);
    t.headDim = dimOf(map, layer0 + "self_attn.q_norm.weight", 0, t.headDim);
    const int head = std::max(t.headDim, 1);
    // The fallback is multiplied by the head width so that the division gives the default back.
    // With the default sizes, 8192 rows / 128 make 64 heads, and k_proj's 1024 make 8.
    t.heads = std::max(1, dimOf(map, layer0 + "self_attn.q_proj.weight", 0, t.heads * head) / head);
    t.kvHeads = std::max(1, dimOf(map, layer0 + "self_attn.k_proj.weight", 0, t.kvHeads * head) / head);
    t.mlp = inWidthOf(map, layer0 + "mlp.down_proj", bits, t.mlp);
    if (const int present = weight_map::numberedCount(map, "model.layers."); present > 0) t.layers = present;

    riro_zadu::VisionConfig& v = into.vision;
    const std::string p = v.prefix;
    v.hidden = dimOf(map, p + ".patch_embed.proj.weight", 0, v.hidden);
    v.intermediate = dimOf(map, p + ".blocks.0.mlp.linear_fc1.weight", 0, v.intermediate);
    // Falls back to the text width found above, not to the tower's own default, so t.hidden has to
    // be set first.
    v.outHidden = dimOf(map, p + ".merger.linear_fc2.weight", 0, t.hidden);
    if (const int present = weight_map::numberedCount(map, p + ".blocks."); present > 0) v.depth = present;
    const nlohmann::json encoder = objectOf(configText, "text_encoder");
    if (encoder.is_object()) {
        v.heads = countOf(encoder, "vision_num_heads", v.heads);
        t.visionStart = countOf(encoder, "vision_start_token_id", t.visionStart);
        t.visionEnd = countOf(encoder, "vision_end_token_id", t.visionEnd);
        const auto taps = encoder.find("deepstack_visual_indexes");
        // A list of any other length is ignored whole. Within a list of three, an entry of the
        // wrong kind keeps its own default. Zero is accepted here, unlike in countOf, because it
        // is a valid block number.
        if (taps != encoder.end() && taps->is_array() && taps->size() == 3) {
            for (std::size_t k = 0; k < 3; ++k)
                if ((*taps)[k].is_number_unsigned())
                    v.deepStackTaps[k] = static_cast<int>(std::min<std::uint64_t>((*taps)[k].get<std::uint64_t>(), INT32_MAX));
        }
    }
}

Geometry videoVaeGeometry(std::string_view configText, const weight_map::WeightMap& map) {
    Geometry g;
    VideoEncoderSizes& e = g.videoEncoder;
    e.baseWidth = dimOf(map, "encoder.conv_in.weight", 0, e.baseWidth);
    for (int level = 0; level < 6; ++level) {
        const std::string conv1 = "encoder.down." + std::to_string(level) + ".block.0.conv1.weight";
        // The entry still holds its default when the fallback is computed, so it scales with the
        // base width found: a base of 64 makes level 1 64 * 256 / 128 = 128.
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
    // Points into `config`, which must therefore outlive its use.
    const nlohmann::json* vae = nullptr;
    if (config.is_object()) {
        const auto it = config.find("video_vae");
        if (it != config.end() && it->is_object()) vae = &*it;
    }
    if (vae) {
        e.groups = countOf(*vae, "norm_num_groups", e.groups);
        d.heads = countOf(*vae, "num_attention_heads", d.heads);
        // Runs after the block count, so a configured depth wins over the number of blocks
        // present.
        d.layers = countOf(*vae, "num_layers", d.layers);
    }
    // Left until the configured head count is known: a width of 2048 gives 64 with 32 heads and
    // 128 with 16. countOf does not return zero for a nonzero default, so the divisor is positive.
    d.headWidth = width / d.heads;
    return g;
}

}  // namespace minimax_h3
