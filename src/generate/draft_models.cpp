/*
 * Finds the drafter folder for a target model, loads what is in it and binds it to the target.
 * loadDraftModels settles whether there is a drafter and of which kind, then hands over to
 * loadBlockDrafter or loadAssistant. Both load first, bind second and fill a DraftModels only when
 * both succeeded, so a result carries at most one drafter, already bound. Having no drafter is a
 * success with an empty result; failing to load or bind one is an error.
 */
#include "generate/draft_models.h"

#include <algorithm>

#include "base/logger.h"
#include "base/switches.h"
#include "generate/dflash.h"
#include "generate/drafter.h"
#include "transformer/transformer.h"

namespace generate {
namespace {

base::Result<DraftModels> loadAssistant(const std::string& path, transformer::Transformer& target,
                                        const DrafterSettings& settings) {
    auto loaded = drafter::loadDrafter(path);
    if (!loaded) {
        base::logging::err("Failed to load drafter at {}: {}", path, loaded.error().name);
        return std::unexpected(loaded.error());
    }
    // Binding comes before the result is filled, so a drafter that does not fit the target is
    // released here and not handed out.
    if (auto bound = (*loaded)->bind(target); !bound) {
        base::logging::err("Drafter checkpoint at {} is incompatible with target: {}\n"
                           "  (drafter+target must share backbone_hidden_size, vocab_size, and have\n"
                           "  matching layer types in the target's non-shared K/V layers)",
                           path, bound.error().name);
        return std::unexpected(bound.error());
    }
    const model::ModelConfig& c = target.config;
    DraftModels out;
    out.assistant = std::move(*loaded);
    out.path = path;
    // The user's value is taken unchanged; otherwise the size is derived from the target's config,
    // not from the drafter's.
    if (settings.blockSize) {
        out.blockSize = *settings.blockSize;
        base::logging::info("Drafter ready (block_size={}, user override).", out.blockSize);
    } else {
        out.blockSize = drafter::recommendedBlockSize(c);
        base::logging::info("Drafter ready (block_size={}, auto-detected for {}/{}-layer{}).", out.blockSize,
                            c.model_type, c.num_hidden_layers, c.num_experts != 0 ? ",moe" : "");
    }
    // Only logs: the drafter is returned for such a target as for others.
    if (c.num_experts != 0)
        base::logging::warn(
            "Drafter loaded but target is MoE ({}); per-request enable_drafter defaults to OFF \u2014 drafter+MoE "
            "regresses at single-stream batch=1 (verify forward expert-routing penalty). Pass enable_drafter:true "
            "per request to opt-in.",
            c.model_type);
    return out;
}

base::Result<DraftModels> loadBlockDrafter(const std::string& path, transformer::Transformer& target,
                                           const DrafterSettings& settings) {
    // Checked before loading, so a disabled drafter costs nothing, and the empty success lets the
    // model load go on without one. This holds for a folder named by the user as well.
    if (!base::switches().dflash) {
        base::logging::info("[dflash] sidecar at {} skipped (VANTOR_DFLASH=0)", path);
        return DraftModels{};
    }
    auto loaded = dflash::loadDflash(path);
    if (!loaded) {
        base::logging::err("Failed to load DFlash assistant at {}: {}", path, loaded.error().name);
        return std::unexpected(loaded.error());
    }
    if (auto bound = (*loaded)->bind(target); !bound) {
        base::logging::err("DFlash assistant at {} is incompatible with target: {}\n"
                           "  (assistant+target must share hidden_size, the mask token and\n"
                           "  target_layer_ids must exist in the target, and the target must\n"
                           "  run the standard dense-attention forward path)",
                           path, bound.error().name);
        return std::unexpected(bound.error());
    }
    const std::uint32_t configured = (*loaded)->config.blockSize;
    const bool lane = dflash::wideVerifyLaneAvailable();
    std::uint32_t block = configured;
    // A user value can lower the configured size but not raise it, and it bypasses the cap for a
    // missing wide verify lane. With 16 configured and no lane, a user value of 8 gives 8, while
    // no value gives 5.
    if (settings.blockSize) block = std::min(block, *settings.blockSize);
    else if (!lane && block > 4) block = 5;
    // A round counts its drafts plus one, so 2 is the smallest size that drafts anything; 0 and 1
    // are raised to it.
    if (block < 3) block = 2;
    // A user value is reported as a clamp even when it was above the configured size and changed
    // nothing.
    const char* suffix = settings.blockSize             ? ", user-clamped"
                         : !lane && block < configured ? ", capped (no wide verify lane)"
                                                        : "";
    base::logging::info("DFlash drafter ready (block_size={}{}, wide_verify_lane={}, targets={}).", block, suffix, lane,
                        dflash::formatLayerIds((*loaded)->config.targetLayerIds));
    DraftModels out;
    out.dflash = std::move(*loaded);
    out.blockSize = block;
    out.path = path;
    return out;
}

}  // namespace

base::Result<DraftModels> loadDraftModels(const std::string& modelPath, transformer::Transformer& target,
                                          const DrafterSettings& settings) {
    // Comes first, so switching drafting off wins over a given path.
    if (settings.off) return DraftModels{};
    std::optional<std::string> source = settings.path;
    // The model's own folder is searched only when no path was given.
    if (!source) source = dflash::resolveInDirDrafter(modelPath);
    if (!source) return DraftModels{};
    // The folder's content decides the kind, wherever the path came from.
    if (dflash::probeIsDflash(*source)) return loadBlockDrafter(*source, target, settings);
    return loadAssistant(*source, target, settings);
}

}  // namespace generate
