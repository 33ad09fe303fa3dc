/*
 * Reads the soundtrack, reference pictures, strips and keyframes of a video request body into one
 * LtxInputs, or returns the refusal of the first rule broken. readLtxInputs calls the readers in a
 * fixed order, because later ones test what earlier ones stored: the strips need the encoded
 * audio, the settings need the strips, and the keyframes look at all pictures read before them.
 * Most fields are picked out of the raw body text by key; keyframe_images is read through a full
 * JSON parse. The readers check which fields may be combined before they decode pictures or audio,
 * so most conflicts are refused cheaply.
 */
#include "media/ltx_video_inputs.h"

#include <cmath>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/logger.h"
#include "media/body_decode.h"
#include "media/body_scan.h"
#include "media/image_inputs.h"
#include "mx/ops.h"
#include "video/ltx_audio.h"
#include "video/ltx_engine.h"
#include "video/ltx_text.h"

namespace gen {

// Adjacent literals are joined with nothing between them, so each piece but the last must keep its
// trailing space. The text is tokenized for each request that gets past the audio step.
const std::string_view kLtxNegativePrompt =
    "blurry, out of focus, overexposed, underexposed, low contrast, washed out colors, excessive noise, grainy "
    "texture, poor lighting, flickering, motion blur, distorted proportions, unnatural skin tones, deformed facial "
    "features, asymmetrical face, missing facial features, extra limbs, disfigured hands, wrong hand count, artifacts "
    "around text, subtitles, closed captions, burned-in captions, on-screen text, text overlay, lower thirds, "
    "karaoke-style lyrics, watermark, inconsistent perspective, camera shake, incorrect depth of field, background "
    "too sharp, background clutter, distracting reflections, harsh shadows, inconsistent lighting direction, color "
    "banding, cartoonish rendering, 3D CGI look, unrealistic materials, uncanny valley effect, incorrect ethnicity, "
    "wrong gender, exaggerated expressions, wrong gaze direction, mismatched lip sync, silent or muted audio, "
    "distorted voice, robotic voice, echo, background noise, off-sync audio, incorrect dialogue, added dialogue, "
    "repetitive speech, jittery movement, awkward pauses, incorrect timing, unnatural transitions, inconsistent "
    "framing, tilted camera, flat lighting, inconsistent tone, cinematic oversaturation, stylized filters, or AI "
    "artifacts.";

namespace {

using Refused = std::unexpected<LtxRefusal>;
using Step = std::expected<void, LtxRefusal>;

// Status 400 stands for a request the client can correct; the audio encoder's unexpected failures
// pass 500 instead.
Refused refuse(std::string_view text, std::uint16_t status = 400) {
    return Refused(LtxRefusal{status, std::string(text)});
}

// Searches the raw text for the key in its quotes and does not look at the value, so a key set to
// null counts as present. The closing quote matters: without it "ic_lora_reference_image" would
// also match "ic_lora_reference_images".
bool keyPresent(std::string_view body, std::string_view key) {
    return body.find(fmt::format("\"{}\"", key)) != std::string_view::npos;
}

// The unescaped text of a string field; none when absent.
std::optional<std::string> unescaped(std::string_view body, std::string_view key) {
    // The extracted text still has its JSON escapes. They must go before base64 decoding, since a
    // client may write the base64 character / as \/.
    auto raw = extractJsonString(body, key);
    if (!raw) return std::nullopt;
    return jsonUnescape(*raw);
}

// The sides the pictures are decoded at: height and width rounded down to 32.
struct Sides {
    std::uint32_t height, width;
};
// Integer division drops the remainder: 720 gives 22 * 32 = 704, while 1280 stays 1280.
Sides sides32(const LtxVideoRequest& r) { return {r.height / 32 * 32, r.width / 32 * 32}; }

// A decoded picture, or why not: the base64 failed, or the picture did not decode.
enum class PictureFault { badBase64, undecodable };
// The two faults stay apart because callers word their refusals differently for each.
std::expected<mx::array, PictureFault> decodePicture(std::string_view text, std::uint32_t height, std::uint32_t width) {
    auto bytes = pictureBytes(text);
    if (!bytes) return std::unexpected(PictureFault::badBase64);
    auto image = decodeImageToBCFHW(*bytes, height, width);
    if (!image) return std::unexpected(PictureFault::undecodable);
    return std::move(*image);
}

// A strip of `frames` stacked frames of h × w as [1, 3, frames, h, w].
std::expected<mx::array, PictureFault> decodeStrip(std::string_view text, std::uint32_t frames, std::uint32_t h,
                                                   std::uint32_t w) {
    // The sheet is decoded as one picture frames * h tall. The reshape needs no transpose, because
    // the rows of one frame lie next to each other: with h = 64, sheet row 130 becomes row 2 of
    // frame 2.
    auto sheet = decodePicture(text, frames * h, w);
    if (!sheet) return sheet;
    return mx::reshape(*sheet, {1, 3, static_cast<int>(frames), static_cast<int>(h), static_cast<int>(w)});
}

// Step 1: the soundtrack.
Step readAudio(std::string_view body, const LtxVideoRequest& r, LtxVideoEngine& engine, LtxInputs& in) {
    // Stored before the early return below, so the flag is kept even when the request brings no
    // soundtrack.
    in.audioFrozen = bodyWantsTrue(body, "audio_frozen");
    auto text = unescaped(body, "audio");
    if (!text || text->empty()) return {};
    const bool contextLora = bodyWantsTrue(body, "audio_context_lora");
    // A one-stage request may carry audio when it is frozen, read by the context LoRA, or
    // accompanied by a lip-dub strip or a reference sheet. Those two pictures are looked up by key
    // because their own readers run later.
    if (r.pipeline == LtxPipeline::oneStage && !keyPresent(body, "lipdub_reference_strip") &&
        !keyPresent(body, "ic_lora_reference_image") && !contextLora && !in.audioFrozen)
        return refuse(
            "audio-to-video requires a two-stage pipeline \u2014 set \"pipeline\":\"two_stage\" or "
            "\"two_stage_hq\"");
    if (in.audioFrozen && contextLora)
        return refuse(
            "'audio_frozen' and 'audio_context_lora' are mutually exclusive \u2014 frozen puts the track on "
            "the timeline; the context LoRA reads it as off-screen reference");
    if (in.audioFrozen && keyPresent(body, "lipdub_reference_strip"))
        return refuse("'audio_frozen' cannot be combined with 'lipdub_reference_strip'");
    // The encoder is optional in the engine, and it is dereferenced below, so this test has to
    // come first.
    if (!engine.audio)
        return refuse("audio-to-video requires audio_vae.safetensors (encoder) \u2014 download it into the model dir");
    auto bytes = base::decodeBase64(*text);
    if (!bytes) return refuse("audio: invalid base64");
    auto clip = wav::decode(*bytes);
    if (!clip) return refuse("audio: expected a PCM16/PCM24/float32 WAV");
    // Conversion to two channels comes before resampling, because the resampler is told to expect
    // two interleaved channels.
    const std::vector<float> stereo = wav::toStereoInterleaved(clip->samples, clip->channels);
    const std::vector<float> at16k = wav::resampleLinear(stereo, 2, clip->sample_rate, ltx_audio::kSampleRate);
    // The budget follows the length of the video, not of the clip, and is handed to the encoder
    // along with the samples.
    in.audioBudget = audioLatentBudget(r.numFrames, r.frameRate);
    // The size passed counts the floats of both channels together, not sample pairs.
    auto latent =
        ltx_audio::encodeAudioCond(*engine.audio, at16k.data(), at16k.size(), static_cast<int>(in.audioBudget));
    if (!latent) {
        // A clip that is too short is the client's to correct and gets a 400. Other encoder errors
        // are logged by name and answered with a general text.
        if (latent.error().name == "AudioTooShort") return refuse("audio: clip too short (needs at least ~50 ms)");
        base::logging::err("[video] audio conditioning encode failed: error.{}", latent.error().name);
        return refuse("audio: conditioning encode failed", 500);
    }
    base::logging::info("[video] audio-to-video: {} tokens (budget {}) from {} Hz {}ch clip", latent->shape(1),
                        in.audioBudget, clip->sample_rate, clip->channels);
    // Both forms are kept: the encoded latent for conditioning and the decoded clip at its own
    // rate and channel count. The moves come after the log line, which still reads both.
    in.audioCond = std::move(*latent);
    in.inputAudio = std::move(*clip);
    return {};
}

// Steps 3-4: the IC-LoRA reference sheet and the reference streams.
Step readIcReferences(std::string_view body, const LtxVideoRequest& r, bool hasEncoder, LtxInputs& in) {
    const bool oneStage = r.pipeline == LtxPipeline::oneStage;
    const bool hasLora = !r.loraPaths.empty();
    const bool firstFrame = keyPresent(body, "first_frame_image");
    const Sides s = sides32(r);
    // The single sheet and the array further down are two separate ways to give references.
    // Without a sheet, control falls through to the array.
    if (auto text = unescaped(body, "ic_lora_reference_image")) {
        if (!oneStage) return refuse("IC-LoRA reference conditioning currently supports pipeline='one_stage' only");
        if (!hasLora) return refuse("'ic_lora_reference_image' requires an IC-LoRA in 'lora_path'/'lora_paths'");
        if (!hasEncoder)
            return refuse("IC-LoRA reference conditioning requires vae_encoder.safetensors in the model dir");
        if (firstFrame)
            return refuse(
                "'ic_lora_reference_image' cannot be combined with 'first_frame_image' in the one-reference "
                "IC-LoRA path");
        if (text->empty()) return refuse("'ic_lora_reference_image' is empty");
        auto image = decodePicture(*text, s.height, s.width);
        // The bad base64 case is tested first, so the next line can treat the remaining fault as
        // an undecodable picture.
        if (!image && image.error() == PictureFault::badBase64)
            return refuse("'ic_lora_reference_image' is not valid base64");
        if (!image) return refuse("'ic_lora_reference_image' must be a decodable JPEG or PNG");
        in.icReference = std::move(*image);
        base::logging::info("[video] IC-LoRA reference sheet: {}x{}, strength=1, full attention", s.height, s.width);
    }
    // Tested by key rather than by value, so that a value of the wrong type reaches the array
    // refusal below instead of passing as absent.
    if (!keyPresent(body, "ic_lora_reference_images")) return {};
    if (!oneStage) return refuse("'ic_lora_reference_images' supports pipeline='one_stage' only");
    // Looks at the decoded sheet, which is why the sheet is handled first.
    if (in.icReference) return refuse("'ic_lora_reference_images' cannot be combined with 'ic_lora_reference_image'");
    if (!hasLora) return refuse("'ic_lora_reference_images' requires an IC-LoRA in 'lora_path'/'lora_paths'");
    if (!hasEncoder) return refuse("'ic_lora_reference_images' requires vae_encoder.safetensors in the model dir");
    if (firstFrame) return refuse("'ic_lora_reference_images' cannot be combined with 'first_frame_image'");
    constexpr std::string_view kNotArray = "'ic_lora_reference_images' must be an array of base64 JPEG/PNG strings";
    auto items = iterJsonStringArray(body, "ic_lora_reference_images");
    if (!items) return refuse(kNotArray);
    while (auto item = items->next()) {
        // The count is checked before decoding, so a seventh element is refused without the cost
        // of decoding it.
        if (in.icReferences.size() == 6) return refuse("'ic_lora_reference_images' accepts at most 6 references");
        auto image = decodePicture(jsonUnescape(*item), s.height, s.width);
        if (!image && image.error() == PictureFault::badBase64)
            return refuse("'ic_lora_reference_images' contains a value that is not valid base64");
        if (!image) return refuse("'ic_lora_reference_images' contains a value that is not a decodable JPEG or PNG");
        in.icReferences.push_back(std::move(*image));
    }
    // The loop ends both at the end of the array and at a bad element, and failed() tells the two
    // apart. It comes before the empty test so that a malformed array is not reported as an empty
    // one.
    if (items->failed()) return refuse(kNotArray);
    if (in.icReferences.empty()) return refuse("'ic_lora_reference_images' is empty");
    base::logging::info("[video] IC-LoRA: {} separate reference streams at {}x{}", in.icReferences.size(), s.height,
                        s.width);
    return {};
}

// Steps 5-6: the lip-dub strip and the control strip.
Step readStrips(std::string_view body, const LtxVideoRequest& r, bool hasEncoder, LtxInputs& in) {
    const bool oneStage = r.pipeline == LtxPipeline::oneStage;
    const bool hasLora = !r.loraPaths.empty();
    const bool firstFrame = keyPresent(body, "first_frame_image");
    const Sides s = sides32(r);
    if (auto text = unescaped(body, "lipdub_reference_strip")) {
        if (!oneStage) return refuse("lip-dub currently supports pipeline='one_stage' only");
        if (!hasLora) return refuse("'lipdub_reference_strip' requires the DubIt IC-LoRA in 'lora_path'/'lora_paths'");
        if (!hasEncoder) return refuse("lip-dub requires vae_encoder.safetensors in the model dir");
        if (in.icReference) return refuse("'lipdub_reference_strip' cannot be combined with 'ic_lora_reference_image'");
        if (firstFrame) return refuse("'lipdub_reference_strip' cannot be combined with 'first_frame_image'");
        // Depends on readAudio having run: the test is on the encoded soundtrack, so an empty
        // "audio" string does not satisfy it.
        if (!in.audioCond) return refuse("lip-dub requires 'audio' (base64 WAV) to sync against");
        if (text->empty()) return refuse("'lipdub_reference_strip' is empty");
        // The strip must hold one picture for each output frame: 121 frames at height 704 are
        // decoded as a sheet 85,184 rows tall.
        auto strip = decodeStrip(*text, r.numFrames, s.height, s.width);
        if (!strip && strip.error() == PictureFault::badBase64)
            return refuse("'lipdub_reference_strip' is not valid base64");
        if (!strip)
            return refuse("'lipdub_reference_strip' must be a decodable JPEG or PNG of the stacked reference frames");
        in.lipdubStrip = std::move(*strip);
        base::logging::info("[video] lip-dub: {}-frame moving reference at {}x{}, soundtrack frozen", r.numFrames,
                            s.height, s.width);
    }
    auto text = unescaped(body, "ic_reference_strip");
    if (!text) return {};
    // The lip-dub strip has been stored by now if there was one, so this catches a request that
    // brings both.
    if (in.lipdubStrip) return refuse("'ic_reference_strip' cannot be combined with 'lipdub_reference_strip'");
    if (!oneStage) return refuse("control reference conditioning supports pipeline='one_stage' only");
    if (!hasLora) return refuse("'ic_reference_strip' requires the control IC-LoRA in 'lora_path'/'lora_paths'");
    if (!hasEncoder) return refuse("control conditioning requires vae_encoder.safetensors in the model dir");
    if (!in.icReferences.empty())
        return refuse(
            "'ic_reference_strip' with 'ic_lora_reference_images' is not supported yet \u2014 use the single "
            "'ic_lora_reference_image' sheet");
    // An absent downscale means 1, which is full size. The range check also keeps zero out of the
    // divisions below.
    const std::int64_t downscale = extractJsonSignedInt(body, "ic_reference_downscale").value_or(1);
    if (downscale < 1 || downscale > 4) return refuse("'ic_reference_downscale' must be 1-4");
    if (text->empty()) return refuse("'ic_reference_strip' is empty");
    const auto d = static_cast<std::uint32_t>(downscale);
    // Control frames may be smaller than the output: sides of 704x1280 with downscale 2 give
    // frames of 352x640.
    const std::uint32_t h = s.height / d, w = s.width / d;
    auto strip = decodeStrip(*text, r.numFrames, h, w);
    if (!strip && strip.error() == PictureFault::badBase64) return refuse("'ic_reference_strip' is not valid base64");
    if (!strip) return refuse("'ic_reference_strip' must be a decodable JPEG or PNG of the stacked control frames");
    in.controlStrip = std::move(*strip);
    in.controlDownscale = d;
    // These are the divided sides of the control frames, not the sides of the output.
    in.controlHeight = h;
    in.controlWidth = w;
    base::logging::info("[video] control reference: {} frames at {}x{} (downscale {})", r.numFrames, h, w, d);
    return {};
}

// Steps 7-11: the reference settings and the modality isolation.
Step readReferenceSettings(std::string_view body, LtxInputs& in) {
    // True for either strip. Both are set by readStrips, so this reader must run after it.
    const bool moving = in.lipdubStrip || in.controlStrip;
    if (auto strength = extractJsonFloat(body, "ic_reference_attention_strength")) {
        // Written as a negated range so that NaN, which fails both comparisons, is refused too.
        // The two range checks below work the same way.
        if (!(*strength >= 0.0 && *strength <= 1.0))
            return refuse("'ic_reference_attention_strength' must be between 0 and 1");
        // The separate reference streams are not enough here, unlike for 'source_phase_id' below,
        // which accepts them.
        if (!in.icReference && !moving)
            return refuse(
                "'ic_reference_attention_strength' requires 'ic_lora_reference_image', "
                "'lipdub_reference_strip', or 'ic_reference_strip'");
        in.referenceAttention = static_cast<float>(*strength);
    }
    if (auto id = extractJsonFloat(body, "source_phase_id")) {
        if (!(*id >= 0.0 && *id <= 8.0))
            return refuse(
                "'source_phase_id' must be between 0 and 8 \u2014 the Best-Face-ID adapter was trained at 2.0");
        if (!in.icReference && in.icReferences.empty() && !moving)
            return refuse(
                "'source_phase_id' tags an APPENDED REFERENCE \u2014 it requires 'ic_lora_reference_image', "
                "'ic_lora_reference_images', 'ic_reference_strip' or 'lipdub_reference_strip'");
        in.sourcePhaseId = static_cast<float>(*id);
    }
    if (auto scale = extractJsonFloat(body, "source_phase_scale")) {
        if (!(*scale >= 0.0 && *scale <= 4.0))
            return refuse(
                "'source_phase_scale' must be between 0 and 4 \u2014 the Best-Face-ID adapter was trained at "
                "1.0");
        // Compares the stored id, so an explicit id of 0 rules out a scale as well. The id must
        // therefore be read before the scale.
        if (in.sourcePhaseId == 0.0f)
            return refuse("'source_phase_scale' only applies with 'source_phase_id' \u2014 the tag is off at id 0");
        in.sourcePhaseScale = static_cast<float>(*scale);
    }
    in.referenceFirstFrameOnly = bodyWantsTrue(body, "reference_first_frame_only");
    if (in.referenceFirstFrameOnly && !moving)
        return refuse(
            "'reference_first_frame_only' trims an appended moving reference \u2014 it requires "
            "'ic_reference_strip' or 'lipdub_reference_strip'");
    // A key in the body decides either way, so false turns isolation off even for lip-dub. Without
    // the key, isolation is on for a lip-dub request, whose strip readStrips accepts only together
    // with encoded audio.
    in.modalityIsolation = keyPresent(body, "modality_isolation") ? bodyWantsTrue(body, "modality_isolation")
                                                                  : (in.lipdubStrip && in.audioCond);
    return {};
}

// Step 12: the first frame, dropped with a warning rather than refused.
void readFirstFrame(std::string_view body, const LtxVideoRequest& r, bool hasEncoder, LtxInputs& in) {
    auto text = unescaped(body, "first_frame_image");
    if (!text) return;
    // The request goes on as text-to-video, and since nothing is stored, keyframes in the same
    // request do not clash with the ignored picture.
    if (!hasEncoder) {
        base::logging::warn("[video] vae_encoder not loaded \u2014 ignoring first_frame_image (text-to-video)");
        return;
    }
    if (text->empty()) return;
    // The decoded bytes are kept in a local because a two-stage request decodes the picture from
    // them a second time, at a smaller size.
    auto bytes = pictureBytes(*text);
    if (!bytes) {
        base::logging::warn("[video] first_frame_image base64 decode failed: error.{} \u2014 text-to-video",
                            bytes.error().name);
        return;
    }
    const Sides s = sides32(r);
    auto image = decodeImageToBCFHW(*bytes, s.height, s.width);
    if (!image) {
        base::logging::warn("[video] first_frame_image decode failed \u2014 text-to-video");
        return;
    }
    in.firstFrame = std::move(*image);
    base::logging::info("[video] image-to-video: first frame {}x{}", s.height, s.width);
    if (r.pipeline == LtxPipeline::oneStage) return;
    // Stage 1 gets its own size, halved first and then rounded down to 32: a height of 736 gives
    // 368 and then 352, which is not half of 736.
    auto half = decodeImageToBCFHW(*bytes, r.height / 2 / 32 * 32, r.width / 2 / 32 * 32);
    // The full-size frame stored above stays in place, so a failure here costs just the stage 1
    // conditioning.
    if (!half) {
        base::logging::warn("[video] half-res first frame decode failed \u2014 stage 1 unconditioned");
        return;
    }
    in.firstFrameHalf = std::move(*half);
}

// One element of keyframe_images, appended to the list.
Step readKeyframe(const nlohmann::json& item, const LtxVideoRequest& r, LtxInputs& in) {
    if (!item.is_object()) return refuse("Each keyframe must be an object");
    auto image = item.find("image");
    if (image == item.end()) return refuse("Each keyframe needs image");
    auto index = item.find("frame_index");
    if (index == item.end()) return refuse("Each keyframe needs frame_index");
    constexpr std::string_view kBadIndex = "Keyframe index must be in range and aligned to eight frames";
    // A whole number written as 8.0 is parsed as a float and refused. The string test is also what
    // lets get_ref be used on the image below.
    if (!image->is_string() || !index->is_number_integer()) return refuse(kBadIndex);
    // An unsigned value too large for the signed type turns negative here and falls to the range
    // check.
    const std::int64_t at = index->get<std::int64_t>();
    // With 121 frames the accepted indices are 0, 8, 16 and so on up to 120.
    if (at < 0 || at >= static_cast<std::int64_t>(r.numFrames) || at % 8 != 0) return refuse(kBadIndex);
    // The index is already known to lie in range, so the narrowing cast loses nothing.
    for (const LtxKeyframe& earlier : in.keyframes)
        if (earlier.frameIndex == static_cast<std::uint32_t>(at)) return refuse("Duplicate keyframe frame_index");
    double strength = 1.0;
    if (auto s = item.find("strength"); s != item.end()) {
        if (!s->is_number()) return refuse("Invalid keyframe strength");
        strength = s->get<double>();
    }
    // The finite test is needed for NaN, which both comparisons would let through. Zero is refused
    // and 1 is accepted.
    if (!std::isfinite(strength) || strength <= 0.0 || strength > 1.0)
        return refuse("Keyframe strength must be greater than zero and at most one");
    // The JSON parser has already removed the escapes, so jsonUnescape is not applied as it is for
    // the other pictures.
    auto bytes = base::decodeBase64(image->get_ref<const std::string&>());
    if (!bytes) return refuse("Invalid keyframe image base64");
    const Sides s = sides32(r);
    auto picture = decodeImageToBCFHW(*bytes, s.height, s.width);
    if (!picture) return refuse("Keyframe image must be a decodable PNG or JPEG");
    in.keyframes.push_back({std::move(*picture), static_cast<std::uint32_t>(at), static_cast<float>(strength)});
    return {};
}

// Step 13: the pinned keyframes.
Step readKeyframes(std::string_view body, const LtxVideoRequest& r, bool hasEncoder, LtxInputs& in) {
    if (!keyPresent(body, "keyframe_images")) return {};
    if (r.pipeline != LtxPipeline::oneStage || !hasEncoder)
        return refuse("keyframe_images requires one_stage and the VAE encoder");
    // Tests the stored results, not the keys, so a first frame that was dropped with a warning
    // does not block keyframes. All the other picture readers must have run by now.
    if (in.firstFrame || in.icReference || !in.icReferences.empty() || in.lipdubStrip || in.controlStrip)
        return refuse("keyframe_images cannot be combined with other image/reference conditioning");
    if (r.upscale || r.temporal || r.refineSteps != 0 || r.resumeVideo || r.resumeLatentPath)
        return refuse(
            "keyframe_images currently requires a base-resolution generation without refine or latent "
            "resume");
    // With exceptions turned off, a body that does not parse comes back as a discarded value,
    // which is tested next.
    const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_discarded()) return refuse("Invalid keyframe_images JSON");
    auto list = parsed.is_object() ? parsed.find("keyframe_images") : parsed.end();
    // The text search above also matches a key inside a nested object, so the lookup at the top
    // level can still come up empty.
    if (!parsed.is_object() || list == parsed.end()) return refuse("Missing keyframe_images");
    if (!list->is_array() || list->empty() || list->size() > 3)
        return refuse("keyframe_images accepts one to three images");
    // Keyframes are stored in the order of the request, not sorted by frame index, and the first
    // bad element ends the reading.
    for (const nlohmann::json& item : *list)
        if (auto read = readKeyframe(item, r, in); !read) return read;
    return {};
}

}  // namespace

