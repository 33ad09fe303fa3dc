/*
 * Turns the JSON body of an LTX video request into a checked LtxVideoRequest, or into a refusal
 * with a status and a text. readLtxRequest runs five readers in a fixed order over one request
 * object and stops at the first refusal. The order is needed because later readers rely on earlier
 * results: the pipeline decides which options are allowed, the geometry sizes the resumed clip,
 * and the refine settings are conditions for the temporal upscale and the repair. Some readers
 * also act on the engine, loading upsamplers or setting LoRA adapters, so reading is not free of
 * side effects.
 */
#include "media/ltx_video_request.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>

#include <fmt/format.h>

#include "base/error_names.h"
#include "base/logger.h"
#include "media/body_decode.h"
#include "media/body_scan.h"
#include "media/image_engine.h"
#include "mx/memory.h"
#include "mx/ops.h"
#include "video/ltx_engine.h"

namespace gen {

namespace {

using Refused = std::unexpected<LtxRefusal>;

// Copies the text into the refusal, so a message built on the spot, such as the one from
// pathRefusal, may be passed in.
Refused refuse(std::string_view text, std::uint16_t status = 400) {
    return Refused(LtxRefusal{status, std::string(text)});
}

constexpr std::int64_t kMaxSteps = 1000, kMaxFrames = 2000, kMinSide = 32, kMaxSide = 4096;
constexpr std::size_t kMaxLadder = 64;
constexpr std::array<std::uint32_t, 1> kStgBlocksDefault{28};
// Used as a refine ladder without passing through readLadder, so an edit here must keep the rules
// of ladderRefusal by hand: start in (0, 1], fall strictly and end at exactly 0.
constexpr std::array<float, 3> kTemporalSettleSigmas{0.725f, 0.421875f, 0.0f};

// Asks only whether the key has a value, whatever that value is. The repair checks use it to
// refuse a field sent without its parent option, even when it holds the default.
bool present(std::string_view body, std::string_view key) { return valueAfterKey(body, key).has_value(); }

// Keeps the low 32 bits without any check of its own. A value already held to a small non-negative
// range passes unchanged, while -1 would become 4294967295, which is why range checks work on the
// signed value first.
std::uint32_t low32(std::int64_t value) { return static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)); }

// An integer as sent (negative values kept, so that clamps and range checks see them).
std::optional<std::int64_t> intField(std::string_view body, std::string_view key) {
    return extractJsonSignedInt(body, key);
}

// An absent field gives the fallback, and a number outside the range moves to the nearer end: a
// frame_rate of 120 becomes 60. NaN is tested first because std::clamp would return it as it is;
// it gives the upper end.
float clampedFloat(std::string_view body, std::string_view key, float fallback, float least, float most) {
    auto value = extractJsonFloat(body, key);
    if (!value) return fallback;
    if (std::isnan(*value)) return most;
    return static_cast<float>(std::clamp(*value, static_cast<double>(least), static_cast<double>(most)));
}

// Does no clamping, so a caller with a range must test it. The tests on such values are written as
// a negated range, which refuses NaN as well.
std::optional<float> floatField(std::string_view body, std::string_view key) {
    auto value = extractJsonFloat(body, key);
    if (!value) return std::nullopt;
    return static_cast<float>(*value);
}

// The four checks of a sigma ladder, in order, with the field's name in each message.
std::optional<std::string> ladderRefusal(std::string_view key, const std::vector<float>& ladder) {
    // The size test has to come first, since back() and front() are undefined on an empty vector.
    if (ladder.size() < 2)
        return fmt::format("{} needs at least two values (a starting sigma and the 0.0 terminator)", key);
    if (ladder.back() != 0.0f)
        return fmt::format(
            "{} must terminate at exactly 0.0 \u2014 a schedule that stops above zero leaves the latent noisy and "
            "decodes as coloured static",
            key);
    // Written as a negation so that a NaN start is refused too; comparing for values outside the
    // range would let it through.
    if (!(ladder.front() > 0.0f && ladder.front() <= 1.0f)) return fmt::format("{} must start in (0, 1]", key);
    // Equal neighbours are refused as well as rising ones. In 1.0, 0.5, 0.5, 0.0 the third value
    // is not below the second, so the ladder is turned down at i = 2.
    for (std::size_t i = 1; i < ladder.size(); ++i)
        if (!(ladder[i] < ladder[i - 1])) return fmt::format("{} must be strictly descending", key);
    return std::nullopt;
}

