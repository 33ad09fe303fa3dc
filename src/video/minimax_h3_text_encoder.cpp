/*
 * Turns a prompt of text and pictures into one row of hidden state per token, with a mask telling
 * text rows from picture rows. Pictures pass through the vision tower first; their features are
 * placed between marker embeddings, and the joined sequence runs through the text layers under
 * rotary positions. The row layout is computed in one place and shared by the positions, the
 * picture features and the mask, so these must agree on it. The text weights are loaded first; the
 * tower is loaded separately and must be there before a prompt with a picture is encoded.
 */
#include "video/minimax_h3_text_encoder.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/switches.h"
#include "mx/ops.h"

namespace minimax_h3 {
namespace {

// Picture features are fed in again after each of the first three layers; the layer index also
// picks the feature set.
constexpr int kDeepStackLayers = 3;
constexpr riro_zadu::WeightLines kOwnLines = {
    .missing = "[minimax-h3] MISSING WEIGHT: ", .missingError = "MissingMiniMaxH3Weight", .tag = "[minimax-h3]"};

// A picture's rows in the sequence: its tokens [start, start + n).
struct Span {
    std::int64_t start = 0, n = 0;
    std::uint32_t gridT = 1, gridH = 0, gridW = 0;
};

// The pictures' spans and the sequence length.
std::pair<std::vector<Span>, std::int64_t> layoutOf(std::span<const EncoderItem> items) {
    std::vector<Span> spans;
    std::int64_t rows = 0;
    for (const EncoderItem& item : items) {
        if (!item.isVision) {
            rows += static_cast<std::int64_t>(item.ids.size());
            continue;
        }
        // Four patches make one token: a 1 × 32 × 48 grid gives 384 tokens and, with its two
        // markers, 386 rows.
        const std::int64_t n = std::int64_t{item.gridT} * item.gridH * item.gridW / 4;
        // The extra one steps over the start marker, so start is the first picture token.
        spans.push_back({rows + 1, n, item.gridT, item.gridH, item.gridW});
        rows += n + 2;
    }
    return {spans, rows};
}

riro_zadu::TextEncoderGeometry layerGeometry(const TextEncoderSizes& s) {
    return {.layers = s.layers, .hidden = s.hidden, .heads = s.heads, .kvHeads = s.kvHeads, .headDim = s.headDim,
            .intermediate = s.mlp, .ropeBase = s.ropeTheta, .rmsEps = s.rmsEps};
}

}  // namespace

mx::array patchRows(const EncoderItem& item) {
    const int gh = static_cast<int>(item.gridH), gw = static_cast<int>(item.gridW);
    // Splits two frames of three channels into 16-pixel patches grouped in 2 × 2 cells, so both
    // grid sides must be even.
    const mx::array x = mx::reshape(item.pixels, {1, 2, 3, gh / 2, 2, 16, gw / 2, 2, 16});
    // Cells come first, then the four patches of a cell, then channel, frame and pixels. In a 4 ×
    // 6 grid, rows 0 to 3 are patches (0,0), (0,1), (1,0) and (1,1), which keeps each future
    // token's patches together.
    const mx::array t = mx::transpose(x, {0, 3, 6, 4, 7, 2, 1, 5, 8});
    return mx::contiguous(mx::reshape(t, {gh * gw, riro_zadu::kPatchValues}));
}

// Unset or any text other than "0" means on.
bool visionSwitchOn(const std::optional<std::string>& value) { return !value || *value != "0"; }

VisionOptions visionOptionsFromSwitches() {
    const base::Switches& s = base::switches();
    return {.threeAxisPositions = visionSwitchOn(s.minimax_h3_vision_mrope),
            .deepStack = visionSwitchOn(s.minimax_h3_vision_deepstack)};
}

std::vector<std::int64_t> rowPositions(std::span<const EncoderItem> items, bool threeAxis) {
    const auto [spans, rows] = layoutOf(items);
    std::vector<std::int64_t> pos(static_cast<std::size_t>(rows) * 3);
    // Plain text has the same position on all three axes, which is also the whole answer when
    // three-axis positions are off.
    for (std::int64_t r = 0; r < rows; ++r) std::fill_n(pos.begin() + r * 3, 3, r);
    if (!threeAxis) return pos;
    // What to add to a row index to get its position, after the pictures handled so far.
    std::int64_t offset = 0;
    for (const Span& s : spans) {
        // A picture advances the positions by half its longest grid side, not by its token count.
        // After 10 text rows, a 1 × 4 × 6 grid has start 11, n 6 and base 11; the token k = 4 gets
        // (11, 12, 12), and the end marker at row 17 gets 11 + 3 = 14.
        const std::int64_t m = std::max({s.gridT, s.gridH, s.gridW}), base = s.start + offset;
        // Renumbers everything to the end of the sequence; a later picture then overwrites its own
        // part, so spans must be taken in order.
        for (std::int64_t r = s.start + s.n; r < rows; ++r) std::fill_n(pos.begin() + r * 3, 3, base + m / 2 + (r - s.start - s.n));
        const std::int64_t mergedRows = std::max<std::int64_t>(1, s.gridH / 2);
        // Rounded up so that k / perRow stays below the number of merged rows.
        const std::int64_t perRow = (s.n + mergedRows - 1) / mergedRows, columns = std::max<std::int64_t>(1, s.gridW / 2);
        for (std::int64_t k = 0; k < s.n; ++k) {
            const std::size_t at = static_cast<std::size_t>(s.start + k) * 3;
            pos[at] = base;
            pos[at + 1] = base + k / perRow;
            pos[at + 2] = base + k % columns;
        }
        // In the example above this is 3 - 6 = -3, which takes row 17 to 14.
        offset += m / 2 - s.n;
    }
    return pos;
}

riro_zadu::RotaryTables encoderRope(std::span<const std::int64_t> positions, const TextEncoderSizes& sizes,
                                    mx::Dtype dtype) {
    const int d = sizes.headDim, half = d / 2, rows = static_cast<int>(positions.size() / 3);
    std::vector<float> cos(static_cast<std::size_t>(rows) * d), sin(cos.size());
    for (int j = 0; j < half; ++j) {
        const double inv = 1.0 / std::pow(sizes.ropeTheta, 2.0 * j / d);
        // Up to the limit the frequencies take turns over the axes: j = 0, 1, 2, 3 read axes 0, 1,
        // 2, 0. Beyond it they read axis 0. For text rows the choice makes no difference, as the
        // three positions are equal.
        const int axis = j <= sizes.interleaveLimit && j % 3 != 0 ? j % 3 : 0;
        for (int r = 0; r < rows; ++r) {
            const double angle = static_cast<double>(positions[static_cast<std::size_t>(r) * 3 + axis]) * inv;
            const std::size_t at = static_cast<std::size_t>(r) * d + j;
            // Channel j and channel j + half share one angle, so each value is written to both
            // halves of the table.
            cos[at] = cos[at + half] = static_cast<float>(std::cos(angle));
            sin[at] = sin[at + half] = static_cast<float>(std::sin(angle));
        }
    }
    return {mx::astype(mx::array(cos.data(), {rows, d}), dtype), mx::astype(mx::array(sin.data(), {rows, d}), dtype)};
}

base::Result<void> TextEncoder::loadTower(const weight_map::WeightMap& map, const riro_zadu::VisionConfig& config) {
    // A second call keeps the tower already loaded, whatever map or config it is given.
    if (tower) return {};
    auto loaded = riro_zadu::loadVisionTower(map, config, dtype);
    if (!loaded) return std::unexpected(loaded.error());
    tower = std::move(*loaded);
    return {};
}

base::Result<EncodedPrompt> TextEncoder::encodeItems(std::span<const EncoderItem> items,
                                                     const VisionOptions& options) const {
    const bool vision = std::any_of(items.begin(), items.end(), [](const EncoderItem& i) { return i.isVision; });
    if (vision && !tower) return base::fail("VisionTowerNotLoaded", "a picture needs the vision tower");
    const int vocabulary = embedTokens.shape(0);
    for (const EncoderItem& item : items)
        for (const std::int32_t id : item.ids)
            if (id < 0 || id >= vocabulary)
                return base::fail("InvalidTokenId", fmt::format("token {} outside a table of {}", id, vocabulary));
    const auto [spans, rows] = layoutOf(items);
    std::vector<riro_zadu::VisionOut> features;
    for (const EncoderItem& item : items) {
        if (!item.isVision) continue;
        // Pictures run through the tower one by one, and the features stay in item order, which
        // the counter in the sequence build depends on.
        auto patches = mx::capture([&] { return patchRows(item); });
        if (!patches) return std::unexpected(patches.error());
        const riro_zadu::VisionGrid grid{item.gridT, item.gridH, item.gridW};
        auto out = tower->forward(*patches, std::span(&grid, 1));
        if (!out) return std::unexpected(out.error());
        features.push_back(std::move(*out));
    }
    const int hidden = sizes.hidden;
    auto h = mx::capture([&] {
        const auto embed = [&](std::vector<std::int32_t> ids) {
            return mx::take(embedTokens, mx::array(ids.data(), {static_cast<int>(ids.size())}), 0);
        };
        std::vector<mx::array> parts;
        std::size_t picture = 0;
        for (const EncoderItem& item : items) {
            if (!item.isVision) {
                if (!item.ids.empty()) parts.push_back(embed(item.ids));
                continue;
            }
            parts.push_back(embed({sizes.visionStart}));
            parts.push_back(mx::astype(features[picture++].main, dtype));
            parts.push_back(embed({sizes.visionEnd}));
        }
        // The reshape holds only if the parts add up to the rows layoutOf counted, so a tower
        // returning a different number of tokens fails here.
        mx::array x = mx::reshape(mx::concatenate(parts, 0), {1, static_cast<int>(rows), hidden});
        const std::vector<std::int64_t> pos = rowPositions(items, vision && options.threeAxisPositions);
        const riro_zadu::RotaryTables rope = encoderRope(pos, sizes, dtype);
        // All ones: a single prompt has no padding.
        const mx::array mask = diffusion::paddedCausalMask(std::vector<std::int32_t>(rows, 1), dtype);
        std::vector<std::int32_t> imageRows;
        // Row numbers are listed picture by picture, in the same order as the deep features are
        // concatenated below.
        for (const Span& s : spans)
            for (std::int64_t k = 0; k < s.n; ++k) imageRows.push_back(static_cast<std::int32_t>(s.start + k));
        for (std::size_t l = 0; l < layers.layers.size(); ++l) {
            x = layers.layerForward(l, x, mask, rope);
            if (vision && options.deepStack && l < kDeepStackLayers) {
                std::vector<mx::array> deep;
                for (const riro_zadu::VisionOut& f : features) deep.push_back(mx::astype(f.deepStack[l], dtype));
                const mx::array flat = mx::reshape(x, {static_cast<int>(rows), hidden});
                x = mx::reshape(riro_zadu::scatterRows(flat, imageRows, mx::concatenate(deep, 0), true),
                                {1, static_cast<int>(rows), hidden});
            }
        }
        mx::array out = mx::reshape(x, {static_cast<int>(rows), hidden});
        // Evaluated inside the capture, so a failure in the layers becomes this function's error
        // and not a later one's.
        out.eval();
        return out;
    });
    if (!h) return std::unexpected(h.error());
    EncodedPrompt prompt{std::move(*h), std::vector<std::uint8_t>(static_cast<std::size_t>(rows), 1)};
    for (const Span& s : spans)
        std::fill(prompt.textMask.begin() + (s.start - 1), prompt.textMask.begin() + std::min(s.start + s.n + 1, rows), 0);
    return prompt;
}

base::Result<TextEncoder> loadTextEncoder(const weight_map::WeightMap& map, const Geometry& geometry, mx::Dtype dtype) {
    TextEncoder encoder;
    encoder.sizes = geometry.textEncoder;
    encoder.dtype = dtype;
    const riro_zadu::TextEncoderGeometry g = layerGeometry(encoder.sizes);
    riro_zadu::WeightTaker own(map, dtype, kOwnLines);
    // The first dimension is left open; encodeItems reads the vocabulary size from the table
    // itself.
    own.tensor("model.embed_tokens.weight", {-1, g.hidden}, encoder.embedTokens);
    if (own.failed()) return std::unexpected(own.error());
    const int present = weight_map::numberedCount(map, "model.layers.");
    // Layers are numbered from 0, so with 20 present and 28 wanted the first one missing is
    // model.layers.20. Surplus layers pass and are left unread.
    if (g.layers > present)
        return base::fail("MiniMaxH3Geometry", fmt::format("{} text layers but the weights hold {}: model.layers.{} is missing",
                                                           g.layers, present, present));
    riro_zadu::WeightTaker take(map, dtype);
    std::vector<diffusion::TowerLayerWeights> weights;
    // Stops at the first layer with a missing or misshapen tensor, whose error is returned below.
    for (int i = 0; i < g.layers && !take.failed(); ++i)
        riro_zadu::takeTextLayer(take, g, "model.layers." + std::to_string(i), weights.emplace_back());
    if (take.failed()) return std::unexpected(take.error());
    auto built = riro_zadu::buildTextLayers(std::move(weights), g);
    if (!built) return std::unexpected(built.error());
    encoder.layers.geometry = g;
    encoder.layers.dtype = dtype;
    encoder.layers.layers = std::move(*built);
    return encoder;
}

}  // namespace minimax_h3
