// The first half of a MiniMax-H3 window: frame geometry, prompt tokens, the
// keyframes and references through the autoencoders into conditioning rows,
// the labelled items through the text encoder, and the token layout.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "base/switches.h"
#include "mx/memory.h"
#include "mx/ops.h"
#include "mx/random.h"
#include "tokenizer/tokenizer.h"
#include "video/minimax_h3_audio.h"
#include "video/minimax_h3_vae.h"
#include "video/minimax_h3_vision.h"
#include "video/minimax_h3_window_parts.h"

namespace minimax_h3 {

namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// A file that cannot be opened reads as an empty string, so a missing file shows up only when the
// text is parsed.
std::string readText(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// quantize_config.json's "bits", 4 when it says nothing.
int packBits(const std::string& folder) {
    // With exceptions turned off, a missing or malformed file parses to a discarded value, which
    // is not an object and so falls through to the default of 4.
    const auto config = nlohmann::json::parse(readText(folder + "/quantize_config.json"), nullptr, false);
    if (config.is_object() && config.contains("bits") && config["bits"].is_number_integer())
        return config["bits"].get<int>();
    return 4;
}

// The conditioning pieces joined on axis 0.
mx::array joined(const std::vector<mx::array>& pieces) {
    // Needs at least one piece. Both callers return early when there is nothing to encode, so the
    // list is never empty here.
    return pieces.size() == 1 ? mx::contiguous(pieces[0]) : mx::concatenate(pieces, 0);
}

// A picture [1, 3, 1, h, w] or [1, 3, h, w] as the pair [2, 3, h, w].
mx::array stillAsFramePair(const mx::array& image) {
    // Sizes are read from the end of the shape, so the same code serves the form with a frame axis
    // and the form without it.
    const int h = image.shape(image.ndim() - 2), w = image.shape(image.ndim() - 1);
    const mx::array still = mx::reshape(image, {1, 3, h, w});
    return mx::concatenate({still, still}, 0);
}

// Expects [2, 3, h, w] and counts the grid in cells of 16 pixels, so a 768 × 1344 pair gives 48 ×
// 84. The sizes are read before the array is moved into the item.
EncoderItem visionItem(mx::array pair) {
    EncoderItem item;
    item.gridH = static_cast<std::uint32_t>(pair.shape(2) / 16);
    item.gridW = static_cast<std::uint32_t>(pair.shape(3) / 16);
    item.pixels = std::move(pair);
    item.isVision = true;
    return item;
}

// Builds the text encoder's input in order: the position in the list is the position in the
// encoded sequence, so a label has to be added just before the picture it names. The tokenizer is
// held by reference and must outlive this object.
struct Items {
    const tokenizer::Tokenizer& tokens;
    std::vector<EncoderItem> list;

    void text(const std::string& label) {
        EncoderItem item;
        for (std::uint32_t id : tokens.encode(label)) item.ids.push_back(static_cast<std::int32_t>(id));
        list.push_back(std::move(item));
    }
};

// Tests that the canvas rule would leave the picture's size unchanged. Nothing is resized here, so
// a picture of another size is refused by the callers.
bool canvasReady(const mx::array& image) {
    const auto h = static_cast<std::uint32_t>(image.shape(image.ndim() - 2));
    const auto w = static_cast<std::uint32_t>(image.shape(image.ndim() - 1));
    return minimax_h3_vision::fitCanvas(h, w) == std::pair{h, w};
}

// A clip's vision images in pairs, each after the time of its middle.
base::Result<void> videoItems(Items& items, const RefMedia& ref) {
    const mx::array& images = *ref.vision;
    const auto n = static_cast<std::uint32_t>(images.shape(0));
    // One image is expected for every 12 frames, starting with frame 0: 39 frames need 38 / 12 + 1
    // = 4 images, and 22 frames need 2.
    if (n != (ref.frames - 1) / 12 + 1)
        return base::fail("RefVisionFrameCountMismatch",
                          fmt::format("video {} has {} vision images for {} frames", ref.ordinal, n, ref.frames));
    for (std::uint32_t i = 0; i < n; i += 2) {
        // Images lie 12 frames apart, half a second at 24 fps, hence the division by 2. Images 2
        // and 3 have their middle at 0.5 × 5 / 2 = 1.25 s; a lone last image 2 is its own partner
        // and gives 1.0 s.
        const double middle = 0.5 * (i + std::min(i + 1, n - 1)) / 2.0;
        items.text(fmt::format("<{:.1f} seconds>", middle));
        const int at = static_cast<int>(i);
        mx::array pair = i + 1 < n ? mx::slice(images, {at, 0, 0, 0}, {at + 2, 3, images.shape(2), images.shape(3)})
                                   : mx::slice(images, {at, 0, 0, 0}, {at + 1, 3, images.shape(2), images.shape(3)});
        // The encoder item takes two frames, so the last image of an odd count is repeated to fill
        // its pair.
        if (i + 1 >= n) pair = mx::concatenate({pair, pair}, 0);
        items.list.push_back(visionItem(mx::contiguous(pair)));
    }
    return {};
}

// Lists keyframe pictures, then the references in request order, and the user's prompt last. Every
// picture is checked against the vision canvas before it is added, and the first one that does not
// fit ends the build with an error.
base::Result<std::vector<EncoderItem>> encoderItems(const tokenizer::Tokenizer& tokens, const GenOptions& options,
                                                    const std::vector<std::int32_t>& promptIds) {
    Items items{tokens, {}};
    const auto& blocks = base::switches().minimax_h3_vision_blocks;
    // The switch governs keyframe pictures only. When it is unset or "0" the keyframes still
    // become conditioning rows in visualRows but are not shown to the text encoder; references are
    // added either way.
    if (blocks && *blocks != "0") {
        for (std::size_t k = 0; k < options.keyframes.size(); ++k) {
            const Keyframe& frame = options.keyframes[k];
            // A separate canvas, when present, is what the vision tower sees, while visualRows
            // always encodes frame.image.
            const mx::array& image = frame.canvas ? *frame.canvas : frame.image;
            if (!canvasReady(image))
                return base::fail("KeyframeCanvasNotVisionReady", fmt::format("keyframe {}", k + 1));
            items.text(fmt::format("<Picture {}>: ", k + 1));
            items.list.push_back(visionItem(stillAsFramePair(image)));
        }
    }
    for (const RefMedia& ref : options.references) {
        // An audio reference contributes its label alone; its sound reaches the sequence through
        // audioRows.
        if (ref.kind == "audio") {
            items.text(fmt::format("<Audio {}>: ", ref.ordinal));
            continue;
        }
        if (!ref.vision) return base::fail("RefMissingVision", fmt::format("{} {}", ref.kind, ref.ordinal));
        if (!canvasReady(*ref.vision))
            return base::fail("RefCanvasNotVisionReady", fmt::format("{} {}", ref.kind, ref.ordinal));
        if (ref.kind == "image") {
            items.text(fmt::format("<Picture {}>: ", ref.ordinal));
            items.list.push_back(visionItem(stillAsFramePair(*ref.vision)));
            continue;
        }
        // A clip with a soundtrack gets two labels, the audio one first, and that one is numbered
        // by audioOrdinal because soundtracks and audio clips share one count.
        if (ref.audioLatent > 0) items.text(fmt::format("<Audio {}>: ", ref.audioOrdinal));
        items.text(fmt::format("<Video {}>: ", ref.ordinal));
        if (auto clip = videoItems(items, ref); !clip) return std::unexpected(clip.error());
    }
    EncoderItem prompt;
    prompt.ids = promptIds;
    items.list.push_back(std::move(prompt));
    // The list is a member of a local, which a plain return would copy, so the move is spelled
    // out.
    return std::move(items.list);
}

// Keyframe, image and clip latents as rows of 96, lightly noised.
base::Result<std::optional<mx::array>> visualRows(const gen::H3PackPaths& paths, const GenOptions& options) {
    const bool anyVisual = !options.keyframes.empty() ||
                           std::ranges::any_of(options.references, [](const RefMedia& r) { return r.kind != "audio"; });
    // An empty optional means no conditioning rows and is not an error; returning here also avoids
    // loading the autoencoder.
    if (!anyVisual) return std::optional<mx::array>{};
    auto map = weight_map::loadFile(paths.videoVae);
    if (!map) return std::unexpected(map.error());
    const Geometry geometry = videoVaeGeometry(packConfig(paths.folder), *map);
    auto encoder = minimax_h3_vae::Encoder::load(*map, geometry);
    if (!encoder) return std::unexpected(encoder.error());
    // Pieces are gathered in the layout's order, keyframes and then references in list order. The
    // rows carry no labels of their own, so a different order would attach them to the wrong
    // segments.
    std::vector<mx::array> pieces;
    for (const Keyframe& frame : options.keyframes) {
        auto latent = encoder->encodeVideo(frame.image);
        if (!latent) return std::unexpected(latent.error());
        auto rows = mx::capture([&] { return patchifyVideo(*latent); });
        if (!rows) return std::unexpected(rows.error());
        pieces.push_back(std::move(*rows));
    }
    for (const RefMedia& ref : options.references) {
        if (ref.kind == "audio") continue;
        if (!ref.media) return base::fail("RefMissingPixels", fmt::format("{} {}", ref.kind, ref.ordinal));
        auto latent = encoder->encodeVideo(*ref.media);
        if (!latent) return std::unexpected(latent.error());
        const auto depth = static_cast<std::uint32_t>(latent->shape(2));
        // The layout is built from the sizes in the reference record, not from this latent, so
        // another depth would give a row count that disagrees with the segments. An image must
        // encode to exactly one latent frame.
        if (depth != (ref.kind == "image" ? 1u : ref.latentFrames))
            return base::fail("RefLatentDepthMismatch",
                              fmt::format("{} {} encodes to {} latent frames", ref.kind, ref.ordinal, depth));
        auto rows = mx::capture([&] { return patchifyVideo(*latent); });
        if (!rows) return std::unexpected(rows.error());
        pieces.push_back(std::move(*rows));
    }
    auto rows = mx::capture([&] {
        const mx::array clean = joined(pieces);
        // The noise comes from the request's seed, so the same request gives the same conditioning
        // rows.
        const mx::array noise = randomNormal(clean.shape(), options.seed);
        // The weights and the noise are cast to the latent's type so that the mix keeps that type
        // rather than being promoted to float32.
        mx::array mixed = mx::add(mx::multiply(clean, mx::array(0.999f, clean.dtype())),
                                  mx::multiply(mx::astype(noise, clean.dtype()), mx::array(0.001f, clean.dtype())));
        // MLX is lazy: evaluating here runs the encoder while its weights are alive and lets go of
        // them when the function returns. It also puts a failure of that work inside the capture.
        mixed.eval();
        return mixed;
    });
    if (!rows) return std::unexpected(rows.error());
    return std::optional<mx::array>(std::move(*rows));
}

// The soundtracks' and audio clips' latents as rows of 32, left then right.
base::Result<std::optional<mx::array>> audioRows(const gen::H3PackPaths& paths, const GenOptions& options) {
    // The test is on audio length, not kind, so a video's soundtrack counts as well as an audio
    // clip.
    const bool anyAudio =
        std::ranges::any_of(options.references, [](const RefMedia& r) { return r.audioLatent > 0; });
    if (!anyAudio) return std::optional<mx::array>{};
    if (paths.audioVae.empty()) return base::fail("RefAudioNeedsAudioVae", "the pack has no audio autoencoder");
    auto map = weight_map::loadFile(paths.audioVae);
    if (!map) return std::unexpected(map.error());
    std::vector<mx::array> pieces;
    for (const RefMedia& ref : options.references) {
        if (ref.audioLatent == 0) continue;
        if (!ref.audio) return base::fail("RefMissingAudio", fmt::format("{} {}", ref.kind, ref.ordinal));
        auto latent = minimax_h3_audio::encode(*map, *ref.audio);
        if (!latent) return std::unexpected(latent.error());
        const auto length = static_cast<std::uint32_t>(latent->shape(3));
        // As with the visual depth, the layout relies on the recorded length: each step stands for
        // two rows, left and right, so one step too many would shift every later audio row by two.
        if (length != ref.audioLatent)
            return base::fail("RefAudioLengthMismatch", fmt::format("{} {} encodes to {} audio steps, not {}",
                                                                    ref.kind, ref.ordinal, length, ref.audioLatent));
        auto rows = mx::capture([&] { return audioLatentToRows(*latent); });
        if (!rows) return std::unexpected(rows.error());
        pieces.push_back(std::move(*rows));
    }
    auto rows = mx::capture([&] {
        // Each clip keeps its own left and right blocks, one clip after another; the channels are
        // not gathered across clips.
        mx::array all = joined(pieces);
        all.eval();
        return all;
    });
    if (!rows) return std::unexpected(rows.error());
    return std::optional<mx::array>(std::move(*rows));
}

// The text encoder lives only inside this call. It is loaded, run over all items at once and
// dropped on return, which keeps its weights out of memory during the later stages.
base::Result<EncodedPrompt> encodeText(const gen::H3PackPaths& paths, std::span<const EncoderItem> items) {
    auto map = weight_map::loadFile(paths.textEncoder);
    if (!map) return std::unexpected(map.error());
    Geometry geometry;
    textEncoderGeometry(packConfig(paths.folder), *map, geometry, packBits(paths.folder));
    auto encoder = loadTextEncoder(*map, geometry, mx::bfloat16);
    if (!encoder) return std::unexpected(encoder.error());
    // The vision tower's weights are loaded only when some item holds a picture, so a request of
    // plain text does not pay for them.
    if (std::ranges::any_of(items, [](const EncoderItem& i) { return i.isVision; }))
        if (auto tower = encoder->loadTower(*map, geometry.vision); !tower) return std::unexpected(tower.error());
    auto prompt = encoder->encodeItems(items);
    if (!prompt) return std::unexpected(prompt.error());
    // The hidden states must be computed before the encoder goes out of scope, or the lazy result
    // would keep holding its weights.
    if (auto done = mx::capture([&] { prompt->hidden.eval(); }); !done) return std::unexpected(done.error());
    return prompt;
}

std::uint32_t rowsOf(const std::optional<mx::array>& rows) {
    return rows ? static_cast<std::uint32_t>(rows->shape(0)) : 0;
}

}  // namespace

std::string packConfig(const std::string& folder) { return readText(folder + "/config.json"); }

std::int64_t millisBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Rounds a request up to the next length of the form 5 + 17k. A request for 100 frames is 10 past
// a step and becomes 107, with 102 / 17 × 5 + 2 = 32 latent frames and round(178.33) = 178 audio
// frames. Anything below 5 becomes 5.
FrameGeometry frameGeometry(std::uint32_t requested) {
    // The arithmetic is done in 64 bits because adding up to 16 frames could wrap a 32-bit value;
    // the result is clamped before it is narrowed.
    const std::uint64_t at = std::max<std::uint32_t>(requested, 5);
    const std::uint64_t past = (at - 5) % 17;
    const std::uint64_t frames = past == 0 ? at : at + 17 - past;
    FrameGeometry g;
    g.frames = static_cast<std::uint32_t>(std::min<std::uint64_t>(frames, UINT32_MAX));
    g.latentFrames = (g.frames - 5) / 17 * 5 + 2;
    g.audioFrames = static_cast<std::uint32_t>(std::round(static_cast<double>(g.frames) / 24.0 * 40.0));
    return g;
}

// Cuts each latent frame into 2 × 2 patches, one row per patch, ordered by frame, then y, then x.
// Height and width must be even. A [1, 24, 2, 4, 6] latent becomes 2 × 2 × 3 = 12 rows of 96
// values.
mx::array patchifyVideo(const mx::array& latent) {
    const int c = latent.shape(1), t = latent.shape(2), h = latent.shape(3), w = latent.shape(4);
    const mx::array split = mx::reshape(latent, {1, c, t, 1, h / 2, 2, w / 2, 2});
    // The patch axes come first and the channel, y and x offsets within a patch last, so a row
    // holds the four cells of channel 0, then those of channel 1, and so on.
    const mx::array ordered = mx::contiguous(mx::transpose(split, {0, 2, 4, 6, 1, 3, 5, 7}));
    return mx::reshape(ordered, {t * (h / 2) * (w / 2), 4 * c});
}

// Takes [1, c, 2, length] and moves the channel axis last, so the flattened rows hold all left
// steps before all right ones. With 32 channels and 40 steps that is 80 rows of 32.
mx::array audioLatentToRows(const mx::array& latent) {
    const int c = latent.shape(1), length = latent.shape(3);
    const mx::array perChannel = mx::transpose(mx::reshape(latent, {c, 2, length}), {1, 2, 0});
    return mx::reshape(mx::contiguous(perChannel), {2 * length, c});
}

mx::array randomNormal(const mx::Shape& shape, std::uint64_t seed) {
    // An explicit key makes the result depend on shape and seed alone and leaves MLX's global
    // random state untouched.
    return mx::astype(mx::random::normal(shape, mx::float32, 0.0f, 1.0f, mx::random::key(seed)), mx::float32);
}

// Runs the stages so that large models do not overlap: the autoencoders finish and are dropped
// before the text encoder loads. The layout comes last because it needs the number of encoded
// prompt rows, known only after that.
base::Result<Prepared> prepare(const gen::H3PackPaths& paths, const GenOptions& options,
                               const FrameGeometry& frames, gen::ProgressHooks& hooks) {
    const Clock::time_point t0 = Clock::now();
    Prepared p;
    p.frames = frames;
    p.gridH = options.height / 32;
    p.gridW = options.width / 32;

    auto tokens = tokenizer::loadTokenizerAny(paths.folder);
    if (!tokens) return std::unexpected(tokens.error());
    std::vector<std::int32_t> promptIds;
    for (std::uint32_t id : tokens->encode(options.prompt)) promptIds.push_back(static_cast<std::int32_t>(id));
    base::logging::info("[minimax-h3] prompt -> {} tokens ({} ms)", promptIds.size(),
                        millisBetween(t0, Clock::now()));

    // This limit also protects the two-element keyframes array filled further down.
    if (options.keyframes.size() > 2)
        return base::fail("TooManyKeyframes", fmt::format("{} keyframes; at most 2", options.keyframes.size()));
    const Clock::time_point encodeStart = Clock::now();
    auto visual = visualRows(paths, options);
    if (!visual) return std::unexpected(visual.error());
    auto audio = audioRows(paths, options);
    if (!audio) return std::unexpected(audio.error());
    p.visualCond = std::move(*visual);
    p.audioCond = std::move(*audio);
    // Dropped arrays stay in MLX's buffer cache; clearing it hands the autoencoders' memory back
    // before the text encoder is loaded.
    mx::clear_cache();
    const Clock::time_point encoded = Clock::now();
    base::logging::info(
        "[minimax-h3] {} keyframe(s) + {} reference(s) encoded -> {} visual / {} audio cond rows ({} ms, encoders "
        "released)",
        options.keyframes.size(), options.references.size(), rowsOf(p.visualCond), rowsOf(p.audioCond),
        millisBetween(encodeStart, encoded));

    hooks.progress("Encoding prompt", 0, options.steps);
    auto items = encoderItems(*tokens, options, promptIds);
    if (!items) return std::unexpected(items.error());
    auto prompt = encodeText(paths, *items);
    if (!prompt) return std::unexpected(prompt.error());
    const double resident = static_cast<double>(mx::get_active_memory()) / kGiB;
    mx::clear_cache();
    p.prompt = std::move(prompt->hidden);
    p.textFlags = std::move(prompt->textMask);
    p.textEnd = Clock::now();
    const auto textRows = static_cast<std::uint32_t>(p.prompt.shape(0));
    base::logging::info(
        "[minimax-h3] text encoded ({} rows, {} vision), encoder resident {:.2f} GB, released ({} ms load+encode)",
        textRows, textRows - promptIds.size(), resident, millisBetween(encoded, p.textEnd));

    std::vector<ResolvedRef> refs;
    for (const RefMedia& ref : options.references) refs.push_back(resolvedOf(ref));
    // A plain array is used because std::vector<bool> has no bool storage that a span could view.
    bool keyframes[2] = {};
    for (std::size_t k = 0; k < options.keyframes.size(); ++k) keyframes[k] = options.keyframes[k].last;
    p.layout = buildLayout({.textRows = textRows,
                            .textFlags = p.textFlags,
                            .width = options.width,
                            .height = options.height,
                            .latentFrames = frames.latentFrames,
                            .audioFrames = frames.audioFrames,
                            .videoFrames = frames.frames,
                            .keyframes = std::span<const bool>(keyframes, options.keyframes.size()),
                            .refs = refs});
    return p;
}

}  // namespace minimax_h3