// Has three outcomes: a ladder that passed the checks, an empty optional when no array is found,
// which leaves the choice to the defaults, and a refusal for an array that breaks a rule.
std::expected<std::optional<std::vector<float>>, LtxRefusal> readLadder(std::string_view body, std::string_view key) {
    std::array<float, kMaxLadder> buffer{};
    auto values = extractFloatArrayField(body, key, buffer);
    if (!values) return std::nullopt;
    // Copies the values into a vector, because the buffer ends with this call while the ladder
    // lives on in the request.
    std::vector<float> ladder(values->begin(), values->end());
    if (auto refusal = ladderRefusal(key, ladder)) return Refused(LtxRefusal{400, std::move(*refusal)});
    return ladder;
}

std::string pathRefusal(std::string_view key) {
    return fmt::format("'{}' is allowed only from this machine or with the API key", key);
}

// A path field (unescaped): absent, or absolute and free of double quotes.
std::expected<std::optional<std::string>, LtxRefusal> readPath(std::string_view body, std::string_view key,
                                                               bool peerMayNamePaths) {
    auto raw = extractJsonString(body, key);
    // An absent field is accepted before the permission is looked at, so a client that may not
    // name paths can still send requests without them.
    if (!raw) return std::nullopt;
    if (!peerMayNamePaths) return Refused(LtxRefusal{403, pathRefusal(key)});
    // The checks run on the unescaped text, which is also what is returned. An escaped quote is
    // therefore seen as a quote and refused.
    std::string path = jsonUnescape(*raw);
    if (path.empty() || path.front() != '/' || path.find('"') != std::string::npos)
        return Refused(LtxRefusal{400, fmt::format("{} must be an absolute local path", key)});
    return path;
}

bool packFileOpens(const std::string& packDir, std::string_view name) {
    const std::string path = packDir + "/" + std::string(name);
    if (path.front() != '/') return false;
    // Opening the file tests that it exists and can be read, without loading any weights. Nothing
    // is read from it.
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    std::fclose(file);
    return true;
}

