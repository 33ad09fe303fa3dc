/*
 * Takes a video request from its raw body to the finished clip. The scalar fields are read first
 * and reading stops at the first refusal, then come the two keyframes, then the reference media,
 * and each refusal on this way is answered with a 400. Only after that is the stream opened and
 * the generator run, because a stream's head fixes the status. A later failure is therefore
 * reported in one of two ways, as a plain error response or as an event inside the open stream.
 */
#include "media/h3_video_request.h"

#include <charconv>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/error_names.h"
#include "base/logger.h"
#include "base/range_refusal.h"
#include "media/body_decode.h"
#include "media/body_scan.h"
#include "media/gen_sse.h"
#include "media/h3_video.h"
#include "media/image_engine.h"
#include "media/image_inputs.h"
#include "media/result_writer.h"
#include "models/lora.h"
#include "mx/ops.h"

namespace gen {

namespace {

constexpr std::string_view kTurboMissing =
    "this MiniMax-H3 pack has no turbo_lora.safetensors: download the distilled turbo LoRA "
    "(minimax_h3_turbo_lora.safetensors, model-hub repository vantor/minimax-h3-turbo-lora) and save it into the "
    "model folder as turbo_lora.safetensors";
constexpr std::string_view kRefinerMissing =
    "this MiniMax-H3 pack has no refiner_lora.safetensors: download the refiner LoRA "
    "(minimax_h3_refiner_lora.safetensors, model-hub repository vantor/minimax-h3-refiner-lora) and save it into the "
    "model folder as refiner_lora.safetensors";
constexpr std::string_view kTurboIncomplete =
    "this MiniMax-H3 pack's turbo_lora.safetensors is incomplete: download minimax_h3_turbo_lora.safetensors again "
    "(model-hub repository vantor/minimax-h3-turbo-lora) and save it into the model folder as turbo_lora.safetensors";

// Inclusive upper bounds handed to countField. Both fit in 32 bits, so the narrowing casts in
// readRequest keep the value.
constexpr std::uint64_t kMaxSteps = 1000, kMaxFrames = 1000;
// The bound is itself a multiple of 32 (64 · 32), so a side of exactly 2048 is accepted.
constexpr std::uint32_t kMaxSide = 2048;

// The text of a 400 answer, kept as a type of its own inside this namespace. readH3Request unwraps
// it to a string, and handleVideoH3 sends a keyframe's refusal directly.
struct Refusal {
    std::string text;
};

// A keyframe at (height, width): the first frame stretched, the last centre-cropped and mapped to [-1, 1].
base::Result<mx::array> decodeKeyframe(std::string_view bytes, bool last, std::uint32_t height, std::uint32_t width) {
    // This decoder already yields [1, 3, 1, height, width] in [-1, 1], so the first frame needs no
    // further step.
    if (!last) return decodeImageToBCFHW(bytes, height, width);
    auto image = decodeImageToBCHW(bytes, height, width);
    if (!image) return std::unexpected(image.error());
    // decodeImageToBCHW gives [0, 1], so 0 becomes -1, 0.5 becomes 0 and 1 stays 1. The reshape
    // adds the frame axis, which gives both kinds of keyframe the same shape; this one stays
    // float32 while the first frame is bfloat16.
    return mx::reshape(*image * 2.0f - 1.0f, {1, 3, 1, static_cast<int>(height), static_cast<int>(width)});
}

// The keyframe named by `key`, none when it is absent or empty.
std::expected<std::optional<H3Keyframe>, Refusal> readKeyframe(std::string_view body, std::string_view key, bool last,
                                                               const H3GenRequest& r,
                                                               std::pair<std::uint32_t, std::uint32_t> canvas) {
    auto raw = extractJsonString(body, key);
    if (!raw) return std::nullopt;
    const std::string text = jsonUnescape(*raw);
    if (text.empty()) return std::nullopt;
    auto bytes = pictureBytes(text);
    // Bad base64 has a fixed text without the field's name; every other picture error goes through
    // pictureRefusal, which puts the quoted key in front of the detail.
    if (!bytes && bytes.error().name == "InvalidBase64")
        return std::unexpected(Refusal{"keyframe image is not valid base64"});
    if (!bytes) return std::unexpected(Refusal{pictureRefusal(fmt::format("'{}'", key), bytes.error())});
    auto image = decodeKeyframe(*bytes, last, r.height, r.width);
    if (!image) return std::unexpected(Refusal{fmt::format("'{}' {}", key, image.error().detail)});
    H3Keyframe frame{std::move(*image), std::nullopt, last};
    // The pair is in (height, width) order, as fitCanvas is called; swapping it would distort
    // every canvas that is not square.
    const auto [canvasH, canvasW] = canvas;
    // The canvas picture is made only when its size differs from the output size, otherwise
    // `canvas` stays empty. It is decoded again from the original bytes, so it is resampled once
    // and not twice.
    if (canvasH != r.height || canvasW != r.width) {
        auto canvasFrame = decodeKeyframe(*bytes, last, canvasH, canvasW);
        if (!canvasFrame) return std::unexpected(Refusal{fmt::format("'{}' {}", key, canvasFrame.error().detail)});
        frame.canvas = std::move(*canvasFrame);
    }
    base::logging::info("[video] minimax-h3 {} keyframe conditioning engaged ({}x{}, vision block {}x{})",
                        last ? "last" : "first", r.width, r.height, canvasW, canvasH);
    return frame;
}

// Keeps the low 32 bits. -32 becomes 4294967264, which is still a multiple of 32, so it passes
// that check in readRequest and is refused by the one against kMaxSide.
std::uint32_t low32(std::int64_t value) { return static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)); }

