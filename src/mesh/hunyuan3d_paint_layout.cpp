/*
 * Opens a paint model folder in one pass: the JSON configuration is parsed, four weight files are
 * opened, the network sizes are settled and the tensor shapes are compared with them.
 * openPaintFolder drives it, and its order matters, because readPaintGeometry measures tensors and
 * so needs the opened maps, and checkPaintShapes needs the settled geometry. Sizes are layered:
 * built-in defaults give way to tensor lengths, and those to values in the configuration. The
 * per-network checks walk the layers as a forward pass would, carrying the current channel count
 * along. Failures travel back as Results, and the first one ends the work.
 */
#include "mesh/hunyuan3d_paint_layout.h"

#include <limits>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/read_file.h"
#include "mesh/hunyuan3d_linear.h"

namespace hunyuan3d_paint {

namespace {

using nlohmann::json;
using weight_map::WeightMap;
using Widths = std::array<std::uint32_t, kLevels>;

// 1 << 20 is 1048576 bytes, the most that openPaintFolder lets the file reader take for
// config.json.
constexpr std::size_t kConfigLimit = 1 << 20;
constexpr std::uint32_t kMaxLatentSide = 256;
constexpr std::uint32_t kMaxTextureSide = 16384;
// With widths held to 16384, products formed in the shape checks such as 8 * width (at most
// 131072) stay far inside 32 bits.
constexpr std::uint32_t kMaxWidth = 16384;
constexpr std::uint32_t kGroups = 32;  // the group normalisations' group count

// Gives a reference into `root`, so the result lives no longer than `root` does. A missing key or
// a member of another type yields one shared empty object, in which later lookups find nothing and
// take their fallbacks. The empty object is static because a reference to a local one would
// dangle.
const json& objectOr(const json& root, const char* key) {
    static const json empty = json::object();
    auto found = root.find(key);
    return found != root.end() && found->is_object() ? *found : empty;
}

// `value` as a size of 32 bits, named `what` when it is not one.
base::Result<std::uint32_t> asSize(const json& value, const std::string& what) {
    // The parser stores a non-negative integer as unsigned, so sizes from a file come through
    // here. The value is compared at 64 bits before it is narrowed: 4294967295 passes, while
    // 4294967296 falls through to the error instead of wrapping to 0.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
        return static_cast<std::uint32_t>(value.get<std::uint64_t>());
    // Covers values held as signed integers, which JSON built in code can contain. A negative
    // number fails here, and a float such as 64.0 fits neither branch, so both end in the error.
    if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() >= 0 &&
        value.get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max())
        return static_cast<std::uint32_t>(value.get<std::int64_t>());
    return base::fail("BadPaintConfig", what + " is " + value.dump() + ", not a size");
}

// object[key] as a size, `fallback` when absent.
base::Result<std::uint32_t> sizeOr(const json& object, const std::string& where, const char* key,
                                   std::uint32_t fallback) {
    auto found = object.find(key);
    // Only an absent key takes the fallback. A key that is present with null or a string goes on
    // to asSize and is an error, so a mistyped size is reported and not silently replaced.
    if (found == object.end()) return fallback;
    return asSize(*found, where + key);
}

// object["block_out_channels"] as four sizes, `fallback` when absent.
base::Result<Widths> widthsOr(const json& object, const std::string& where, const Widths& fallback) {
    auto found = object.find("block_out_channels");
    if (found == object.end()) return fallback;
    const std::string what = where + "block_out_channels";
    // The list is taken whole or not at all: three widths are refused, not padded from the
    // fallback.
    if (!found->is_array() || found->size() != kLevels)
        return base::fail("BadPaintConfig", what + " is not four widths");
    Widths widths{};
    for (std::uint32_t i = 0; i < kLevels; ++i) {
        // The index goes into the name, so a bad third entry is reported as
        // unet.block_out_channels[2].
        auto width = asSize((*found)[i], what + "[" + std::to_string(i) + "]");
        if (!width) return std::unexpected(width.error());
        widths[i] = *width;
    }
    return widths;
}

// The length of the named tensor's first axis, `fallback` when the map lacks it.
std::uint32_t rows(const WeightMap& map, const std::string& name, std::uint32_t fallback) {
    const mx::array* tensor = map.find(name);
    // A scalar has no first axis, so ndim is tested before shape(0) is read. An empty axis also
    // takes the fallback, which keeps a measured size from being 0.
    if (tensor == nullptr || tensor->ndim() < 1 || tensor->shape(0) <= 0) return fallback;
    return static_cast<std::uint32_t>(tensor->shape(0));
}

// Like rows, but for the second axis of a matrix: a table of shape [77, 1024] gives 1024. A tensor
// with any other number of axes takes the fallback.
std::uint32_t columns(const WeightMap& map, const std::string& name, std::uint32_t fallback) {
    const mx::array* tensor = map.find(name);
    if (tensor == nullptr || tensor->ndim() != 2 || tensor->shape(1) <= 0) return fallback;
    return static_cast<std::uint32_t>(tensor->shape(1));
}

// Names the bias of a level's first convolution. A bias holds one value per output channel, so its
// length is the width of that level, whatever the width coming in.
std::string level(std::string_view prefix, std::uint32_t i) {
    return hunyuan3d::layerKey(prefix, i, ".resnets.0.conv1.bias");
}

// `width`, called `what`, is a positive multiple of `step` up to kMaxWidth.
base::Result<void> checkWidth(std::uint32_t width, std::uint32_t step, const std::string& what) {
    // Zero needs its own test because 0 % step is 0 and would pass as a multiple. With a step of
    // 32, 320 passes and 300 does not.
    if (width != 0 && width % step == 0 && width <= kMaxWidth) return {};
    return base::fail("BadPaintConfig", what + " " + std::to_string(width) + " is not a multiple of " +
                                            std::to_string(step) + " up to " + std::to_string(kMaxWidth));
}

// Bounds the sizes before checkPaintShapes multiplies them and turns them into signed shape
// values. It runs after the configuration has been laid over the measured sizes, so it covers both
// sources.
base::Result<void> checkGeometry(const PaintGeometry& g) {
    // Each level but the last halves the side, three times in all, so a side of 64 becomes 32, 16
    // and 8. A multiple of 8 keeps each halving whole, so the up path can meet the skips at equal
    // sizes.
    if (g.latentSide == 0 || g.latentSide % 8 != 0 || g.latentSide > kMaxLatentSide)
        return base::fail("BadPaintConfig", "the latent side " + std::to_string(g.latentSide) +
                                                " is not a multiple of 8 up to " + std::to_string(kMaxLatentSide));
    if (g.textureSide == 0 || g.textureSide > kMaxTextureSide)
        return base::fail("BadPaintConfig", "the texture side " + std::to_string(g.textureSide) + " is not in 1 to " +
                                                std::to_string(kMaxTextureSide));
    if (g.contextWidth == 0 || g.contextWidth > kMaxWidth)
        return base::fail("BadPaintConfig", "the context width " + std::to_string(g.contextWidth) + " is not in 1 to " +
                                                std::to_string(kMaxWidth));
    for (std::uint32_t i = 0; i < kLevels; ++i) {
        const std::string at = "level " + std::to_string(i) + " width";
        if (auto unet = checkWidth(g.widths[i], kHeadWidth, "the UNet's " + at); !unet) return unet;
        // The autoencoder's widths are tested against the normalisation's group count, the UNet's
        // against its head width, so the same list can be valid for one and not the other.
        if (auto vae = checkWidth(g.vaeWidths[i], kGroups, "the autoencoder's " + at); !vae) return vae;
    }
    return checkWidth(g.midWidth, kHeadWidth, "the UNet's mid width");
}

using Checks = hunyuan3d::ShapeChecks;

// Shapes are given as signed ints; the widths passed here have been capped by checkGeometry, so
// the cast cannot turn one negative.
int i32(std::uint32_t v) { return static_cast<int>(v); }

// Builds a doubly indexed key by making the inner part the suffix of the outer one:
// at("down_blocks.", 1, ".resnets.", 0) names down_blocks.1.resnets.0.
std::string at(std::string_view prefix, std::uint32_t i, std::string_view middle, std::uint32_t j) {
    return hunyuan3d::layerKey(prefix, i, hunyuan3d::layerKey(middle, j, ""));
}

// conv takes the output width before the input width, whereas linear takes the input first, so
// keep the order in mind when adding a layer.
void vaeResnet(Checks& c, const std::string& p, std::uint32_t in, std::uint32_t out) {
    c.norm(p + ".norm1", in);
    c.conv(p + ".conv1", out, in, 3);
    c.norm(p + ".norm2", out);
    c.conv(p + ".conv2", out, out, 3);
    // Listed even where `in` equals `out` and a resnet needs no shortcut; an absent tensor passes
    // the check, so such resnets are not reported.
    c.conv(p + ".conv_shortcut", out, in, 1);
}

void vaeAttention(Checks& c, const std::string& p, std::uint32_t width) {
    c.norm(p + ".group_norm", width);
    for (const char* name : {".query", ".key", ".value", ".proj_attn"}) c.linear(p + name, width, width);
}

void vaeMid(Checks& c, const std::string& p, std::uint32_t width) {
    vaeResnet(c, p + ".resnets.0", width, width);
    vaeAttention(c, p + ".attentions.0", width);
    vaeResnet(c, p + ".resnets.1", width, width);
}

base::Result<void> checkVae(const WeightMap& map, const Widths& w) {
    Checks c(map);
    const std::uint32_t top = w[kLevels - 1];
    c.conv("encoder.conv_in", w[0], 3, 3);
    std::uint32_t h = w[0];
    for (std::uint32_t i = 0; i < kLevels; ++i) {
        // h changes in the loop's step, after the resnet has been checked. Only the first resnet
        // of a level therefore sees the width of the level before: with widths 128 and 256, level
        // 1 checks 128 to 256, then 256 to 256.
        for (std::uint32_t j = 0; j < 2; ++j, h = w[i])
            vaeResnet(c, at("encoder.down_blocks.", i, ".resnets.", j), h, w[i]);
        if (i + 1 < kLevels) c.conv(hunyuan3d::layerKey("encoder.down_blocks.", i, ".downsamplers.0.conv"), h, h, 3);
    }
    vaeMid(c, "encoder.mid_block", top);
    c.norm("encoder.conv_norm_out", top);
    // The encoder side carries two values per latent channel and the decoder side one. With 4
    // latent channels, quant_conv maps 8 to 8 and post_quant_conv 4 to 4.
    c.conv("encoder.conv_out", 2 * kLatentChannels, top, 3);
    c.conv("quant_conv", 2 * kLatentChannels, 2 * kLatentChannels, 1);
    c.conv("post_quant_conv", kLatentChannels, kLatentChannels, 1);
    c.conv("decoder.conv_in", top, kLatentChannels, 3);
    vaeMid(c, "decoder.mid_block", top);
    h = top;
    for (std::uint32_t i = 0; i < kLevels; ++i) {
        // The decoder numbers its levels from the widest end, so up block 0 takes w[3] and up
        // block 3 takes w[0]. It has three resnets to a level where the encoder has two.
        const std::uint32_t out = w[kLevels - 1 - i];
        for (std::uint32_t j = 0; j < 3; ++j, h = out)
            vaeResnet(c, at("decoder.up_blocks.", i, ".resnets.", j), h, out);
        if (i + 1 < kLevels) c.conv(hunyuan3d::layerKey("decoder.up_blocks.", i, ".upsamplers.0.conv"), h, h, 3);
    }
    c.norm("decoder.conv_norm_out", w[0]);
    c.conv("decoder.conv_out", 3, w[0], 3);
    return c.status();
}

void unetResnet(Checks& c, const std::string& p, std::uint32_t in, std::uint32_t out, std::uint32_t timeWidth) {
    c.norm(p + ".norm1", in);
    c.conv(p + ".conv1", out, in, 3);
    c.linear(p + ".time_emb_proj", timeWidth, out);
    c.norm(p + ".norm2", out);
    c.conv(p + ".conv2", out, out, 3);
    c.conv(p + ".conv_shortcut", out, in, 1);
}

// Checks one attention block: the projections around it, the self-attention, the cross-attention
// and the feed-forward, and with `extras` the layers that only the main UNet is expected to hold.
void unetAttention(Checks& c, const std::string& p, std::uint32_t width, std::uint32_t context, bool extras) {
    const std::string t = p + ".transformer_blocks.0.";
    c.norm(p + ".norm", width);
    c.linear(p + ".proj_in", width, width);
    c.linear(p + ".proj_out", width, width);
    for (const char* n : {"norm1", "norm2", "norm3"}) c.norm(t + n, width);
    // Queries come from the block's own width, while keys and values read `keysIn`. That is
    // `width` where image features attend to image features and `context` where they attend to
    // conditioning tokens.
    auto attention = [&](const std::string& a, std::uint32_t keysIn) {
        c.linear(a + ".to_q", width, width);
        c.linear(a + ".to_k", keysIn, width);
        c.linear(a + ".to_v", keysIn, width);
        c.linear(a + ".to_out", width, width);
    };
    attention(t + "attn1", width);
    attention(t + "attn2", context);
    // The first layer makes twice what the second takes in, as a gated unit uses one half to scale
    // the other: a width of 320 goes to 2560, then 1280 back to 320.
    c.linear(t + "ff.net.0.proj", width, 8 * width);
    c.linear(t + "ff.net.2", 4 * width, width);
    if (!extras) return;
    // These are the second-material layers beside the plain ones; the plain attn_refview layers
    // are covered by the attention call below.
    for (const char* n : {"attn1.to_q_mr", "attn1.to_k_mr", "attn1.to_v_mr", "attn1.to_out_mr",
                          "attn_refview.to_v_mr", "attn_refview.to_out_mr"})
        c.linear(t + n, width, width);
    attention(t + "attn_multiview", width);
    attention(t + "attn_refview", width);
    attention(t + "attn_dino", context);
}

// The main UNet (extras: 12 input channels and the multiview, reference,
// material and image-token layers) or the dual one, the skips of the down
// path feeding the up path's resnets.
base::Result<void> checkUnet(const WeightMap& map, const PaintGeometry& g, bool extras) {
    Checks c(map);
    const auto& w = g.widths;
    const std::uint32_t tw = g.timeWidth(), ctx = g.contextWidth;
    // Three latents are stacked on the channel axis for the main UNet, the noisy one, the normal
    // map's and the position map's, hence 12 channels where the dual UNet has 4.
    c.conv("conv_in", w[0], extras ? 3 * kLatentChannels : kLatentChannels, 3);
    c.linear("time_embedding.linear_1", w[0], tw);
    c.linear("time_embedding.linear_2", tw, tw);
    // A stack of the widths the up path will consume. It gets 1 entry here, 2 per level and 1 per
    // downsampler, 1 + 8 + 3 = 12, which matches the 4 * 3 pops below. Changing the resnet count
    // of one path without the other would leave it uneven or read back() when empty.
    std::vector<std::uint32_t> skips{w[0]};
    std::uint32_t h = w[0];
    for (std::uint32_t i = 0; i < kLevels; ++i) {
        for (std::uint32_t j = 0; j < 2; ++j) {
            unetResnet(c, at("down_blocks.", i, ".resnets.", j), h, w[i], tw);
            h = w[i];
            // The last down level has no attention, and the up path mirrors this by skipping its
            // first level.
            if (i + 1 < kLevels) unetAttention(c, at("down_blocks.", i, ".attentions.", j), h, ctx, extras);
            skips.push_back(h);
        }
        if (i + 1 < kLevels) {
            c.conv(hunyuan3d::layerKey("down_blocks.", i, ".downsamplers.0.conv"), h, h, 3);
            skips.push_back(h);
        }
    }
    unetResnet(c, "mid_block.resnets.0", h, g.midWidth, tw);
    unetAttention(c, "mid_block.attentions.0", g.midWidth, ctx, extras);
    unetResnet(c, "mid_block.resnets.1", g.midWidth, g.midWidth, tw);
    h = g.midWidth;
    for (std::uint32_t i = 0; i < kLevels; ++i) {
        const std::uint32_t out = w[kLevels - 1 - i];
        for (std::uint32_t j = 0; j < 3; ++j) {
            // The skip is joined on the channel axis, so the input is the sum of both widths. For
            // 320, 640, 1280, 1280 the resnets of up level 2 take 1280 + 640 = 1920, 640 + 640 =
            // 1280 and 640 + 320 = 960. The width must be read before pop_back drops it.
            unetResnet(c, at("up_blocks.", i, ".resnets.", j), h + skips.back(), out, tw);
            skips.pop_back();
            h = out;
            if (i > 0) unetAttention(c, at("up_blocks.", i, ".attentions.", j), h, ctx, extras);
        }
        if (i + 1 < kLevels) c.conv(hunyuan3d::layerKey("up_blocks.", i, ".upsamplers.0.conv"), h, h, 3);
    }
    c.norm("conv_norm_out", w[0]);
    c.conv("conv_out", kLatentChannels, w[0], 3);
    return c.status();
}

// The image projection and the text tables beside the main UNet.
base::Result<void> checkUnetExtras(const WeightMap& map, const PaintConfig& config, const PaintGeometry& g) {
    Checks c(map);
    // One image embedding becomes several context tokens at once, so the output is their product:
    // 4 tokens of width 1024 need 4096 columns. The conditioning step later reshapes by the same
    // two numbers.
    c.linear("image_proj_model_dino.proj", config.clipEmbeddingsDim, config.numContextTokens * g.contextWidth);
    c.norm("image_proj_model_dino.norm", g.contextWidth);
    for (const char* table : {"learned_text_clip_albedo", "learned_text_clip_mr", "learned_text_clip_ref"})
        c.tensor(table, {-1, i32(g.contextWidth)});
    return c.status();
}

base::Result<PaintMaps> openMaps(const std::string& folder) {
    PaintMaps maps;
    // The UNet files log with the shape side's tag: their stage reads them through its loader.
    const std::tuple<const char*, std::string_view, WeightMap*> files[] = {
        {"vae.safetensors", "[hy3d-paint]", &maps.vae},
        {"dino.safetensors", "[hy3d-paint]", &maps.dino},
        {"unet.safetensors", "[hy3d]", &maps.unet},
        {"unet_dual.safetensors", "[hy3d]", &maps.dual}};
    for (auto [file, tag, into] : files) {
        auto map = hunyuan3d::loadFileWeights(folder, file, tag);
        // The first file that fails ends the loop, and the maps filled so far go away with the
        // local `maps`.
        if (!map) return std::unexpected(map.error());
        *into = std::move(*map);
    }
    return maps;
}

}  // namespace

