/*
 * Reads a pack folder's JSON settings, turns them into network sizes and loads the networks into
 * one Engine. readPackConfig lays the files' values over the defaults, packGeometry converts them
 * to the loaders' int records, and load runs the loaders in turn, returning the first error it
 * meets. The latent codec takes another route: its sizes are measured from the vae tensors while
 * the decoder is built, then reused for the encoder. Once loaded, generate only chooses between
 * the text-to-image and the edit path.
 */
#include "diffusion/riro_zadu_engine.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "base/logger.h"
#include "diffusion/riro_zadu_generate.h"
#include "models/model.h"

namespace riro_zadu {
namespace {

using nlohmann::json;

// Pairs a JSON key with the config field it fills; the pointer to member lets one loop fill fields
// of any section.
struct U32Key {
    const char* key;
    std::uint32_t PackConfig::*field;
};

// The float twin is a type of its own so that the list's element type, named by its first entry,
// selects the readKeys overload.
struct F32Key {
    const char* key;
    float PackConfig::*field;
};

// Has static lifetime because member returns a reference to it. Looking a key up in null gives
// null again, so lookups can be nested without a check.
const json kAbsent;

// The member of an object, or null.
const json& member(const json& value, const char* key) {
    if (!value.is_object()) return kAbsent;
    const auto found = value.find(key);
    return found == value.end() ? kAbsent : *found;
}

// The field's current value is the fallback, so a document without "depth" leaves the default 12
// in place.
void readKeys(const json& value, std::initializer_list<U32Key> keys, PackConfig& config) {
    for (const U32Key& k : keys) config.*k.field = getU32(value, k.key, config.*k.field);
}

void readKeys(const json& value, std::initializer_list<F32Key> keys, PackConfig& config) {
    for (const F32Key& k : keys) config.*k.field = getF32(value, k.key, config.*k.field);
}

void readTransformer(const json& doc, PackConfig& c) {
    readKeys(doc,
             {U32Key{"in_channels", &PackConfig::inChannels}, {"context_in_dim", &PackConfig::contextInDim},
              {"hidden_size", &PackConfig::hiddenSize}, {"num_heads", &PackConfig::numHeads},
              {"depth", &PackConfig::depth}, {"max_sequence_length", &PackConfig::maxSequenceLength}},
             c);
    readKeys(doc,
             {F32Key{"mlp_ratio", &PackConfig::mlpRatio}, {"theta", &PackConfig::theta},
              {"static_shift", &PackConfig::staticShift}},
             c);
    c.axesDim = getU32x3(doc, "axes_dim", c.axesDim);
}

// The text keys come from "text_config" when it holds an object, from the
// top level when it is absent, and keep their defaults otherwise.
void readTextEncoder(const json& doc, PackConfig& c) {
    // Read from the top level even when text_config holds the other text keys.
    c.imageTokenId = getU32(doc, "image_token_id", c.imageTokenId);
    const json& textConfig = member(doc, "text_config");
    // An explicit null counts as absent too, since member returns null for both. A string or
    // number here gives kAbsent, so the text keys below all fall back.
    const json& text = textConfig.is_null() ? doc : textConfig.is_object() ? textConfig : kAbsent;
    readKeys(text,
             {U32Key{"hidden_size", &PackConfig::textHidden}, {"num_hidden_layers", &PackConfig::textLayers},
              {"num_attention_heads", &PackConfig::textHeads}, {"num_key_value_heads", &PackConfig::textKvHeads},
              {"head_dim", &PackConfig::textHeadDim}, {"intermediate_size", &PackConfig::textIntermediate},
              {"vocab_size", &PackConfig::vocabSize}},
             c);
    c.ropeTheta = getF32(text, "rope_theta", c.ropeTheta);
    c.mropeSection = getU32x3(member(text, "rope_scaling"), "mrope_section", c.mropeSection);
    // Vision keys have no top-level fallback. Names such as hidden_size occur in both sections, so
    // each section is read from its own object.
    readKeys(member(doc, "vision_config"),
             {U32Key{"depth", &PackConfig::visionDepth}, {"hidden_size", &PackConfig::visionHidden},
              {"num_heads", &PackConfig::visionHeads}, {"patch_size", &PackConfig::visionPatch},
              {"spatial_merge_size", &PackConfig::visionMerge}, {"out_hidden_size", &PackConfig::visionOutHidden},
              {"intermediate_size", &PackConfig::visionIntermediate}},
             c);
    c.deepStackTaps = getU32x3(member(doc, "vision_config"), "deepstack_visual_indexes", c.deepStackTaps);
}

// A part built from the weights of one folder, which are released with
// whatever the part did not take.
template <class Load>
auto fromFolder(const std::string& folder, Load load) -> decltype(load(std::declval<const weight_map::WeightMap&>())) {
    // The map lives only for this call, so two parts built from one folder each read it again. The
    // return type is the one load has, so read errors and build errors leave the same way.
    auto map = model::loadWeightsOpt(folder, false);
    if (!map) return std::unexpected(map.error());
    return load(*map);
}

// Changes only A to Z, independent of the locale; bytes of non-ASCII path characters pass through
// unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

base::Result<PackConfig> readPackConfig(const std::string& folder) {
    PackConfig config;
    auto transformer = readJson(folder + "/transformer/config.json");
    if (!transformer) return std::unexpected(transformer.error());
    readTransformer(*transformer, config);
    auto vae = readJson(folder + "/vae/config.json");
    if (!vae) return std::unexpected(vae.error());
    readKeys(*vae,
             {U32Key{"latent_channels", &PackConfig::latentChannels},
              {"downsample_factor", &PackConfig::downsampleFactor}},
             config);
    auto textEncoder = readJson(folder + "/text_encoder/config.json");
    if (!textEncoder) return std::unexpected(textEncoder.error());
    readTextEncoder(*textEncoder, config);
    // A failed read is dropped rather than returned. The edit path uses these bounds when it sizes
    // a picture for the vision tower.
    if (auto preprocessor = readJson(folder + "/text_encoder/preprocessor_config.json"))
        readKeys(*preprocessor,
                 {U32Key{"min_pixels", &PackConfig::minPixels}, {"max_pixels", &PackConfig::maxPixels}}, config);
    return config;
}

Geometry packGeometry(const PackConfig& c) {
    // A count past int's range stays the largest int: its first missing tensor refuses the pack.
    const auto i = [](std::uint32_t v) { return static_cast<int>(std::min<std::uint32_t>(v, INT32_MAX)); };
    Geometry g;
    // rmsEps has no configuration key, so the record's own default is carried over by name, as is
    // timeWidth below.
    g.textEncoder = {.layers = i(c.textLayers), .hidden = i(c.textHidden), .heads = i(c.textHeads),
                     .kvHeads = i(c.textKvHeads), .headDim = i(c.textHeadDim), .intermediate = i(c.textIntermediate),
                     .ropeBase = c.ropeTheta, .rmsEps = g.textEncoder.rmsEps};
    // The feed-forward width is multiplied in double and rounded to the nearest integer, so a
    // ratio that float holds slightly too low does not lose a unit: 3072 × 4.0 gives 12288.
    g.dit = {.hidden = i(c.hiddenSize), .heads = i(c.numHeads), .blocks = i(c.depth),
             .feedForward = static_cast<int>(std::lround(static_cast<double>(c.hiddenSize) * c.mlpRatio)),
             .tokenWidth = i(c.inChannels), .textWidth = i(c.contextInDim), .timeWidth = g.dit.timeWidth};
    g.vision.depth = i(c.visionDepth);
    g.vision.deepStackTaps = {i(c.deepStackTaps[0]), i(c.deepStackTaps[1]), i(c.deepStackTaps[2])};
    g.vision.hidden = i(c.visionHidden);
    g.vision.heads = i(c.visionHeads);
    g.vision.intermediate = i(c.visionIntermediate);
    g.vision.outHidden = i(c.visionOutHidden);
    return g;
}

// The whole path is searched, so a matching parent directory counts as well:
// "/packs/Riro-Zadu-Edit/a" is an edit folder.
bool isEditFolder(std::string_view folder) {
    std::string folded(folder);
    for (char& c : folded) c = lower(c);
    return folded.find("riro-zadu-edit") != std::string::npos || folded.find("rirozadu-edit") != std::string::npos;
}

std::string readyLine(const PackConfig& c, bool edit) {
    return fmt::format("[image] RiroZadu ready (DiT {}\u00d7{} heads {}; VAE {}ch /{}; TE Qwen3-VL {}L; {})", c.depth,
                       c.hiddenSize, c.numHeads, c.latentChannels, c.downsampleFactor, c.textLayers,
                       edit ? "EDIT (multi-reference in-context editor)"
                            : "text-to-image only \u2014 editing needs the Riro-Zadu-Edit checkpoint");
}

base::Result<std::unique_ptr<RiroZaduBackend>> RiroZaduBackend::load(const std::string& folder) {
    auto config = readPackConfig(folder);
    if (!config) return std::unexpected(config.error());
    Geometry geometry = packGeometry(*config);
    // make_unique cannot reach the private constructor. The pointer owns the engine from here on,
    // so an early return below frees the parts already moved in.
    std::unique_ptr<RiroZaduBackend> backend(new RiroZaduBackend());
    Engine& e = backend->engine_;
    e.config = *config;
    e.isEdit = isEditFolder(folder);
    auto textEncoder = loadTextEncoder(folder, e.dtype, geometry.textEncoder);
    if (!textEncoder) return std::unexpected(textEncoder.error());
    e.textEncoder = std::move(*textEncoder);
    auto dit = fromFolder(folder + "/transformer", [&](const auto& map) { return loadDit(map, geometry.dit, e.dtype); });
    if (!dit) return std::unexpected(dit.error());
    e.dit = std::move(*dit);
    auto decoder = fromFolder(folder + "/vae", [&](const auto& map) {
        // Written through the reference capture, so the encoder below is built with the same
        // measured sizes; the decoder therefore has to be loaded first.
        geometry.vae = vaeGeometry(map);
        return loadVaeDecoder(map, geometry.vae);
    });
    if (!decoder) return std::unexpected(decoder.error());
    e.decoder = std::move(*decoder);
    // For other folders both optionals stay empty, which editReady and editImage test.
    if (e.isEdit) {
        auto encoder = fromFolder(folder + "/vae", [&](const auto& map) { return loadVaeEncoder(map, geometry.vae); });
        if (!encoder) return std::unexpected(encoder.error());
        e.encoder = std::move(*encoder);
        auto tower = fromFolder(folder + "/text_encoder",
                                [&](const auto& map) { return loadVisionTower(map, geometry.vision, e.dtype); });
        if (!tower) return std::unexpected(tower.error());
        e.tower = std::move(*tower);
    }
    auto tokenizer = tokenizer::loadTokenizerAny(folder + "/text_encoder");
    if (!tokenizer) return std::unexpected(tokenizer.error());
    e.tokenizer = std::move(*tokenizer);
    base::logging::info("{}", readyLine(e.config, e.isEdit));
    return backend;
}

const gen::BackendRules& RiroZaduBackend::rules() const { return kBackendRules; }

bool RiroZaduBackend::editReady() const { return engine_.isEdit && engine_.encoder && engine_.tower; }

base::Result<mx::array> RiroZaduBackend::generate(const gen::ImageRequest& request, gen::ProgressHooks* hooks) {
    const Sampling sampling{request.width, request.height, request.seed, request.steps};
    // The images alone choose the path, not isEdit: on a pack without the encoder such a request
    // fails in editImage with NoVaeEncoder.
    if (!request.rawImages.empty()) return editImage(engine_, request.prompt, request.rawImages, sampling, hooks);
    return textToImage(engine_, request.prompt, sampling, hooks);
}

}  // namespace riro_zadu