// Steps 2-8: prompt, geometry, pipeline, guidance, steps and stream.
std::expected<void, LtxRefusal> readBasics(std::string_view body, LtxVideoRequest& r) {
    auto prompt = extractJsonString(body, "prompt");
    // A missing prompt and an empty one get different messages. The second test runs on the
    // unescaped text that will be used.
    if (!prompt) return refuse("missing 'prompt'");
    r.prompt = jsonUnescape(*prompt);
    if (r.prompt.empty()) return refuse("empty 'prompt'");

    // The sizes stay signed 64-bit until the limits have been checked. A num_frames of -1 is
    // refused here instead of turning into a huge unsigned count.
    const std::int64_t frames = intField(body, "num_frames").value_or(9);
    const std::int64_t height = intField(body, "height").value_or(256);
    const std::int64_t width = intField(body, "width").value_or(384);
    if (frames < 1 || frames > kMaxFrames) return refuse("'num_frames' must be 1-2000");
    if (height < kMinSide || height > kMaxSide || width < kMinSide || width > kMaxSide)
        return refuse("'height' and 'width' must be 32-4096");
    r.numFrames = low32(frames);
    r.height = low32(height);
    r.width = low32(width);
    // Negative seeds are accepted and wrap modulo 2^64, so -1 becomes 18446744073709551615.
    r.seed = static_cast<std::uint64_t>(intField(body, "seed").value_or(42));
    r.frameRate = clampedFloat(body, "frame_rate", 24.0f, 12.0f, 60.0f);

    // A name that matches neither case is not refused: the request keeps the pipeline it was
    // constructed with.
    if (auto pipeline = extractJsonString(body, "pipeline")) {
        if (*pipeline == "two_stage")
            r.pipeline = LtxPipeline::twoStage;
        else if (*pipeline == "two_stage_hq")
            r.pipeline = LtxPipeline::twoStageHq;
    }
    // The guidance values stay optional until the pipeline is known, because each pipeline has its
    // own defaults for those left out.
    const std::optional<float> cfg = floatField(body, "cfg_scale");
    const std::optional<float> cfgAudio = floatField(body, "cfg_audio_scale");
    const std::optional<float> stg = floatField(body, "stg_scale");
    std::uint32_t defaultSteps = 30;
    switch (r.pipeline) {
    case LtxPipeline::oneStage:
        r.video = {{}, cfg.value_or(1.0f), 0.0f, 0.7f, 1.0f};
        // In one-stage runs the audio scale follows cfg_scale unless it is given itself: cfg_scale
        // 4 alone sets both to 4. The stg_scale field has no effect here, as both records get 0.
        r.audio = {{}, cfgAudio.value_or(cfg.value_or(1.0f)), 0.0f, 0.7f, 1.0f};
        break;
    case LtxPipeline::twoStage: {
        const std::vector<std::uint32_t> blocks(kStgBlocksDefault.begin(), kStgBlocksDefault.end());
        r.video = {blocks, cfg.value_or(3.0f), stg.value_or(0.0f), 0.7f, 3.0f};
        // Unlike one-stage runs, the audio scale does not follow cfg_scale: with cfg_scale 4
        // alone, video gets 4 and audio stays at 7. stg_scale is shared by both.
        r.audio = {blocks, cfgAudio.value_or(7.0f), stg.value_or(0.0f), 0.7f, 3.0f};
        break;
    }
    case LtxPipeline::twoStageHq:
        r.video = {{}, cfg.value_or(3.0f), stg.value_or(0.0f), 0.45f, 3.0f};
        r.audio = {{}, cfgAudio.value_or(7.0f), stg.value_or(0.0f), 1.0f, 3.0f};
        defaultSteps = 15;
        break;
    }
    // Read after the switch because the default depends on the pipeline: 15 for two_stage_hq, 30
    // for the others.
    const std::int64_t steps = intField(body, "steps").value_or(defaultSteps);
    if (steps < 1 || steps > kMaxSteps) return refuse("'steps' must be 1-1000");
    r.steps = low32(steps);
    r.stage2Steps = low32(intField(body, "stage2_steps").value_or(0));
    r.stream = bodyWantsTrue(body, "stream");
    // Logs the length of the prompt and not its text, so what a user wrote does not end up in this
    // line.
    base::logging::info("[video] generating {} {}f {}x{} steps={} cfg={}/{} stg={} stream={}: {} chars",
                        pipelineName(r.pipeline), r.numFrames, r.height, r.width, r.steps, r.video.cfg_scale,
                        r.audio.cfg_scale, r.video.stg_scale, r.stream, r.prompt.size());
    return {};
}