// Lenient where sizeOr is strict: a string, a null or 14.0 takes the fallback without an error.
// Integers are narrowed modulo 2^32, so 4294967297 reads as 1.
std::uint32_t cfgU32(const json& object, const char* key, std::uint32_t fallback) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_number_integer()) return fallback;
    if (found->is_number_unsigned()) return static_cast<std::uint32_t>(found->get<std::uint64_t>());
    return static_cast<std::uint32_t>(found->get<std::int64_t>());
}

float cfgF32(const json& object) {
    auto found = object.find("scaling_factor");
    if (found == object.end() || !found->is_number()) return 0.18215f;
    return found->get<float>();
}

// Cannot report a bad value, since each lookup falls back to the default already in `c`. The
// crossAttentionDim read here is provisional: openPaintFolder replaces it with the geometry's
// context width.
PaintConfig readPaintConfig(const json& root) {
    const json& vae = objectOr(root, "vae");
    const json& dino = objectOr(root, "dino");
    const json& proj = objectOr(root, "image_proj");
    PaintConfig c;
    c.scalingFactor = cfgF32(vae);
    c.dinoHidden = cfgU32(dino, "hidden_size", c.dinoHidden);
    c.dinoLayers = cfgU32(dino, "num_layers", c.dinoLayers);
    c.dinoHeads = cfgU32(dino, "num_heads", c.dinoHeads);
    c.dinoPatch = cfgU32(dino, "patch_size", c.dinoPatch);
    c.dinoImageSize = cfgU32(dino, "image_size", c.dinoImageSize);
    c.dinoIntermediate = cfgU32(dino, "intermediate_size", c.dinoIntermediate);
    c.clipEmbeddingsDim = cfgU32(proj, "clip_embeddings_dim", c.clipEmbeddingsDim);
    c.crossAttentionDim = cfgU32(proj, "cross_attention_dim", c.crossAttentionDim);
    c.numContextTokens = cfgU32(proj, "num_context_tokens", c.numContextTokens);
    return c;
}

