/*
 * Turns a prompt, and for edits a set of pictures, into an image by Euler steps along the
 * transformer's velocity. Both entry points build a templated prompt, encode it into text states,
 * draw the start noise and give sample a velocity function; sample runs the steps and decodes the
 * result. An edit uses each picture twice: as latent tokens joined to the transformer's input, and
 * as vision features put into the text encoder. The Engine is only read, and array work runs
 * inside mx::capture so that its failures come back as results.
 */
#include "diffusion/riro_zadu_generate.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "base/logger.h"
#include "diffusion/loop_hooks.h"
#include "diffusion/tower_layer.h"
#include "flow_match/flow_match_euler.h"
#include "flow_match/flow_match_schedule.h"
#include "image/image_intake.h"
#include "mx/fast.h"
#include "mx/ops.h"
#include "mx/random.h"
#include "vision/qwen_vision.h"

namespace riro_zadu {
namespace {

// encodeIds cuts a fixed number of states from the front, kTextToImageDrop for this text and
// kEditDrop for the next. The counts do not follow the wording: after a change to a prefix the cut
// would fall at another place in the prompt.
constexpr std::string_view kTextToImagePrefix =
    "<|im_start|>system\nDescribe the image by detailing the color, shape, size, texture, quantity, text, spatial "
    "relationships of the objects and background:<|im_end|>\n<|im_start|>user\n";
constexpr std::string_view kEditPrefix =
    "<|im_start|>system\nDescribe the key features of the input image (color, shape, size, texture, objects, "
    "background), then explain how the user's text instruction should alter or modify the image. Generate a new "
    "image that meets the user's requirements while maintaining consistency with the original input where "
    "appropriate.<|im_end|>\n<|im_start|>user\n";
constexpr std::string_view kSuffix = "<|im_end|>\n<|im_start|>assistant\n";
// Ids past this limit would only give states that encodeIds cuts off, and under a causal mask they
// cannot influence the earlier ones.
constexpr std::size_t kTextToImageLimit = kTextToImageDrop + kMaxTextStates;  // 2082
constexpr std::size_t kEditLimit = kEditDrop + kMaxTextStates;                // 2112
// One encoder layer for each of the three feature sets the tower takes from its deepStackTaps.
constexpr int kDeepStackLayers = 3;
constexpr std::uint32_t kVisionLongSide = 384;
constexpr std::uint32_t kVisionFactor = 32;  // patch 16 × merge 2
constexpr std::uint32_t kVisionPatch = 16;
constexpr std::uint32_t kVisionFrames = 2;
constexpr std::uint32_t kVisionMerge = 2;
// Bounds the noise scale exp(logvar / 2) between exp(−10), about 0.000045, and exp(5), about 148,
// so an extreme log-variance cannot overflow it.
constexpr float kLogVarMin = -20.0f, kLogVarMax = 10.0f;

// Interleaved 8-bit RGB.
struct Rgb {
    image_decoder::Pixels pixels;
    std::uint32_t width = 0, height = 0;

