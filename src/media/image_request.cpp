/*
 * Reads an image job from a raw JSON body, generates the picture, screens it and sends it. Reading
 * is a chain of checks that return either a refusal or nothing, so the first failure ends the
 * request before an adapter is attached or generation starts. The output size is settled before
 * the primary image is read, because a variation is decoded at that size, while an edit may still
 * replace it with one worked out from the primary image. Once a stream's head has been sent,
 * generation and content refusals travel as stream events instead of status codes.
 */
#include "media/image_request.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/error_names.h"
#include "base/logger.h"
#include "base/range_refusal.h"
#include "base/settings.h"
#include "image/image_intake.h"
#include "media/body_decode.h"
#include "media/body_scan.h"
#include "media/gen_sse.h"
#include "media/image_engine.h"
#include "media/image_inputs.h"
#include "media/image_options.h"
#include "media/result_writer.h"
#include "media/safety_gate.h"

namespace gen {

namespace {

// The buffer that "cond_weights" is parsed into has this many places, so it must not be smaller
// than the largest condWeights of a backend.
constexpr std::size_t kMaxCondWeights = 16;
// Compared with > before each append: with the primary image and two references collected (3), a
// third reference is still taken, which makes 4, and the one after it is refused.
constexpr std::size_t kMaxCollectedImages = 3;  // more collected images refuse the next reference
constexpr double kReferencePixels = 1048576.0;

constexpr std::string_view kRefsNeedEdit = "'ref_images' requires mode:\"edit\"";

// The text of a 400 answer.
struct Refusal {
    std::string text;
};

std::optional<std::uint32_t> parseSide(std::string_view text) {
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end test refuses trailing text: "1024px" reads 1024 but stops before "px". Signs and
    // leading spaces fail in from_chars, as does a number too large for 32 bits.
    if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > kMaxImageSide)
        return std::nullopt;
    return value;
}

// The "size" field: none when it is absent or "auto"; both sides when it is
// WIDTHxHEIGHT with sides from 1 to kMaxImageSide; else its refusal.
std::expected<std::optional<std::pair<std::uint32_t, std::uint32_t>>, Refusal> requestedSize(std::string_view body) {
    // Only a missing key means no size here. A key whose value does not read as a string leaves
    // `raw` empty and ends in the refusal, not in the default.
    if (!valueAfterKey(body, "size")) return std::nullopt;
    auto raw = extractJsonString(body, "size");
    if (raw && *raw == "auto") return std::nullopt;
    // "1024x768" splits at 4 into "1024" and "768". A second separator stays in the height text,
    // so "1x2x3" fails on "2x3".
    const std::size_t at = raw ? raw->find_first_of("xX") : std::string_view::npos;
    auto w = at == std::string_view::npos ? std::nullopt : parseSide(raw->substr(0, at));
    auto h = at == std::string_view::npos ? std::nullopt : parseSide(raw->substr(at + 1));
    if (!w || !h)
        return std::unexpected(
            Refusal{base::rangeRefusal("size", 1, kMaxImageSide, sentValue(body, "size"), "pixels a side, as WIDTHxHEIGHT")});
    return std::pair{*w, *h};
}

// The one-megapixel size of a FLUX.2-klein reference: sides scaled down, truncated, down to multiples of 32 (at least 32).
std::pair<std::uint32_t, std::uint32_t> referenceSize(std::uint32_t w, std::uint32_t h) {
    // The product is taken in doubles because two 32-bit sides can overflow an integer, and the
    // floor of 1 keeps the division below from meeting zero.
    const double pixels = std::max(static_cast<double>(w) * static_cast<double>(h), 1.0);
    // Capped at 1 so a small picture is not enlarged. For 2048x1536 the scale is about 0.577, the
    // sides become 1182 and 886, and rounding down to multiples of 32 gives 1152x864.
    const double scale = std::min(1.0, std::sqrt(kReferencePixels / pixels));
    auto side = [scale](std::uint32_t s) {
        const auto scaled = static_cast<std::uint32_t>(std::trunc(s * scale));
        return std::max<std::uint32_t>(32, scaled / 32 * 32);
    };
    return {side(w), side(h)};
}

// The edit target from the primary image's native size, adopted when it differs.
void adoptEditTarget(ImageJob& job, const BackendRules& rules, std::uint32_t nativeW, std::uint32_t nativeH) {
    ImageRequest& r = job.request;
    // Without a requested size the picture's own size is the base. The request's width and height
    // then hold only the normalised default and must not steer the target.
    const std::uint32_t baseW = job.sizeGiven ? r.width : nativeW, baseH = job.sizeGiven ? r.height : nativeH;
    auto [tw, th] = resolveEditTargetSize(nativeW, nativeH, baseW, baseH, rules.editMaxSide);
    // Normalising comes last so that the stored size meets the backend's rules, just like the one
    // readJob set before.
    auto [w, h] = normalizeSize(rules, tw, th);
    if (w == r.width && h == r.height) return;
    base::logging::info("[image] edit: target {}x{} -> {}x{} (primary reference is {}x{}, size {})", r.width,
                        r.height, w, h, nativeW, nativeH, job.sizeGiven ? "requested" : "matched to source");
    r.width = w;
    r.height = h;
}

// The refusal of a picture, its field named before the intake's detail.
Refusal refusePicture(std::string_view field, const base::Error& error) { return Refusal{pictureRefusal(field, error)}; }

// Steps 6 and 7: the primary image as raw bytes, a reference tensor or the variation source.
std::optional<Refusal> readPrimaryImage(ImageJob& job, const BackendRules& rules, std::string_view raw) {
    // `raw` is still JSON text, in which a writer may have escaped the "/" of base64 as "\/", so
    // it is unescaped before decoding.
    auto bytes = pictureBytes(jsonUnescape(raw));
    if (!bytes) return refusePicture("'image'", bytes.error());
    if (!job.edit) {
        // The source is decoded straight to the output size, height before width, which is why
        // readJob must have settled both sides by now.
        auto tensor = decodeImageToBCHW(*bytes, job.request.height, job.request.width);
        if (!tensor) return refusePicture("'image'", tensor.error());
        job.request.initImage = std::move(*tensor);
        base::logging::info("[image] img2img: source {} bytes, strength={:.2f}", bytes->size(), job.request.strength);
        return std::nullopt;
    }
    auto native = image_intake::weigh(*bytes);
    if (!native) return refusePicture("'image'", native.error());
    const auto nativeW = static_cast<std::uint32_t>(native->width), nativeH = static_cast<std::uint32_t>(native->height);
    if (rules.editImagesAsBytes) {
        adoptEditTarget(job, rules, nativeW, nativeH);
        // Logged before the move below, after which `bytes` no longer holds the picture.
        base::logging::info("[image] edit: reference {} bytes (byte-based backend)", bytes->size());
        job.rawImages.push_back(std::move(*bytes));
        return std::nullopt;
    }
    // The reference gets a size of its own, apart from the output's. The target further down is
    // still worked out from the native sides, not from these reduced ones.
    auto [rw, rh] = referenceSize(nativeW, nativeH);
    auto tensor = decodeImageToBCHW(*bytes, rh, rw);
    if (!tensor) return refusePicture("'image'", tensor.error());
    job.request.references.push_back(std::move(*tensor));
    base::logging::info("[image] edit: reference {}x{} -> {}x{} (in-context conditioning)", nativeW, nativeH, rw, rh);
    adoptEditTarget(job, rules, nativeW, nativeH);
    return std::nullopt;
}

// Step 8: the "ref_images" of an edit.
std::optional<Refusal> readReferences(ImageJob& job, const BackendRules& rules, std::string_view body) {
    constexpr std::string_view kInvalid = "invalid 'ref_images' (must be a JSON array of base64 strings)";
    auto items = iterJsonStringArray(body, "ref_images");
    if (!items) return Refusal{std::string(kInvalid)};
    const bool raw = rules.editImagesAsBytes;
    std::size_t index = 0;
    while (auto item = items->next()) {
        // The primary image already sits in the same list, so it counts here as the first one
        // collected.
        const std::size_t collected = raw ? job.rawImages.size() : job.request.references.size();
        if (collected > kMaxCollectedImages)
            return Refusal{"too many reference images ('ref_images' takes at most 3 beside 'image')"};
        auto bytes = pictureBytes(jsonUnescape(*item));
        if (!bytes) return refusePicture("'ref_images'", bytes.error());
        // Counted only after the text has decoded, so the errors below can name the entry,
        // starting from 1, while a decoding error names just the field.
        ++index;
        const std::string field = fmt::format("'ref_images' entry {}", index);
        auto native = image_intake::weigh(*bytes);
        if (!native) return refusePicture(field, native.error());
        if (raw) {
            base::logging::info("[image] edit ref {}: {} bytes (byte-based backend)", index, bytes->size());
            job.rawImages.push_back(std::move(*bytes));
            continue;
        }
        auto [rw, rh] = referenceSize(static_cast<std::uint32_t>(native->width), static_cast<std::uint32_t>(native->height));
        auto tensor = decodeImageToBCHW(*bytes, rh, rw);
        if (!tensor) return refusePicture(field, tensor.error());
        base::logging::info("[image] edit ref {}: {}x{} -> {}x{}", index, native->width, native->height, rw, rh);
        job.request.references.push_back(std::move(*tensor));
    }
    // The loop stops at the end of the array and at a broken one alike, and only failed() tells
    // them apart. Entries read before the break are already in `job` by then.
    if (items->failed()) return Refusal{std::string(kInvalid)};
    return std::nullopt;
}

// Serves errors from both parsing the fields and attaching the adapters. Only a shape mismatch
// passes its own detail on to the client; a name not listed here gets the general text at the end.
std::string loraErrorText(const base::Error& error) {
    const std::string& name = error.name;
    if (name == base::errors::kLoraShapeMismatch) return error.detail;
    if (name == base::errors::kTooManyLoraPaths) return "too many 'lora_paths' (max 8)";
    if (name == base::errors::kBadLoraPathsJson) return "invalid 'lora_paths' (must be a JSON array of strings)";
    if (name == base::errors::kBadLoraScalesJson)
        return "invalid 'lora_scales' (numbers, comma/space separated, or a JSON array)";
    if (name == base::errors::kTooManyLoras) return "too many LoRA adapters requested";
    if (name == base::errors::kBadLoraPath) return "'lora_path'/'lora_paths' must be absolute path(s) to .safetensors file(s)";
    if (name == base::errors::kLoraNoMatch)
        return "LoRA(s) have no modules matching this model's DiT \u2014 wrong LoRA for this architecture?";
    return "failed to load a LoRA file";
}

// Steps 1 to 10 (see readImageJob).
std::optional<Refusal> readJob(std::string_view body, const ImageBackend& backend, ImageJob& job) {
    const BackendRules& rules = backend.rules();
    ImageRequest& r = job.request;
    auto prompt = extractJsonString(body, "prompt");
    if (!prompt) return Refusal{"missing 'prompt'"};
    job.prompt = jsonUnescape(*prompt);
    if (job.prompt.empty()) return Refusal{"empty 'prompt'"};
    if (auto refused = refusedImageOptions(body)) return Refusal{std::move(*refused)};

    const auto requested = requestedSize(body);
    if (!requested) return requested.error();
    // "auto" leaves this false just as a missing field does, and an edit then follows its source
    // picture's size.
    job.sizeGiven = requested->has_value();
    // Two layers are unwrapped here: a failed `requested` was returned above, and an empty
    // optional inside it means the default side for both.
    const auto [rw, rh] = requested->value_or(std::pair{kDefaultImageSide, kDefaultImageSide});
    std::tie(r.width, r.height) = normalizeSize(rules, rw, rh);
    if (r.width != rw || r.height != rh)
        base::logging::warn("[image] requested {}x{} resolved to {}x{} for this backend", rw, rh, r.width, r.height);
    // A body without a seed gets this fixed one, so repeating the request repeats the seed.
    r.seed = extractJsonInt(body, "seed").value_or(42);
    const auto steps = countField(body, kImageSteps);
    if (!steps) return Refusal{steps.error()};
    r.steps = static_cast<std::uint32_t>(*steps);

    const auto mode = extractJsonString(body, "mode");
    const auto image = extractJsonString(body, "image");
    // A plain search for the quoted name, true whatever value follows it. The value itself is
    // judged later, in readReferences.
    const bool mentionsRefs = body.find("\"ref_images\"") != std::string_view::npos;
    // A missing mode is treated as "variation". Without an image that is plain text-to-image,
    // which needs neither kind of readiness from the backend.
    if (mode && *mode == "edit") {
        if (!image) return Refusal{"mode:\"edit\" needs an 'image' to edit"};
        if (!backend.editReady())
            return Refusal{"instruction editing (mode:\"edit\") requires a FLUX.2 or Riro-Zadu-Edit model"};
        job.edit = true;
    } else if (!mode || *mode == "variation") {
        if (image && !backend.variationReady())
            return Refusal{
                "image-to-image (mode:\"variation\") isn't available for this model \u2014 either its VAE encoder "
                "failed to load, or this backend has no variation path"};
        if (!image && mentionsRefs) return Refusal{std::string(kRefsNeedEdit)};
    } else {
        return Refusal{"'mode' must be \"edit\" or \"variation\""};
    }

    if (image) {
        const double strength = extractJsonFloat(body, "strength").value_or(0.6);
        // Written as a negated range so that NaN, for which both comparisons are false, is refused
        // too. 0 is outside the range and 1 is inside.
        if (!(strength > 0.0 && strength <= 1.0)) return Refusal{"'strength' must be in (0,1]"};
        r.strength = static_cast<float>(strength);
        if (auto refused = readPrimaryImage(job, rules, *image)) return refused;
        if (mentionsRefs) {
            // Only a variation that has an image gets here; one with references but no image was
            // refused along with the mode.
            if (!job.edit) return Refusal{std::string(kRefsNeedEdit)};
            if (auto refused = readReferences(job, rules, body)) return refused;
        }
    }

    const double gain = extractJsonFloat(body, "cond_gain").value_or(1.0);
    if (gain < 0.0 || gain > 10.0) return Refusal{"'cond_gain' must be in [0,10]"};
    r.condGain = static_cast<float>(gain);
    if (body.find("\"cond_weights\"") != std::string_view::npos) {
        float room[kMaxCondWeights];
        auto weights = extractFloatArrayField(body, "cond_weights", room);
        if (!weights) return Refusal{"invalid 'cond_weights' (numbers, comma/space separated, or a JSON array)"};
        // The count must match exactly, because the list is handed to the backend as it is, with
        // no padding or cutting.
        if (weights->size() != rules.condWeights)
            return Refusal{fmt::format("'cond_weights' needs exactly {} values for this model (got {})",
                                       rules.condWeights, weights->size())};
        // Copied into the request because `room` ends with this block.
        r.condWeights.assign(weights->begin(), weights->end());
        base::logging::info("[image] rebalance: gain={:.2f} weights={}", r.condGain, weights->size());
    }
    // The views are taken last, when job.prompt and job.rawImages will not change again; a later
    // append to rawImages could move its strings and leave the views dangling. They last as long
    // as `job` stays in place, which its deleted copy operations protect.
    r.prompt = job.prompt;
    r.rawImages.assign(job.rawImages.begin(), job.rawImages.end());
    return std::nullopt;
}

std::string completeBody(bool stream, std::string_view png) {
    // Only the head differs between the two forms. Both leave a string, an object, an array and
    // the outer object open, so one tail closes either.
    std::string body = stream ? "{\"type\":\"complete\",\"data\":[{\"b64_json\":\"" : "{\"created\":0,\"data\":[{\"b64_json\":\"";
    base::appendBase64(body, png);
    body += "\"}]}";
    return body;
}

// The final event in the form the OpenAI client's stream types name, sent
// after the server's own "complete" event so that both kinds of reader find theirs.
std::string clientCompletedEvent(std::string_view png, const mx::array& image) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // Doubled braces are fmt's escape for a single one. The shape is read with height at index 2
    // and width at index 3, so {1, 3, 768, 1024} gives "1024x768". The text ends inside an open
    // string, which the base64 fills and the lines below close.
    std::string event = fmt::format(
        "{{\"type\":\"image_generation.completed\",\"created_at\":{},\"size\":\"{}x{}\",\"quality\":\"auto\","
        "\"background\":\"opaque\",\"output_format\":\"png\",\"b64_json\":\"",
        std::chrono::duration_cast<std::chrono::seconds>(now).count(), image.shape(3), image.shape(2));
    base::appendBase64(event, png);
    event += "\"}";
    return event;
}