// A side as its signed reading (256 when absent or null), so that the
// multiple-of-32 check sees what was sent; text or a fraction is refused.
std::expected<std::int64_t, Refusal> sideField(std::string_view body, std::string_view key) {
    const std::string_view sent = sentValue(body, key);
    if (sent.empty() || sent == "null") return 256;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(sent.data(), sent.data() + sent.size(), value);
    // The whole text must be consumed: for "512.5" the parse stops at the point and the side is
    // refused, as is a number beyond 64 bits. The refusal quotes the value as it was sent.
    if (ec != std::errc() || end != sent.data() + sent.size())
        return std::unexpected(Refusal{base::rangeRefusal(key, 32, kMaxSide, sent)});
    return value;
}

// Steps 1 to 11 (see readH3Request).
std::expected<H3GenRequest, Refusal> readRequest(std::string_view body, const H3VideoEngine& pack) {
    H3GenRequest r;
    auto prompt = extractJsonString(body, "prompt");
    if (!prompt) return std::unexpected(Refusal{"missing 'prompt'"});
    r.prompt = jsonUnescape(*prompt);
    if (r.prompt.empty()) return std::unexpected(Refusal{"empty 'prompt'"});
    auto loras = parseLoraFields(body);
    if (!loras) {
        const std::string& name = loras.error().name;
        if (name == base::errors::kBadLoraPathsJson)
            return std::unexpected(Refusal{"invalid 'lora_paths' (must be a JSON array of strings)"});
        if (name == base::errors::kBadLoraScalesJson)
            return std::unexpected(
                Refusal{"invalid 'lora_scales' (numbers, comma/space separated, or a JSON array)"});
        // parseLoraFields has three errors and two are handled above, so what remains is the one
        // for too many paths. A new error there needs its own case here.
        return std::unexpected(Refusal{"too many 'lora_paths' (max 8)"});
    }
    for (const std::string& path : loras->paths)
        if (!lora::validatePath(path))
            return std::unexpected(Refusal{"'lora_paths' must be absolute paths to readable .safetensors files"});
    r.loraPaths = std::move(loras->paths);
    r.loraScales = std::move(loras->scales);

    // Turbo is read before the step count because it chooses that field's default, 4 instead of
    // 30.
    r.turbo = bodyWantsTrue(body, "turbo");
    if (r.turbo && !hasPackFile(pack.folder, "turbo_lora.safetensors"))
        return std::unexpected(Refusal{std::string(kTurboMissing)});
    auto width = sideField(body, "width");
    if (!width) return std::unexpected(width.error());
    auto height = sideField(body, "height");
    if (!height) return std::unexpected(height.error());
    r.width = low32(*width);
    r.height = low32(*height);
    // Zero passes this check, since 0 % 32 is 0, and gets its own text on the next one. A width of
    // 100 leaves 4 and is refused here.
    if (r.width % 32 != 0 || r.height % 32 != 0)
        return std::unexpected(Refusal{"width and height must be multiples of 32"});
    if (r.width == 0 || r.height == 0) return std::unexpected(Refusal{"width and height must be at least 32"});
    // The text is looked up in the body again because r.width and r.height hold the 32-bit
    // reading: a sent -32 is quoted as -32, not as 4294967264.
    for (auto [key, side] : {std::pair{"width", r.width}, std::pair{"height", r.height}})
        if (side > kMaxSide) return std::unexpected(Refusal{base::rangeRefusal(key, 32, kMaxSide, sentValue(body, key))});
    auto steps = countField(body, "steps", r.turbo ? 4 : 30, 1, kMaxSteps);
    if (!steps) return std::unexpected(Refusal{steps.error()});
    // A negative seed wraps to its unsigned 64-bit pattern, so -1 becomes 18446744073709551615; an
    // absent one is 0.
    r.seed = static_cast<std::uint64_t>(extractJsonSignedInt(body, "seed").value_or(0));
    // The default of 56 is already on the ladder (5 + 17 · 3), so snapToFrameLadder leaves it
    // unchanged.
    auto frames = countField(body, "num_frames", 56, 1, kMaxFrames);
    if (!frames) return std::unexpected(Refusal{frames.error()});
    r.numFrames = static_cast<std::uint32_t>(*frames);
    // Only a step count that was sent can fail here, as the turbo default is 4. The check stands
    // after "num_frames", so a bad frame count is reported first when both are wrong.
    if (r.turbo && *steps < 4)
        return std::unexpected(Refusal{"turbo needs at least 4 steps (the distillation's own floor, and its default)"});
    r.steps = static_cast<std::uint32_t>(*steps);
    auto refiner = countField(body, "refiner_steps", 0, 0, 8);
    if (!refiner)
        return std::unexpected(Refusal{
            "'refiner_steps' is a short tail (0-8); it sharpens the last low-noise legs rather than rendering the "
            "shot"});
    r.refinerSteps = static_cast<std::uint32_t>(*refiner);
    // The refiner file is required only when refiner steps are asked for; with the default of 0 a
    // pack without it is accepted.
    if (r.refinerSteps > 0 && !hasPackFile(pack.folder, "refiner_lora.safetensors"))
        return std::unexpected(Refusal{std::string(kRefinerMissing)});
    auto chain = countField(body, "chain_windows", 1, 1, 6);
    if (!chain) return std::unexpected(Refusal{"chain_windows must be 1-6"});
    r.chainWindows = static_cast<std::uint32_t>(*chain);
    if (r.chainWindows > 1 && pack.ref2va)
        return std::unexpected(Refusal{
            "chained windows ride FL2VA keyframe conditioning \u2014 the REF2VA pack cannot serve them; load an FL2VA "
            "checkpoint"});
    return r;
}