    // Valid only while this Rgb owns its pixels. The size_t factor comes first so that the product
    // is not computed in 32 bits, which 40000 × 40000 × 3 would overflow.
    std::span<const std::uint8_t> bytes() const {
        return {pixels.data.get(), std::size_t{3} * width * height};
    }
};

// Through the server's one picture intake: the header weighed before the decoder allocates for the pixels.
base::Result<Rgb> decodeRgb(std::string_view encoded) {
    // Three channels are requested because bytes() counts three bytes per pixel.
    auto pixels = image_intake::decode(encoded, 3);
    if (!pixels) return base::fail("ImageDecodeFailed", "an edit image " + pixels.error().detail);
    Rgb rgb;
    rgb.width = static_cast<std::uint32_t>(pixels->width);
    rgb.height = static_cast<std::uint32_t>(pixels->height);
    rgb.pixels = std::move(*pixels);
    return rgb;
}

// Planar float32 [3, height, width] of the picture resized, values v / 127.5 − 1.
base::Result<std::vector<float>> resized(const Rgb& rgb, std::uint32_t width, std::uint32_t height) {
    std::vector<float> planes(std::size_t{3} * width * height);
    // The resizer takes height before width for both source and target, the reverse of this
    // function's order. Byte 0 becomes −1 and 255 becomes 1.
    auto done = qwen_vision::resizeRgbNormalizedChw(planes, rgb.bytes(), rgb.height, rgb.width, height, width, false);
    if (!done) return std::unexpected(done.error());
    return planes;
}

std::vector<std::uint32_t> promptIds(const tokenizer::Tokenizer& tokenizer, const std::string& text,
                                     std::size_t limit) {
    std::vector<std::uint32_t> ids = tokenizer.encode(text);
    // An overlong prompt loses its end, the closing kSuffix included.
    if (ids.size() > limit) ids.resize(limit);
    return ids;
}

// Writes rows over the states at the given token positions, or adds them when add is set; row n
// belongs to positions[n]. The batch axis is dropped for the scatter, so h must have a batch of
// one. The cast keeps the encoder's type whatever type the vision features have.
mx::array rowsAt(const mx::array& h, std::span<const std::int32_t> positions, const mx::array& rows, bool add) {
    const int tokens = h.shape(1), hidden = h.shape(2);
    const mx::array flat = mx::reshape(h, {tokens, hidden});
    return mx::reshape(scatterRows(flat, positions, mx::astype(rows, h.dtype()), add), {1, tokens, hidden});
}

// What an edit's images give: per image its reference tokens at the
// output size and its pixel rows for the vision tower.
struct EditInputs {
    std::vector<mx::array> references;  // [1, h·w, 128] each, compute type
    std::vector<float> rows;            // kPatchValues per patch, all images in order
    std::vector<VisionGrid> grids;
    // One entry per image: the number of pad tokens it takes in the prompt, one for each 32 × 32
    // pixels.
    std::vector<std::uint64_t> visionTokens;
};

// The image's latent: mean + exp(logvar / 2) · ε with the log-variance
// clamped and ε the seed's standard normal draw (the one the start noise
// also takes), packed as tokens.
base::Result<mx::array> referenceTokens(const Engine& engine, const Rgb& rgb, std::uint32_t width,
                                        std::uint32_t height, std::uint64_t seed) {
    auto planes = resized(rgb, width, height);
    if (!planes) return std::unexpected(planes.error());
    const int w = static_cast<int>(width), h = static_cast<int>(height);
    auto image = mx::capture([&] {
        // The resizer delivers planes while the encoder takes channels last: [3, h, w] becomes [1,
        // h, w, 3].
        return mx::reshape(mx::transpose(mx::array(planes->data(), {3, h, w}), {1, 2, 0}), {1, h, w, 3});
    });
    if (!image) return std::unexpected(image.error());
    auto moments = engine.encoder->encode(*image);
    if (!moments) return std::unexpected(moments.error());
    return mx::capture([&] {
        // With channels moved to the front, the first kLatentChannels are the mean and the next
        // kLatentChannels the log-variance.
        const mx::array m = mx::transpose(*moments, {0, 3, 1, 2});
        const int lh = m.shape(2), lw = m.shape(3);
        const mx::array mean = mx::slice(m, {0, 0, 0, 0}, {1, kLatentChannels, lh, lw});
        const mx::array logVar = mx::clip(mx::slice(m, {0, kLatentChannels, 0, 0}, {1, 2 * kLatentChannels, lh, lw}),
                                          mx::array(kLogVarMin), mx::array(kLogVarMax));
        // The key is rebuilt from the seed for each image, so all references of a request share
        // one draw, and repeating the request repeats it.
        const mx::array eps =
            mx::random::normal({1, kLatentChannels, lh, lw}, mx::float32, 0.0f, 1.0f, mx::random::key(seed));
        const mx::array z = mx::add(mean, mx::multiply(mx::exp(mx::multiply(logVar, mx::array(0.5f))), eps));
        // The transformer takes its input in the compute type: rounded once here.
        mx::array tokens = mx::astype(packLatents(z), engine.dtype);
        // MLX is lazy: evaluating here runs the encoder now, inside capture, instead of leaving
        // its graph pending until the first denoising step.
        tokens.eval();
        return tokens;
    });
}

base::Result<void> addVisionRows(const Engine& engine, const Rgb& rgb, EditInputs& in) {
    const auto [width, height] = visionSize(rgb.width, rgb.height, engine.config.minPixels, engine.config.maxPixels);
    auto planes = resized(rgb, width, height);
    if (!planes) return std::unexpected(planes.error());
    // For a 384 × 256 size this is 16 · 24 = 384 patches, and the token count below is 8 · 12 =
    // 96, since each token merges 2 × 2 patches.
    const std::size_t patches = std::size_t{height / kVisionPatch} * (width / kVisionPatch);
    const std::size_t at = in.rows.size();
    in.rows.resize(at + patches * kPatchValues);
    // The span is taken after the resize, which may have moved the buffer; at skips the rows of
    // earlier images.
    qwen_vision::buildPixelValues(std::span(in.rows).subspan(at), *planes, height, width, kVisionPatch, kVisionFrames,
                                  kVisionMerge);
    in.grids.push_back({1, height / kVisionPatch, width / kVisionPatch});
    in.visionTokens.push_back(std::uint64_t{height / kVisionFactor} * (width / kVisionFactor));
    return {};
}

base::Result<EditInputs> editInputs(const Engine& engine, std::span<const std::string_view> images,
                                    std::uint32_t width, std::uint32_t height, std::uint64_t seed) {
    EditInputs in;
    // References, grids and token counts grow in the same order, so the picture called "Image 1"
    // in the prompt is also the first reference frame after the target.
    for (const std::string_view bytes : images) {
        auto rgb = decodeRgb(bytes);
        if (!rgb) return std::unexpected(rgb.error());
        auto tokens = referenceTokens(engine, *rgb, width, height, seed);
        if (!tokens) return std::unexpected(tokens.error());
        in.references.push_back(std::move(*tokens));
        if (auto added = addVisionRows(engine, *rgb, in); !added) return std::unexpected(added.error());
    }
    return in;
}

// The tower's features for the ids' image-pad tokens, which must match them in number.
base::Result<PromptVision> promptVision(const Engine& engine, const EditInputs& in,
                                        std::span<const std::uint32_t> ids) {
    // Positions are collected from the ids after truncation, so each is a valid row of the
    // encoder's states.
    PromptVision vision;
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (ids[i] == kImagePadId) vision.positions.push_back(static_cast<std::int32_t>(i));
    auto rows = mx::capture([&] {
        return mx::array(in.rows.data(), {static_cast<int>(in.rows.size() / kPatchValues), kPatchValues});
    });
    if (!rows) return std::unexpected(rows.error());
    auto out = engine.tower->forward(*rows, in.grids);
    if (!out) return std::unexpected(out.error());
    const auto features = static_cast<std::size_t>(out->main.shape(0));
    // Each feature needs exactly one position for the later scatter. The counts can differ when
    // promptIds has cut off part of the pads.
    if (features != vision.positions.size()) {
        base::logging::err("[rirozadu] edit: {} <|image_pad|> tokens but {} vision features", vision.positions.size(),
                           features);
        return base::fail("RiroZaduVisionTokenMismatch", fmt::format("{} image-pad tokens, {} vision features",
                                                                     vision.positions.size(), features));
    }
    vision.features = out->main;
    vision.deepStack = out->deepStack;
    return vision;
}

using Velocity = std::function<base::Result<mx::array>(const mx::array& x, float sigma)>;

// The Euler steps from the start noise, then the decoded image.
base::Result<mx::array> sample(const Engine& engine, mx::array x, std::uint32_t steps, int h, int w,
                               const Velocity& velocity, gen::ProgressHooks* hooks) {
    const std::vector<float> sigmas = sigmaSchedule(steps, engine.sampleShift);
    // The loop counts steps while the transformer takes a noise level, so the index is translated
    // here.
    const flow_match::Velocity step = [&](const mx::array& latents, std::uint32_t i) {
        return velocity(latents, sigmas[i]);
    };
    auto denoised = flow_match::eulerLoop(step, std::move(x), sigmas, 0, {.stateType = engine.dtype},
                                          diffusion::generatingHooks(hooks));
    if (!denoised) return std::unexpected(denoised.error());
    x = std::move(*denoised);
    // The steps are finished by now, so the count is reported as full while the decoder runs.
    if (hooks) hooks->progress("Decoding image", steps, steps);
    auto image = engine.decoder.decode(unpackLatents(x, h, w));
    if (!image) return std::unexpected(image.error());
    return mx::capture([&] {
        mx::array out = denormImage(*image);
        // Forces the decoder's pending work inside capture, so its errors are returned here and
        // the caller gets a finished image.
        out.eval();
        return out;
    });
}

base::Result<mx::array> startNoise(const Engine& engine, std::uint64_t seed, int h, int w) {
    return mx::capture([&] { return initNoisePacked(seed, h, w, engine.dtype); });
}

}  // namespace

// Computed in double and narrowed at the end, so float rounding enters each sigma only once.
std::vector<float> sigmaSchedule(std::uint32_t steps, float shift) {
    const std::vector<double> sigmas = flow_match::shiftedSigmas<double>(steps, shift);
    return std::vector<float>(sigmas.begin(), sigmas.end());
}

// Rounds down to a multiple of 16: 1000 gives 992, and anything below 32, zero included, gives 16.
std::uint32_t outputSide(std::uint32_t side) { return std::max<std::uint32_t>(16, side / 16 * 16); }

std::pair<std::uint32_t, std::uint32_t> visionSize(std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t minPixels, std::uint32_t maxPixels) {
    const std::uint32_t longest = std::max(width, height);
    // Only shrinks: 1920 × 1080 becomes 384 × 216, while a picture within 384 skips this step. The
    // lower bound of 1 matters for thin pictures, as 10000 × 10 would otherwise round to a height
    // of 0.
    if (longest > kVisionLongSide) {
        auto scaled = [longest](std::uint32_t side) {
            return std::max<std::uint32_t>(
                1, static_cast<std::uint32_t>(std::round(static_cast<double>(side) * kVisionLongSide / longest)));
        };
        width = scaled(width);
        height = scaled(height);
    }
    // The helper works height first, so its pair is swapped back for the return.
    const auto [h, w] = qwen_vision::smartResizeImage(height, width, kVisionFactor, minPixels, maxPixels);
    return {w, h};
}

std::string textToImagePrompt(std::string_view prompt) {
    std::string text(kTextToImagePrefix);
    text.append(prompt);
    text.append(kSuffix);
    return text;
}

std::string editPrompt(std::string_view prompt, std::span<const std::uint64_t> visionTokens) {
    std::string text(kEditPrefix);
    for (std::size_t i = 0; i < visionTokens.size(); ++i) {
        // Numbering starts at 1. Each pad token only holds a place that encodeIds later fills with
        // a vision feature, so the repeat count has to equal the tower's output for that image.
        text += fmt::format("Image {}: <|vision_start|>", i + 1);
        for (std::uint64_t k = 0; k < visionTokens[i]; ++k) text += "<|image_pad|>";
        text += "<|vision_end|>";
    }
    text.append(prompt);
    text.append(kSuffix);
    return text;
}

base::Result<mx::array> encodeIds(const TextEncoder& encoder, std::span<const std::uint32_t> ids, std::size_t drop,
                                  const PromptVision* vision) {
    // With 100 ids and a drop of 40, rows 40 to 99 are kept, if kMaxTextStates allows 60. Fewer
    // ids than drop make start equal end, an empty range rather than an invalid one.
    const std::size_t start = std::min(ids.size(), drop), end = std::min(ids.size(), start + kMaxTextStates);
    return mx::capture([&] {
        const int tokens = static_cast<int>(ids.size()), hidden = encoder.geometry.hidden;
        const std::vector<std::int32_t> rows(ids.begin(), ids.end());
        mx::array h = mx::reshape(mx::take(encoder.embedTokens, mx::array(rows.data(), {tokens}), 0), {1, tokens, hidden});
        // Replaces the pad embeddings before the first layer, so what the pad token itself embeds
        // to has no effect.
        if (vision) h = rowsAt(h, vision->positions, vision->features, false);
        // All ones means no padding: a single prompt is encoded, and only the causal part of the
        // mask acts.
        const mx::array mask = diffusion::paddedCausalMask(std::vector<std::int32_t>(ids.size(), 1), encoder.dtype);
        const RotaryTables rope = buildTeRope(tokens, encoder.geometry, encoder.dtype);
        for (std::size_t i = 0; i < encoder.layers.size(); ++i) {
            h = encoder.layerForward(i, h, mask, rope);
            // After layers 0, 1 and 2 the matching feature set is added to the same positions,
            // this time on top of the states instead of over them.
            if (vision && i < kDeepStackLayers) h = rowsAt(h, vision->positions, vision->deepStack[i], true);
        }
        const mx::array states = mx::fast::rms_norm(h, encoder.norm, encoder.geometry.rmsEps);
        // The template's states are cut only after the last layer, because the prompt's tokens
        // attend to them on the way.
        mx::array kept = sliceContig(states, {0, static_cast<int>(start), 0}, {1, static_cast<int>(end), hidden},
                                     {1, 1, 1});
        kept.eval();
        return kept;
    });
}

base::Result<mx::array> textToImage(const Engine& engine, std::string_view prompt, const Sampling& sampling,
                                    gen::ProgressHooks* hooks) {
    const std::uint32_t steps = sampling.steps ? sampling.steps : kDefaultSteps;
    const int h = static_cast<int>(outputSide(sampling.height) / kPatchSide);
    const int w = static_cast<int>(outputSide(sampling.width) / kPatchSide);
    const std::vector<std::uint32_t> ids = promptIds(engine.tokenizer, textToImagePrompt(prompt), kTextToImageLimit);
    auto text = encodeIds(engine.textEncoder, ids, kTextToImageDrop);
    if (!text) return std::unexpected(text.error());
    auto x = startNoise(engine, sampling.seed, h, w);
    if (!x) return std::unexpected(x.error());
    // Captures by reference, which holds because sample finishes every step before this function
    // returns. The 1 makes the target the only frame.
    const Velocity velocity = [&](const mx::array& latents, float sigma) {
        return engine.dit.forward(latents, *text, 1, h, w, sigma);
    };
    return sample(engine, std::move(*x), steps, h, w, velocity, hooks);
}

base::Result<mx::array> editImage(const Engine& engine, std::string_view prompt,
                                  std::span<const std::string_view> images, const Sampling& sampling,
                                  gen::ProgressHooks* hooks) {
    // These refusals come before any picture is decoded, and the next two also make the later
    // dereferences of encoder and tower valid. The caller, generate, comes here only with at least
    // one image, which the joining of references relies on.
    if (images.size() > kMaxEditImages) return base::fail("TooManyReferenceImages");
    if (!engine.encoder) return base::fail("NoVaeEncoder");
    if (!engine.tower) return base::fail("NoVisionTower");
    const std::uint32_t steps = sampling.steps ? sampling.steps : kDefaultSteps;
    const std::uint32_t width = outputSide(sampling.width), height = outputSide(sampling.height);
    // Three float32 planes take 12 bytes per pixel; dividing the limit instead of multiplying the
    // area keeps the test itself from overflowing.
    if (std::uint64_t{width} * height > std::numeric_limits<std::uint64_t>::max() / 12)
        return base::fail("OutOfMemory", "an edit target too large to hold");
    const int h = static_cast<int>(height / kPatchSide), w = static_cast<int>(width / kPatchSide);

    // The order is forced: the pictures fix the token counts, these the prompt, its ids the
    // feature positions, and those the text states.
    auto in = editInputs(engine, images, width, height, sampling.seed);
    if (!in) return std::unexpected(in.error());
    const std::vector<std::uint32_t> ids = promptIds(engine.tokenizer, editPrompt(prompt, in->visionTokens), kEditLimit);
    auto vision = promptVision(engine, *in, ids);
    if (!vision) return std::unexpected(vision.error());
    auto text = encodeIds(engine.textEncoder, ids, kEditDrop, &*vision);
    if (!text) return std::unexpected(text.error());
    auto references = mx::capture([&] { return mx::concatenate(in->references, 1); });
    if (!references) return std::unexpected(references.error());
    auto x = startNoise(engine, sampling.seed, h, w);
    if (!x) return std::unexpected(x.error());

    // The target frame first, then one frame per image; only the target's velocity is used.
    const auto frames = static_cast<std::uint32_t>(images.size() + 1);
    const Velocity velocity = [&](const mx::array& latents, float sigma) -> base::Result<mx::array> {
        // The references join unchanged at every step; the Euler loop only ever advances the
        // target's latents.
        auto joint = mx::capture([&] { return mx::concatenate({latents, *references}, 1); });
        if (!joint) return std::unexpected(joint.error());
        auto v = engine.dit.forward(*joint, *text, frames, h, w, sigma);
        if (!v) return std::unexpected(v.error());
        // The target was put first, so its velocity is the first h · w rows. With two images the
        // transformer returns 3 · h · w rows, and the loop needs the shape of its own state back.
        return mx::capture([&] { return mx::slice(*v, {0, 0, 0}, {1, h * w, v->shape(2)}); });
    };
    return sample(engine, std::move(*x), steps, h, w, velocity, hooks);
}

}  // namespace riro_zadu