// Step 14: true when the image may go out.
bool passesSafetyGate(std::string_view body, const mx::array& image) {
    if (!base::settings::get().safety_on || bodyDisablesSafety(body)) return true;
    const nsfw::Classifier* classifier = ensureNsfwClassifier();
    // With no classifier to ask, the image goes out unscored.
    if (classifier == nullptr) return true;
    auto scored = classifier->classify(image);
    float p = 0.0f;
    // On a classifier error p stays 0, which is not above a threshold of 0 or more, so the image
    // passes with a warning in the log.
    if (scored) p = *scored;
    else base::logging::warn("[image] classifier error ({}) \u2014 failing OPEN", scored.error().name);
    // A score equal to the threshold passes; only one above it blocks the image.
    if (!(p > nsfwThreshold())) return true;
    base::logging::warn("[image] output blocked by content filter (P(nsfw)={:.3f})", p);
    return false;
}

}  // namespace

// `job` may be partly filled when a text is returned, so only a job that came back without a
// refusal may be generated.
std::optional<std::string> readImageJob(std::string_view body, const ImageBackend& backend, ImageJob& job) {
    if (auto refused = readJob(body, backend, job)) return std::move(refused->text);
    return std::nullopt;
}

base::Result<void> handleImage(http::Conn& conn, std::string_view body, ImageEngine& engine) {
    ImageJob job;
    if (auto refused = readImageJob(body, *engine.backend, job)) return sendError(conn, 400, *refused);
    auto loras = parseLoraFields(body);
    if (!loras) return sendError(conn, 400, loraErrorText(loras.error()));
    // This changes the engine, so it waits until the whole body has been accepted. It also runs
    // with an empty list when the request names no adapter.
    auto attached = setLoras(engine, *loras);
    if (!attached) return sendError(conn, 400, loraErrorText(attached.error()));
    if (!loras->paths.empty())
        base::logging::info("[image] lora: matched {} module-attachment(s) across {} adapter(s)", *attached,
                            loras->paths.size());

    const bool stream = bodyWantsTrue(body, "stream");
    base::logging::info("[image] generating {}x{} steps={} stream={}: {} chars", job.request.width,
                        job.request.height, job.request.steps, stream, job.prompt.size());
    gen_sse::StreamCtx hooks(conn, stream);
    // Sending the head fixes the status of a streamed answer, so every check that answers 400 on
    // bad fields has to come before it.
    if (stream)
        if (auto head = conn.streamBytes(gen_sse::kStreamHead); !head) return head;
    auto image = engine.backend->generate(job.request, &hooks);
    if (!image) {
        // The client is gone, so nothing more is written and the request counts as handled.
        if (image.error().name == base::errors::kCancelled) {
            base::logging::info("[image] generation cancelled \u2014 client disconnected");
            return {};
        }
        base::logging::err("[image] generation failed: {}", image.error().name);
        // The client gets a fixed text; the error's name goes only to the log.
        if (!stream) return sendError(conn, 500, "generation failed");
        gen_sse::sendError(conn, "generation failed");
        return {};
    }
    if (!passesSafetyGate(body, *image)) {
        if (!stream)
            return sendError(conn, 400,
                             "generated image blocked by the content filter (set \"safety\":false or run with "
                             "--no-safety to override)");
        gen_sse::sendError(conn, "generated image blocked by the content filter");
        return {};
    }
    auto png = toPng(*image);
    if (!png) return std::unexpected(png.error());
    std::string answer = completeBody(stream, *png);
    // Base64 writes 4 characters for each started group of 3 bytes: 10 bytes give (10 + 2) / 3 * 4
    // = 16.
    base::logging::info("[image] -> {} PNG bytes ({} b64)", png->size(), (png->size() + 2) / 3 * 4);
    if (!stream) return sendBytesJson(conn, answer);
    if (auto sent = conn.event("", answer); !sent) return sent;
    return conn.event("", clientCompletedEvent(*png, *image));
}

}  // namespace gen