// Steps 9-14: the two-stage files, the x2 upscale, the refine and the ladders.
std::expected<void, LtxRefusal> readStagesAndRefine(std::string_view body, LtxVideoEngine& engine, LtxVideoRequest& r) {
    const bool twoStage = r.pipeline != LtxPipeline::oneStage;
    const bool hasEncoder = engine.vaeEncoder.has_value();
    if (twoStage) {
        // The first stage works at half size, and half of a multiple of 64 is still a multiple of
        // 32. A height of 1088 passes and gives 544, while 1080 is refused.
        if (r.height % 64 != 0 || r.width % 64 != 0)
            return refuse("two-stage pipelines need width/height divisible by 64 (half-resolution stage)");
        if (!hasEncoder)
            return refuse(
                "two-stage pipelines require vae_encoder.safetensors (latent statistics) \u2014 download it "
                "into the model dir");
        if (!packFileOpens(engine.packDir, "transformer-dev.safetensors"))
            return refuse(
                "two-stage pipelines require transformer-dev.safetensors \u2014 download it into the model dir");
        if (!packFileOpens(engine.packDir, "transformer-distilled.safetensors"))
            return refuse(
                "two-stage pipelines require transformer-distilled.safetensors (stage-2 refine) \u2014 "
                "download it into the model dir");
        // Comes after the file checks, so that a missing file is reported before an upsampler is
        // loaded. runPipeline asks for the upsampler again before the run, but here a failure
        // still becomes a refusal with a helpful text.
        if (!engine.ensureUpsampler())
            return refuse(
                "two-stage pipelines require spatial_upscaler_x2_v1_1.safetensors \u2014 download it into "
                "the model dir");
    }
    r.upscale = bodyWantsTrue(body, "upscale_2x");
    if (r.upscale) {
        if (twoStage)
            return refuse(
                "upscale_2x is a one_stage option; two-stage pipelines already upscale at their stage "
                "boundary");
        if (!hasEncoder)
            return refuse(
                "upscale_2x requires vae_encoder.safetensors (latent statistics) \u2014 download it into the "
                "model dir");
        if (!engine.ensureUpsampler())
            return refuse(
                "upscale_2x requires spatial_upscaler_x2_v1_1.safetensors \u2014 download it into the model "
                "dir");
    }
    const std::int64_t refine = intField(body, "refine_steps").value_or(0);
    // Tests the raw value before it is clamped, so a two-stage request that sends refine_steps: 0
    // is accepted and one that sends -1 is refused.
    if (refine != 0 && twoStage)
        return refuse("refine_steps is a one_stage option; two-stage pipelines already refine at stage 2");
    // Negative and large counts both become 3: -1 and 10 give 3, while 0 to 3 stay as sent.
    r.refineSteps = (refine > 3 || refine < 0) ? 3 : low32(refine);
    // The upscale does not run without a refine, so a request that leaves the steps at 0 gets 3.
    if (r.upscale && r.refineSteps == 0) r.refineSteps = 3;
    // Recorded apart from the value because an explicit refine_from of 1.0 looks the same as the
    // default. The temporal upscale uses the flag to tell whether the client chose a starting
    // point.
    r.refineFromGiven = extractJsonFloat(body, "refine_from").has_value();
    r.refineFrom = clampedFloat(body, "refine_from", 1.0f, 0.05f, 1.0f);

    auto refineSigmas = readLadder(body, "refine_sigmas");
    if (!refineSigmas) return std::unexpected(refineSigmas.error());
    r.refineSigmas = std::move(*refineSigmas);
    // A ladder asks for a refine by itself. Raising the count to at least 1 lets the later tests
    // for refineSteps == 0 recognise it, even when refine_steps was not sent.
    if (r.refineSigmas) r.refineSteps = std::max<std::uint32_t>(r.refineSteps, 1);
    auto sigmas = readLadder(body, "sigmas");
    if (!sigmas) return std::unexpected(sigmas.error());
    r.sigmas = std::move(*sigmas);
    return {};
}