// Looks for the quoted key anywhere in the body, so an empty list counts as a mention too and is
// refused on a pack without ref2va. A word quoted inside a prompt does not match, because its
// closing quote is escaped by a backslash.
bool mentionsReferences(std::string_view body) {
    for (std::string_view key : {"\"ref_images\"", "\"ref_videos\"", "\"ref_audios\""})
        if (body.find(key) != std::string_view::npos) return true;
    return false;
}

// Sorts generation failures: a name with a text here is answered as a 400, and none means a 500.
// The views point at string literals, so they stay valid after the call.
std::optional<std::string_view> loraFailureText(const std::string& name) {
    if (name == base::errors::kTooManyLoras) return "too many LoRA adapters (max 8, and turbo takes one of the slots)";
    if (name == base::errors::kBadLoraPath) return "'lora_paths' must be absolute paths to .safetensors files";
    if (name == base::errors::kLoraNoMatch)
        return "a LoRA has no modules matching MiniMax-H3's DiT \u2014 wrong architecture for this adapter?";
    if (name == base::errors::kTurboLoraIncomplete) return kTurboIncomplete;
    return std::nullopt;
}

// Ends a request whose generation failed. A cancellation counts as handled and sends nothing,
// since the client is gone. When streaming, the status chosen here goes unused and only the text
// is sent, as an event.
base::Result<void> answerFailure(http::Conn& conn, const base::Error& error, bool stream) {
    if (error.name == base::errors::kCancelled) {
        base::logging::info("[video] generation cancelled \u2014 client disconnected");
        return {};
    }
    std::string_view text = "MiniMax-H3 generation failed";
    std::uint16_t status = 500;
    if (auto lora = loraFailureText(error.name)) {
        base::logging::err("[video] minimax-h3 lora: error.{}", error.name);
        text = *lora;
        status = 400;
    } else {
        base::logging::err("[video] minimax-h3 generation failed: error.{}", error.name);
    }
    if (!stream) return sendError(conn, status, text);
    gen_sse::sendError(conn, text);
    return {};
}

}  // namespace