// Scales the video's duration by 25 and rounds to the nearest whole number: 121 frames at 24 fps
// last about 5.04 seconds and give 126. The frame rate is the divisor and must be above zero.
std::uint32_t audioLatentBudget(std::uint32_t frames, float fps) {
    const float budget = static_cast<float>(frames) / fps * 25.0f;
    return static_cast<std::uint32_t>(std::lround(budget));
}

std::expected<LtxInputs, LtxRefusal> readLtxInputs(std::string_view body, const LtxVideoRequest& request,
                                                   LtxVideoEngine& engine) {
    // Filled step by step and returned on success; a refusal at any step discards whatever was
    // gathered before it.
    LtxInputs in;
    const bool hasEncoder = engine.vaeEncoder.has_value();
    if (auto read = readAudio(body, request, engine, in); !read) return std::unexpected(read.error());
    // Tokenizing waits until the audio is accepted, so a request refused for its soundtrack skips
    // it.
    in.promptTokens = ltxTokenizePadded(engine.tokenizer, request.prompt);
    in.negativeTokens = ltxTokenizePadded(engine.tokenizer, kLtxNegativePrompt);
    if (auto read = readIcReferences(body, request, hasEncoder, in); !read) return std::unexpected(read.error());
    if (auto read = readStrips(body, request, hasEncoder, in); !read) return std::unexpected(read.error());
    if (auto read = readReferenceSettings(body, in); !read) return std::unexpected(read.error());
    // Has no result to check, because its problems are logged and not refused. It must stay ahead
    // of readKeyframes, which tests whether a first frame was stored.
    readFirstFrame(body, request, hasEncoder, in);
    if (auto read = readKeyframes(body, request, hasEncoder, in); !read) return std::unexpected(read.error());
    return in;
}

}  // namespace gen