hunyuan3d::DinoGeometry dinoGeometry(const PaintConfig& c) {
    // The sizes are matched by position alone, so this order must follow that of DinoGeometry.
    return {c.dinoHidden, c.dinoLayers, c.dinoHeads, c.dinoPatch, c.dinoImageSize, c.dinoIntermediate};
}

base::Result<PaintGeometry> readPaintGeometry(const json& root, const PaintMaps& maps) {
    PaintGeometry g;
    for (std::uint32_t i = 0; i < kLevels; ++i) {
        // The member's current value is passed as the fallback, so a missing tensor leaves the
        // default in place.
        g.widths[i] = rows(maps.unet, level("down_blocks.", i), g.widths[i]);
        g.vaeWidths[i] = rows(maps.vae, level("encoder.down_blocks.", i), g.vaeWidths[i]);
    }
    g.midWidth = rows(maps.unet, "mid_block.resnets.0.conv1.bias", g.midWidth);
    g.contextWidth = columns(maps.unet, "learned_text_clip_albedo", g.contextWidth);

    const json& unet = objectOr(root, "unet");
    // The test for the key matters because the mid width is reset along with the widths. Without
    // it, a configuration with no list would overwrite the mid width just measured from its tensor
    // with the last level's.
    if (unet.contains("block_out_channels")) {
        auto widths = widthsOr(unet, "unet.", g.widths);
        if (!widths) return std::unexpected(widths.error());
        g.widths = *widths;
        g.midWidth = g.widths[kLevels - 1];
    }
    auto latent = sizeOr(unet, "unet.", "sample_size", g.latentSide);
    if (!latent) return std::unexpected(latent.error());
    g.latentSide = *latent;
    auto vaeWidths = widthsOr(objectOr(root, "vae"), "vae.", g.vaeWidths);
    if (!vaeWidths) return std::unexpected(vaeWidths.error());
    g.vaeWidths = *vaeWidths;
    // readPaintConfig reads this same key leniently, but a value that is not a size becomes an
    // error here, so it does not go unnoticed.
    auto context = sizeOr(objectOr(root, "image_proj"), "image_proj.", "cross_attention_dim", g.contextWidth);
    if (!context) return std::unexpected(context.error());
    g.contextWidth = *context;
    auto texture = sizeOr(root, "", "texture_size", g.textureSide);
    if (!texture) return std::unexpected(texture.error());
    g.textureSide = *texture;
    if (auto checked = checkGeometry(g); !checked) return std::unexpected(checked.error());
    return g;
}

