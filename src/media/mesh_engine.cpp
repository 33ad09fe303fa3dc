/*
 * Loads an image-to-3D engine from a pack folder in a fixed order: config.json is read and
 * checked, its numbers fill a Hy3dConfig, the loader passed in builds the generator from that, and
 * only then are painting weights looked for. readHy3dConfig and findPaintFolder keep no state, so
 * they can be called on their own. A pack without painting weights still gives an engine, but a
 * painting folder that is found and then fails the generator's check fails the whole load.
 */
#include "media/mesh_engine.h"

#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "base/read_file.h"
#include "base/switches.h"
#include "media/modality.h"

namespace gen {

namespace {

constexpr std::size_t kConfigLimit = 1024 * 1024;
constexpr std::string_view kSiblingPaintFolder = "hunyuan3d-2-1-paint-8bit";

// Leaves the field at its current value when the key is absent or holds anything but an integer,
// so 32.0 or "32" changes nothing.
void readInt(const nlohmann::json& config, const char* key, std::uint32_t& field) {
    auto found = config.find(key);
    if (found != config.end() && found->is_number_integer()) field = found->get<std::uint32_t>();
}

// Trailing slashes go first, so "/packs/shape/" and "/packs/shape" both give "/packs/" plus the
// paint folder's name. The root folder and a path without a slash have no sibling.
std::optional<std::string> siblingOf(std::string_view folder) {
    while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
    const auto slash = folder.rfind('/');
    if (slash == std::string_view::npos || folder.size() <= 1) return std::nullopt;
    return std::string(folder.substr(0, slash + 1)) + std::string(kSiblingPaintFolder);
}

}  // namespace

Hy3dConfig readHy3dConfig(const nlohmann::json& config) {
    Hy3dConfig c;
    readInt(config, "hidden", c.hidden);
    // The later read wins, so the order of the two lines sets the precedence: "hidden" 1024 with
    // "hidden_size" 2048 gives 2048, while a "hidden_size" that is no integer leaves 1024 in
    // place.
    readInt(config, "hidden_size", c.hidden);
    readInt(config, "depth", c.depth);
    readInt(config, "heads", c.heads);
    readInt(config, "num_heads", c.heads);
    readInt(config, "context_dim", c.contextDim);
    readInt(config, "num_latents", c.numLatents);
    readInt(config, "embed_dim", c.embedDim);
    readInt(config, "vae_width", c.vaeWidth);
    readInt(config, "vae_heads", c.vaeHeads);
    readInt(config, "vae_decoder_layers", c.vaeDecoderLayers);
    readInt(config, "num_freqs", c.numFreqs);
    if (auto scale = config.find("scale_factor"); scale != config.end() && scale->is_number())
        c.scaleFactor = scale->get<float>();
    readInt(config, "num_moe_layers", c.numMoeLayers);
    readInt(config, "num_experts", c.numExperts);
    readInt(config, "moe_top_k", c.moeTopK);
    readInt(config, "dino_hidden", c.dinoHidden);
    readInt(config, "dino_layers", c.dinoLayers);
    readInt(config, "dino_heads", c.dinoHeads);
    readInt(config, "dino_patch", c.dinoPatch);
    readInt(config, "dino_image_size", c.dinoImageSize);
    return c;
}

std::optional<std::string> findPaintFolder(const std::string& folder) {
    if (const auto& chosen = base::switches().hy3d_paint_dir; chosen && !chosen->empty()) {
        // A chosen folder that is relative or has no readable config.json ends the search here; it
        // does not fall through to the two default places.
        if (chosen->starts_with('/') && dirHasConfig(*chosen)) return *chosen;
        return std::nullopt;
    }
    const std::string inside = folder + (folder.ends_with('/') ? "" : "/") + "paint";
    if (dirHasConfig(inside)) return inside;
    if (auto sibling = siblingOf(folder); sibling && dirHasConfig(*sibling)) return sibling;
    return std::nullopt;
}

base::Result<std::unique_ptr<MeshEngine>> loadMeshEngine(const std::string& folder, const MediaLoaders& loaders) {
    if (!folder.starts_with('/')) return base::fail("BadHy3dConfig", "the pack path is not absolute");
    auto text = base::readFileLimited(folder + "/config.json", kConfigLimit);
    if (!text) return std::unexpected(text.error());
    // With exceptions off, malformed text comes back as a discarded value, which the next line
    // turns into an error result.
    auto config = nlohmann::json::parse(*text, nullptr, false);
    if (config.is_discarded()) return base::fail("SyntaxError", folder + "/config.json");
    auto type = config.is_object() ? config.find("model_type") : config.end();
    // The order of these tests matters: type is dereferenced only once it is known to point at an
    // entry of an object.
    if (!config.is_object() || type == config.end() || !type->is_string() ||
        !type->get_ref<const std::string&>().starts_with("hunyuan3d"))
        return base::fail("BadHy3dConfig", "config.json names no hunyuan3d model_type");

    auto engine = std::make_unique<MeshEngine>();
    engine->config = readHy3dConfig(config);
    auto generator = loaders.hunyuan3d(folder, engine->config);
    if (!generator) return std::unexpected(generator.error());
    engine->generator = std::move(*generator);
    base::logging::info("[hy3d] Hunyuan3D-2.1 shape engine ready");
    engine->paintFolder = findPaintFolder(folder);
    if (engine->paintFolder) {
        if (auto checked = engine->generator->checkPainter(*engine->paintFolder); !checked)
            return std::unexpected(checked.error());
        base::logging::info("[mesh] paint (texture) weights available: {}", *engine->paintFolder);
    }
    base::logging::info("[mesh] Hunyuan3D shape engine ready");
    return engine;
}

}  // namespace gen