// Steps 15-20: the resumed clip, the latent files and the temporal upscale.
std::expected<void, LtxRefusal> readResumeAndTemporal(std::string_view body, LtxVideoEngine& engine, LtxVideoRequest& r,
                                                      bool peerMayNamePaths) {
    const bool twoStage = r.pipeline != LtxPipeline::oneStage;
    const bool hasEncoder = engine.vaeEncoder.has_value();
    if (auto raw = extractJsonString(body, "resume_video_path")) {
        // The permission is checked before the path is used, so a client without it learns nothing
        // about which files exist.
        if (!peerMayNamePaths) return refuse(pathRefusal("resume_video_path"), 403);
        if (!hasEncoder)
            return refuse("resume_video_path requires vae_encoder.safetensors \u2014 download it into the model dir");
        // The whole clip is read into memory at this point, at the geometry that readBasics has
        // already limited. Any failure to load it gives the same refusal.
        r.resumeVideo = loadRawVideoBCFHW(std::string(*raw), r.numFrames, r.height, r.width);
        if (!r.resumeVideo)
            return refuse(
                "resume_video_path could not be read as raw RGB24 at width*height*num_frames*3 bytes "
                "\u2014 the file must already be at the render geometry");
    }
    auto save = readPath(body, "save_latent_path", peerMayNamePaths);
    if (!save) return std::unexpected(save.error());
    r.saveLatentPath = std::move(*save);
    auto checkpoint = readPath(body, "checkpoint_path", peerMayNamePaths);
    if (!checkpoint) return std::unexpected(checkpoint.error());
    r.checkpointPath = std::move(*checkpoint);
    // Checked only after the path itself was accepted, so a client without permission gets the 403
    // whatever the pipeline.
    if (r.checkpointPath && twoStage) return refuse("checkpoint_path is a one_stage option");
    // Zero stays zero, and anything negative or from 512 up becomes 512: -1 and 600 both give 512,
    // while 20 stays 20.
    auto cadence = [](std::int64_t v) { return (v >= 512 || v < 0) ? 512u : low32(v); };
    r.checkpointEvery = cadence(intField(body, "checkpoint_every").value_or(0));
    r.resumeStep = cadence(intField(body, "resume_step").value_or(0));
    // A step to resume from means nothing without the file that holds the state. The clamped value
    // is tested, so a negative resume_step counts as set.
    if (r.resumeStep != 0 && !r.checkpointPath) return refuse("resume_step needs checkpoint_path");
    auto resume = readPath(body, "resume_latent_path", peerMayNamePaths);
    if (!resume) return std::unexpected(resume.error());
    r.resumeLatentPath = std::move(*resume);
    if (r.resumeLatentPath && twoStage) return refuse("resume_latent_path is a one_stage option");

    r.temporal = bodyWantsTrue(body, "temporal_upscale_2x");
    if (r.temporal) {
        if (twoStage) return refuse("temporal_upscale_2x is a one_stage option");
        // Relies on readStagesAndRefine having run, where refine_sigmas also raises the count. A
        // ladder alone is therefore enough to pass.
        if (r.refineSteps == 0)
            return refuse(
                "temporal_upscale_2x requires refine_steps >= 1 \u2014 the interpolated frames must be "
                "settled by the refine pass or the decode smears");
        // The light ladder is filled in only when the client gave neither a ladder nor a starting
        // point, so an explicit choice is left untouched. The step count is not changed here.
        if (!r.refineSigmas && !r.refineFromGiven) {
            r.refineSigmas = std::vector<float>(kTemporalSettleSigmas.begin(), kTemporalSettleSigmas.end());
            base::logging::info(
                "[video][temporal] no refine ladder supplied \u2014 settling the doubled latent with the light ladder "
                "(0.725 -> 0.422 -> 0) instead of the STAGE_2 reimagine");
        }
        if (!hasEncoder)
            return refuse(
                "temporal_upscale_2x requires vae_encoder.safetensors (latent statistics) \u2014 download "
                "it into the model dir");
        // The upsampler is asked for last, so the cheaper refusals above do not cost a model load.
        if (!engine.ensureTemporalUpsampler())
            return refuse(
                "temporal_upscale_2x requires temporal_upscaler_x2_v1_0.safetensors \u2014 download it "
                "into the model dir");
    }
    return {};
}