base::Result<void> checkPaintShapes(const PaintMaps& maps, const PaintConfig& config, const PaintGeometry& geometry) {
    const hunyuan3d::DinoGeometry dino = dinoGeometry(config);
    // A braced list is evaluated in full, left to right, before the loop begins. All five checks
    // therefore run even if the first fails, and the loop then returns the earliest failure in
    // this order.
    for (auto checked : {checkVae(maps.vae, geometry.vaeWidths),
                         hunyuan3d::checkDinoShapes(maps.dino, dino, hunyuan3d::DinoSize::giant),
                         checkUnetExtras(maps.unet, config, geometry), checkUnet(maps.unet, geometry, true),
                         checkUnet(maps.dual, geometry, false)})
        if (!checked) return checked;
    return {};
}

base::Result<PaintFolder> openPaintFolder(const std::string& folder) {
    // Emptiness is tested first because front() on an empty string is undefined.
    if (folder.empty() || folder.front() != '/')
        return base::fail("BadPaintConfig", "the paint folder '" + folder + "' is not an absolute path");
    auto text = base::readFileLimited(folder + "/config.json", kConfigLimit);
    if (!text) return std::unexpected(text.error());
    // The last argument turns exceptions off, so malformed text comes back as a discarded value,
    // tested on the next line, and does not throw.
    const json root = json::parse(*text, nullptr, false);
    if (root.is_discarded()) return base::fail("SyntaxError", folder + "/config.json is not JSON");
    // For a root that is not an object `type` is only a placeholder; the condition below tests
    // is_object again first, so it is not dereferenced in that case.
    auto type = root.is_object() ? root.find("model_type") : root.end();
    if (!root.is_object() || type == root.end() || !type->is_string() ||
        !type->get<std::string>().starts_with("hunyuan3d"))
        return base::fail("BadPaintConfig", "config.json's model_type is not a hunyuan3d name");
    PaintFolder opened;
    opened.config = readPaintConfig(root);
    // The cheap tests on config.json come before this, so a folder of another model is refused
    // without opening its weights.
    auto maps = openMaps(folder);
    if (!maps) return std::unexpected(maps.error());
    opened.maps = std::move(*maps);
    auto geometry = readPaintGeometry(root, opened.maps);
    if (!geometry) return std::unexpected(geometry.error());
    opened.geometry = *geometry;
    // The geometry's width may come from a tensor when the configuration is silent, so it is
    // copied back to keep both records equal. The conditioning step reshapes by this width.
    opened.config.crossAttentionDim = geometry->contextWidth;
    if (auto checked = checkPaintShapes(opened.maps, opened.config, opened.geometry); !checked)
        return std::unexpected(checked.error());
    return opened;
}

}  // namespace hunyuan3d_paint