// Works on the distance above 5, in steps of 17. For 57 the remainder of 52 is 1, giving 57 + 17 -
// 1 = 73; 56 leaves no remainder and stays; 1 is first raised to 5; 1000 becomes 1008.
std::uint64_t snapToFrameLadder(std::uint32_t requested) {
    const std::uint64_t at = std::max<std::uint64_t>(requested, 5);
    const std::uint64_t past = (at - 5) % 17;
    return past == 0 ? at : at + 17 - past;
}

std::expected<H3GenRequest, std::string> readH3Request(std::string_view body, const H3VideoEngine& pack) {
    auto request = readRequest(body, pack);
    if (!request) return std::unexpected(std::move(request.error().text));
    return std::move(*request);
}

// Runs the whole job in the order the answers depend on. A returned error is left to the caller,
// while refusals and generation failures are answered here.
base::Result<void> handleVideoH3(http::Conn& conn, std::string_view body, VideoEngine& engine) {
    const H3VideoEngine& pack = *engine.h3;
    H3Generator& generator = *engine.h3Generator;
    auto request = readH3Request(body, pack);
    if (!request) return sendError(conn, 400, request.error());
    H3GenRequest& r = *request;

    // The snapped count serves the log and the references below; r.numFrames keeps the number
    // requested.
    const std::uint64_t frames = snapToFrameLadder(r.numFrames);
    const bool stream = bodyWantsTrue(body, "stream");
    base::logging::info(
        "[video] minimax-h3 {}x{} {}f/window (requested {}, snapped to the 17k+5 ladder) steps={} turbo={} "
        "refiner={} loras={} chain={} stream={}",
        r.width, r.height, frames, r.numFrames, r.steps, r.turbo, r.refinerSteps, r.loraPaths.size(),
        r.chainWindows, stream);
    const auto canvas = generator.fitCanvas(r.height, r.width);
    // The first frame is read before the last, so r.keyframes is in that order when both are
    // present, and a bad first frame is the one reported.
    for (auto [key, last] : {std::pair{"first_frame_image", false}, std::pair{"last_frame_image", true}}) {
        auto frame = readKeyframe(body, key, last, r, canvas);
        if (!frame) return sendError(conn, 400, frame.error().text);
        if (*frame) r.keyframes.push_back(std::move(**frame));
    }
    if (mentionsReferences(body)) {
        if (!pack.ref2va)
            return sendError(conn, 400,
                             "this MiniMax-H3 pack does not support references (it declares no 'ref2va' task) "
                             "\u2014 load a REF2VA checkpoint");
        // References are cut against the window that is really run: a request for 60 frames passes
        // 73 here.
        auto refs = generator.parseRefs(body, r.width, r.height, static_cast<std::uint32_t>(frames));
        // Two outcomes are kept apart: an error goes up to the caller, while a refusal is the
        // client's to correct and becomes a 400.
        if (!refs) return std::unexpected(refs.error());
        if (refs->refusal) return sendError(conn, 400, *refs->refusal);
        for (const H3Reference& ref : refs->refs)
            base::logging::info("[video] minimax-h3 reference {} #{}: {}x{} {}f, latent {}x{}x{}, audio_t {}",
                                ref.kind, ref.ordinal, ref.width, ref.height, ref.frames, ref.latentFrames,
                                ref.gridHeight, ref.gridWidth, ref.audioLatent);
        r.references = std::move(refs->refs);
    }

    gen_sse::StreamCtx hooks(conn, stream);
    // The head goes out after the last check that can answer 400 and before the generator starts.
    // If it cannot be sent, the function returns without generating.
    if (stream)
        if (auto head = conn.streamBytes(gen_sse::kStreamHead); !head) return head;
    r.fast = gen_sse::bodyBool(body);
    auto result = generator.generate(packPaths(pack), r, hooks);
    if (!result) return answerFailure(conn, result.error(), stream);
    return sendH3Video(conn, *result, stream);
}

}  // namespace gen