// Step 21: the repair fields.
std::expected<void, LtxRefusal> readRepair(std::string_view body, LtxVideoRequest& r) {
    LtxRepair& p = r.repair;
    p.only = bodyWantsTrue(body, "repair_only");
    if (p.only) {
        // Tests the loaded clip and not the field, which is why this reader has to run after
        // readResumeAndTemporal. The refine count and the upscale flags below come from earlier
        // readers as well.
        if (!r.resumeVideo)
            return refuse("repair_only profiles the clip being repaired \u2014 it requires resume_video_path");
        if (r.refineSteps == 0)
            return refuse("repair_only repaints through the refine \u2014 set refine_steps or refine_sigmas");
        if (r.upscale || r.temporal)
            return refuse(
                "repair_only cannot combine with upscale_2x/temporal_upscale_2x \u2014 an upsampled latent "
                "is approximate at every token, so selective freezing would preserve upsampler artifacts");
    } else if (present(body, "repair_q") || present(body, "repair_bridge") || present(body, "repair_grow")) {
        return refuse("repair_q/repair_bridge/repair_grow only apply with repair_only: true");
    }
    // From here on the defaults are written and checked even when repair_only is off. Each default
    // lies inside its own range, so a request without repair fields passes; a changed default or
    // limit must keep that true.
    p.q = floatField(body, "repair_q").value_or(0.8f);
    if (!(p.q >= 0.5f && p.q <= 0.99f))
        return refuse(
            "repair_q must be in [0.5, 0.99] \u2014 below 0.5 repaints most of the clip (drop repair_only "
            "instead), above 0.99 flags nothing");
    const std::int64_t bridge = intField(body, "repair_bridge").value_or(6);
    // The signed value is checked before it is narrowed, so -1 is refused and cannot wrap into a
    // large count.
    if (bridge < 0 || bridge > 20) return refuse("repair_bridge must be in [0, 20] latent frames");
    p.bridge = low32(bridge);
    const std::int64_t grow = intField(body, "repair_grow").value_or(2);
    if (grow < 0 || grow > 16) return refuse("repair_grow must be in [0, 16] latent frames");
    p.grow = low32(grow);

    p.smear = bodyWantsTrue(body, "repair_smear");
    if (p.smear) {
        if (!p.only) return refuse("repair_smear extends repair_only \u2014 set repair_only: true as well");
        // Both latent paths were set by readResumeAndTemporal, so the conflict can be seen here
        // whatever the order of fields in the body.
        if (r.saveLatentPath || r.resumeLatentPath)
            return refuse(
                "repair_smear changes the latent time base \u2014 a latent checkpoint "
                "(save_latent_path/resume_latent_path) would record smeared geometry and poison a later "
                "resume");
        // The field is read only under repair_smear. Otherwise hold keeps its initial value, and
        // sending the field is an error.
        const std::int64_t hold = intField(body, "repair_hold").value_or(4);
        if (hold < 2 || hold > 8)
            return refuse(
                "repair_hold must be in [2, 8] \u2014 the oracle's d_max widget range; 1 would smear nothing");
        p.hold = low32(hold);
    } else if (present(body, "repair_hold")) {
        return refuse("repair_hold only applies with repair_smear: true");
    }
    p.spatial = bodyWantsTrue(body, "repair_spatial");
    p.timeVarying = bodyWantsTrue(body, "repair_time_varying");
    if (p.spatial) {
        if (!p.only) return refuse("repair_spatial extends repair_only \u2014 set repair_only: true as well");
        // The threshold must be sent along with repair_spatial, although a default of 0.6 is
        // filled in further down. This check makes the client choose it, since the presence test
        // does not see the default.
        if (!present(body, "repair_freeze_threshold"))
            return refuse(
                "repair_spatial requires repair_freeze_threshold \u2014 the regen threshold on the "
                "normalized heat, in (0, 1]; the coverage log line calibrates it");
    } else if (present(body, "repair_freeze_threshold") || present(body, "repair_freeze_grow") ||
               present(body, "repair_feather") || p.timeVarying) {
        return refuse(
            "repair_freeze_threshold/repair_freeze_grow/repair_time_varying/repair_feather only apply with "
            "repair_spatial: true");
    }
    const std::int64_t feather = intField(body, "repair_feather").value_or(0);
    if (feather < 0 || feather > 16) return refuse("repair_feather must be in [0, 16] latent cells");
    p.feather = low32(feather);
    p.fullRegen = bodyWantsTrue(body, "repair_full_regen");
    if (p.fullRegen) {
        // Smear was already refused without repair_only, so asking for smear here ties
        // repair_full_regen to repair_only too.
        if (!p.smear)
            return refuse(
                "repair_full_regen without repair_smear is just the plain refine \u2014 use "
                "refine_steps/refine_sigmas instead");
        if (p.spatial)
            return refuse(
                "repair_full_regen repaints everything \u2014 repair_spatial's selective mask cannot apply; "
                "drop one of them");
    }
    // By now repair_time_varying implies repair_spatial, because the branch above refuses it
    // alone. What is left to exclude is its use together with the smear.
    if (p.timeVarying && p.smear)
        return refuse(
            "repair_time_varying cannot combine with repair_smear yet \u2014 per-slice heat must be remapped "
            "through the smear plan; use static spatial or drop repair_smear");
    p.freezeThreshold = floatField(body, "repair_freeze_threshold").value_or(0.6f);
    // The lower bound is open and the upper one closed: 0 is refused and 1 is accepted. The
    // negated form refuses NaN as well.
    if (!(p.freezeThreshold > 0.0f && p.freezeThreshold <= 1.0f))
        return refuse(
            "repair_freeze_threshold must be in (0, 1] \u2014 0 freezes nothing, which is what omitting "
            "repair_spatial already does");
    const std::int64_t freezeGrow = intField(body, "repair_freeze_grow").value_or(2);
    if (freezeGrow < 0 || freezeGrow > 16) return refuse("repair_freeze_grow must be in [0, 16] latent cells");
    p.freezeGrow = low32(freezeGrow);
    return {};
}

// Translates the errors a client can act on. An empty result means the name is not one of these,
// and the caller then uses a general text. The views point at string literals, so they stay valid.
std::optional<std::string_view> setLorasRefusal(const std::string& name) {
    if (name == base::errors::kTooManyLoras) return "too many LoRA adapters requested";
    if (name == base::errors::kBadLoraPath)
        return "'lora_path'/'lora_paths' must be absolute path(s) to .safetensors file(s)";
    if (name == base::errors::kLoraNoMatch)
        return "LoRA(s) have no modules matching this model's DiT \u2014 wrong LoRA for this architecture?";
    return std::nullopt;
}

// Steps 22-23: the output files and the LoRA set.
std::expected<void, LtxRefusal> readOutputsAndLoras(std::string_view body, LtxVideoEngine& engine, LtxVideoRequest& r,
                                                    bool peerMayNamePaths) {
    // The paths are only checked here, and nothing is opened. The files are written after the run,
    // so one that cannot be created shows up only then.
    auto rgb = readPath(body, "output_rgb_path", peerMayNamePaths);
    if (!rgb) return std::unexpected(rgb.error());
    r.outputRgbPath = std::move(*rgb);
    auto audio = readPath(body, "output_audio_path", peerMayNamePaths);
    if (!audio) return std::unexpected(audio.error());
    r.outputAudioPath = std::move(*audio);

    // This step covers fields that cannot be parsed, and no adapter file is named to the engine
    // until it succeeds. Errors from the files themselves come from setLoras below.
    auto loras = parseLoraFields(body);
    if (!loras) {
        const std::string& name = loras.error().name;
        if (name == base::errors::kTooManyLoraPaths) return refuse("too many 'lora_paths' (max 8)");
        if (name == base::errors::kBadLoraPathsJson)
            return refuse("invalid 'lora_paths' (must be a JSON array of strings)");
        return refuse("invalid 'lora_scales' (numbers, comma/space separated, or a JSON array)");
    }
    // Changes the engine, so it stands after all other checks of this reader chain: a request
    // refused for an earlier field leaves the adapters as they were. It is called for an empty
    // list too.
    auto matched = engine.setLoras(loras->paths, loras->scales);
    if (!matched) {
        base::logging::err("[video] lora: error.{}", matched.error().name);
        // The client gets a readable text, while the error's name has gone to the log just above.
        return refuse(setLorasRefusal(matched.error().name).value_or("failed to load a LoRA file"));
    }
    if (!loras->paths.empty())
        base::logging::info("[video] lora: matched {} module-attachment(s) across {} adapter(s)", *matched,
                            loras->paths.size());
    // The lists are moved out last, because setLoras and the log line still read them.
    r.loraPaths = std::move(loras->paths);
    r.loraScales = std::move(loras->scales);
    return {};
}

}  // namespace

// Gives the same names the pipeline field accepts, so logs match what clients send. The switch has
// no default label, which lets a compiler warn when an enumerator is added; one without a case
// would be named one_stage.
std::string_view pipelineName(LtxPipeline pipeline) {
    switch (pipeline) {
    case LtxPipeline::twoStage:
        return "two_stage";
    case LtxPipeline::twoStageHq:
        return "two_stage_hq";
    case LtxPipeline::oneStage:
        break;
    }
    return "one_stage";
}

std::expected<LtxVideoRequest, LtxRefusal> readLtxRequest(std::string_view body, LtxVideoEngine& engine,
                                                          bool peerMayNamePaths) {
    // An earlier staged run may have released the transformer to encode a prompt, so it is brought
    // back before reading starts. A failure gets status 500, since the request is not at fault.
    if (engine.staged && !engine.stagedEnsureTransformer()) return refuse("transformer reload failed", 500);
    // Starts the memory peak afresh for this request. Staged one-stage runs reset it again between
    // their phases.
    mx::reset_peak_memory();
    LtxVideoRequest r;
    // The five readers share r, and each sees what those before it wrote. Moving one can make its
    // checks run on values that are not set yet.
    if (auto read = readBasics(body, r); !read) return std::unexpected(read.error());
    if (auto read = readStagesAndRefine(body, engine, r); !read) return std::unexpected(read.error());
    if (auto read = readResumeAndTemporal(body, engine, r, peerMayNamePaths); !read)
        return std::unexpected(read.error());
    if (auto read = readRepair(body, r); !read) return std::unexpected(read.error());
    if (auto read = readOutputsAndLoras(body, engine, r, peerMayNamePaths); !read) return std::unexpected(read.error());
    return r;
}

std::optional<mx::array> loadRawVideoBCFHW(const std::string& path, std::uint32_t frames, std::uint32_t height,
                                           std::uint32_t width) {
    if (path.empty() || path.front() != '/') return std::nullopt;
    // Widening to 64 bits before multiplying matters: 4096 x 4096 x 2000 is about 33.6 billion
    // pixels, far beyond 32 bits.
    const std::uint64_t plane = std::uint64_t{height} * width;
    const std::uint64_t pixels = plane * frames;
    // Refuses an empty clip and any size whose byte count as floats would overflow. Dividing the
    // limit avoids doing the overflowing multiplication in the test itself.
    if (pixels == 0 || pixels > std::numeric_limits<std::uint64_t>::max() / 3 / sizeof(float)) return std::nullopt;
    const std::uint64_t expected = pixels * 3;
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    // One byte more than needed is requested so that a file that is too long shows itself. Nine
    // frames of 384x256 must give 2,654,208 bytes: a longer file yields one more, a shorter one
    // fewer.
    std::vector<std::uint8_t> bytes(expected + 1);
    file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // The count is tested and not the stream state, because a file of exactly the right size hits
    // its end during this read and sets the fail bit.
    if (static_cast<std::uint64_t>(file.gcount()) != expected) return std::nullopt;

    // Frame-major RGB triples into the channel-major [3, F, H, W] planes.
    std::vector<float> planes(expected);
    // Pixel p of channel c moves from p * 3 + c to c * pixels + p. With six pixels, the blue byte
    // of pixel 1 goes from index 5 to 13. Byte 0 becomes -1 and 255 becomes 1.
    for (std::uint64_t p = 0; p < pixels; ++p)
        for (std::uint64_t c = 0; c < 3; ++c)
            planes[c * pixels + p] = static_cast<float>(bytes[p * 3 + c]) / 127.5f - 1.0f;
    mx::array clip(planes.data(), {1, 3, static_cast<int>(frames), static_cast<int>(height), static_cast<int>(width)},
                   mx::float32);
    mx::array out = mx::astype(clip, mx::bfloat16);
    // Operations are lazy, so this makes the conversion to half-width floats happen now, during
    // reading, and not at the first use inside the pipeline.
    out.eval();
    return out;
}

}  // namespace gen
