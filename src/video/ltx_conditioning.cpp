// The visual conditioning of a one-stage run: the reference tail appended
// after the target tokens (a sheet repeated over the clip, or separate
// reference streams, then a moving reference clip), and the target tokens
// held clean by a first frame and by keyframes.
#include <algorithm>

#include "base/logger.h"
#include "models/mlx_helpers.h"
#include "mx/memory.h"
#include "mx/ops.h"
#include "video/ltx_generate_parts.h"
#include "video/ltx_tokens.h"
#include "video/ltx_vae_encoder.h"

namespace ltx_video {
namespace {

// The image [1, 3, 1, h, w] as its first latent frame's tokens [1, H·W, 128].
base::Result<mx::array> imageTokens(const Component& encoder, const mx::array& image, int cells) {
    // The image gets its own encoder run, and patchifyVideo lays the latent out as a token row
    // that the checks below can count.
    LTX_ASSIGN(latent, vaeEncode(encoder, image));
    LTX_ASSIGN(tokens, patchifyVideo(latent));
    // Callers place exactly `cells` tokens, one latent frame's worth, so a shorter result is an
    // error here. A longer one is accepted and the slice below drops the surplus.
    if (tokens.shape(1) < cells)
        return base::fail("MlxError", "the image gives " + std::to_string(tokens.shape(1)) + " tokens, not " +
                                          std::to_string(cells));
    return sliceTokens(tokens, 0, cells);
}

// An unset tail stands for "nothing appended yet", so the first part becomes the tail itself.
// Later parts go behind it, which keeps tokens in the order the positions are added.
base::Result<mx::array> appendTokens(const std::optional<mx::array>& tail, const mx::array& tokens) {
    if (!tail) return tokens;
    return concatTokens(*tail, tokens);
}

// Assigns the tail's tokens and positions instead of appending to them, so it has to run before
// the encoders that append, or their parts would be lost.
base::Result<void> encodeSheet(const Component& encoder, const mx::array& sheet, const LatentGeometry& g,
                               float fps, ReferenceTail& tail) {
    LTX_ASSIGN(latent, vaeEncode(encoder, sheet));
    // Only latent frame 0 of the encoded sheet is kept, then repeated along axis 2. The encoder
    // runs once whatever the clip length: with g.frames = 4, [1, C, 1, h, w] becomes [1, C, 4, h,
    // w].
    LTX_ASSIGN(repeated, mlx_helpers::checked([&] {
        return mx::repeat(mx::slice(latent, {0, 0, 0, 0, 0}, {1, latent.shape(1), 1, latent.shape(3), latent.shape(4)}),
                          static_cast<int>(g.frames), 2);
    }));
    LTX_ASSIGN(tokens, patchifyVideo(repeated));
    // MLX arrays are lazy. Forcing the tokens here does the encoding now, and a failure comes back
    // from this function instead of at some later use.
    LTX_TRY(mlx_helpers::checked([&] { tokens.eval(); }));
    base::logging::info("[ltx] IC-LoRA: static reference sheet encoded once and repeated to {} latent frames ({} tokens)",
                        g.frames, tokens.shape(1));
    tail.tokens = std::move(tokens);
    tail.positions = computeVideoPositions(g.frames, g.height, g.width, fps);
    return {};
}

// Each stream gets the same one-frame grid, so streams share positions and differ in their tokens.
// On a 16x24 grid, two streams add 2 x 384 = 768 tokens and 768 x 3 = 2304 position floats.
base::Result<void> encodeStreams(const Component& encoder, const std::vector<mx::array>& streams,
                                 const LatentGeometry& g, float fps, ReferenceTail& tail) {
    const int cells = static_cast<int>(g.height * g.width);
    const std::vector<float> grid = computeVideoPositions(1, g.height, g.width, fps);
    for (const mx::array& image : streams) {
        LTX_ASSIGN(tokens, imageTokens(encoder, image, cells));
        LTX_ASSIGN(joined, appendTokens(tail.tokens, tokens));
        // Evaluated on each turn so that the lazy graph does not pile up over the streams. The
        // tail takes the tokens and their positions only after this succeeds, which keeps the two
        // in step.
        LTX_TRY(mlx_helpers::checked([&] { joined.eval(); }));
        tail.tokens = std::move(joined);
        tail.positions.insert(tail.positions.end(), grid.begin(), grid.end());
    }
    // Returns the buffers MLX keeps for reuse, since the encoder's working memory is not needed
    // after the last stream.
    mx::clear_cache();
    base::logging::info("[ltx] IC-LoRA: {} separate reference streams, each a full {}x{} canvas ({} tokens each, {} total)",
                        streams.size(), g.height, g.width, cells, streams.size() * cells);
    return {};
}

base::Result<void> encodeMoving(const Component& encoder, const OneStageRequest& request, const LatentGeometry& g,
                                ReferenceTail& tail) {
    const std::uint32_t d = request.reference_downscale;
    // Runs before the integer divisions by d, which would drop a remainder without notice.
    LTX_TRY(checkReferenceDownscale(g, d));
    const std::uint32_t rows = g.height / d, cols = g.width / d;
    LTX_ASSIGN(latent, vaeEncode(encoder, *request.moving_reference));
    // The positions are computed from g.frames, rows and cols, not from the latent, so the encoded
    // shape has to match them exactly or tokens and positions would no longer pair up.
    if (latent.shape(2) != static_cast<int>(g.frames) || latent.shape(3) != static_cast<int>(rows) ||
        latent.shape(4) != static_cast<int>(cols))
        return base::fail("ReferenceVideoShapeMismatch",
                          "the moving reference encodes to " + std::to_string(latent.shape(2)) + "x" +
                              std::to_string(latent.shape(3)) + "x" + std::to_string(latent.shape(4)) + ", not " +
                              std::to_string(g.frames) + "x" + std::to_string(rows) + "x" + std::to_string(cols));
    LTX_ASSIGN(tokens, patchifyVideo(latent));
    std::vector<float> positions = computeVideoPositions(g.frames, rows, cols, request.fps);
    // Positions come in threes. The first value is left as it is and the two spatial ones are
    // multiplied by d, which stretches the reduced grid over the target's canvas: with d = 2, a
    // coordinate of 48 becomes 96.
    if (d != 1)
        for (std::size_t i = 0; i < positions.size(); i += 3) {
            positions[i + 1] *= static_cast<float>(d);
            positions[i + 2] *= static_cast<float>(d);
        }
    // Taken before any truncation, so the log lines below can give the encoded count.
    const int all = tokens.shape(1);
    // The clip is still encoded whole; its first rows x cols tokens are latent frame 0. Positions
    // are cut to match, three per token: an 8x12 grid keeps 96 tokens and 288 floats.
    if (request.reference_first_frame_only) {
        const int kept = static_cast<int>(rows * cols);
        LTX_ASSIGN(first, sliceTokens(tokens, 0, kept));
        tokens = std::move(first);
        positions.resize(static_cast<std::size_t>(kept) * 3);
        base::logging::info("[ltx] reference truncated to latent frame 0: {} tokens (was {})", kept, all);
    }
    if (tail.tokens) base::logging::info("[ltx] combined conditioning: sheet + moving reference in one appended tail");
    LTX_ASSIGN(joined, appendTokens(tail.tokens, tokens));
    LTX_TRY(mlx_helpers::checked([&] { joined.eval(); }));
    tail.tokens = std::move(joined);
    tail.positions.insert(tail.positions.end(), positions.begin(), positions.end());
    mx::clear_cache();
    base::logging::info("[ltx] moving reference encoded ({} latent frames, {} tokens, downscale {})", g.frames, all, d);
    return {};
}

// tokens with [at, at + part's length) replaced by part.
base::Result<mx::array> spliceTokens(const mx::array& tokens, const mx::array& part, int at) {
    return mlx_helpers::checked([&] {
        const int n = tokens.shape(1), c = tokens.shape(2), end = at + part.shape(1);
        std::vector<mx::array> pieces;
        // The pieces before and after the part are left out when empty. With 1152 tokens and a
        // 384-token part at 384, three pieces of 384 are joined, so the length stays the same.
        if (at > 0) pieces.push_back(mx::slice(tokens, {0, 0, 0}, {1, at, c}));
        // The cast keeps the concatenation from promoting the whole sequence to a wider element
        // type.
        pieces.push_back(mx::astype(part, tokens.dtype()));
        if (end < n) pieces.push_back(mx::slice(tokens, {0, end, 0}, {1, n, c}));
        return mx::concatenate(pieces, 1);
    });
}

}  // namespace

void reportProgress(gen::ProgressHooks* hooks, std::string_view label, std::uint32_t step, std::uint32_t total) {
    if (hooks != nullptr) hooks->progress(label, step, total);
}

base::Result<ReferenceTail> encodeReferenceTail(const LtxModels& models, const OneStageRequest& request,
                                                const LatentGeometry& geometry, gen::ProgressHooks* hooks) {
    ReferenceTail tail;
    const Component* encoder = models.vae_encoder;
    // The sheet goes first because encodeSheet overwrites the tail. With no reference requested
    // the returned tail has no tokens.
    if (request.reference_sheet) {
        reportProgress(hooks, "Encoding IC-LoRA reference", 0, request.steps);
        LTX_TRY(encodeSheet(*encoder, *request.reference_sheet, geometry, request.fps, tail));
    }
    if (!request.reference_streams.empty()) {
        reportProgress(hooks, "Encoding IC-LoRA references", 0, request.steps);
        LTX_TRY(encodeStreams(*encoder, request.reference_streams, geometry, request.fps, tail));
    }
    // Separate streams take precedence over a moving reference, while a sheet can be combined with
    // either.
    if (request.moving_reference && request.reference_streams.empty()) {
        reportProgress(hooks, "Encoding moving reference", 0, request.steps);
        LTX_TRY(encodeMoving(*encoder, request, geometry, tail));
    }
    return tail;
}

base::Result<TargetConditioning> conditionTarget(const LtxModels& models, const OneStageRequest& request,
                                                 const LatentGeometry& g, const mx::array& noise,
                                                 gen::ProgressHooks* hooks) {
    const int nv = static_cast<int>(g.video_tokens), cells = static_cast<int>(g.height * g.width);
    // The noise may run on past the target, so only its first nv tokens become the start.
    LTX_ASSIGN(start, sliceTokens(noise, 0, nv));
    TargetConditioning target{std::move(start), std::nullopt, std::nullopt};
    const Component* encoder = models.vae_encoder;
    // Without an encoder, keyframes are an error, but a request without them gets the plain noise
    // start with no clean tokens and no mask.
    if (encoder == nullptr) {
        if (!request.keyframes.empty()) return base::fail("MissingKeyframeEncoder", "keyframes need vae_encoder.safetensors");
        return target;
    }
    // Applies only when the target is longer than one latent frame, so that `rest` is not empty.
    if (request.first_frame && nv > cells) {
        reportProgress(hooks, "Encoding image", 0, request.steps);
        LTX_ASSIGN(image, imageTokens(*encoder, *request.first_frame, cells));
        LTX_ASSIGN(rest, sliceTokens(target.start, cells, nv));
        LTX_ASSIGN(startWithImage, concatTokens(mx::astype(image, rest.dtype()), rest));
        LTX_ASSIGN(clean, mlx_helpers::checked([&] {
            return mx::concatenate({mx::astype(image, mx::bfloat16), mx::zeros({1, nv - cells, image.shape(2)}, mx::bfloat16)}, 1);
        }));
        // A mask value of 1 leaves a token to the sampler and lower values hold it nearer the
        // clean one: strength 0.8 gives 0.2 over the first latent frame, strength 1 gives 0.
        const float s = std::clamp(request.first_frame_strength, 0.0f, 1.0f);
        std::vector<float> mask(static_cast<std::size_t>(nv), 1.0f);
        std::fill_n(mask.begin(), cells, 1.0f - s);
        target.start = std::move(startWithImage);
        target.clean = std::move(clean);
        target.mask = std::move(mask);
        base::logging::info("[ltx] I2V: conditioned first frame ({} tokens of {})", cells, nv);
    }
    for (const Keyframe& keyframe : request.keyframes) {
        LTX_TRY(checkKeyframePosition(keyframe.frame_index, request.frames, g));
        // One latent frame stands for 8 frames of the clip here: frame_index 16 is latent frame 2,
        // which starts at token 768 when a frame has 384 cells.
        const int at = static_cast<int>(keyframe.frame_index / 8) * cells;
        LTX_ASSIGN(image, imageTokens(*encoder, keyframe.image, cells));
        // A later keyframe on the same latent frame replaces the tokens and mask values of an
        // earlier one.
        LTX_ASSIGN(spliced, spliceTokens(target.start, image, at));
        target.start = std::move(spliced);
        // Created only when the first frame has not made one, so its held values survive.
        if (!target.mask) target.mask = std::vector<float>(static_cast<std::size_t>(nv), 1.0f);
        std::fill_n(target.mask->begin() + at, cells, 1.0f - std::clamp(keyframe.strength, 0.0f, 1.0f));
    }
    if (!request.keyframes.empty()) {
        // Has to follow the loop, once all images are in place. It replaces the zero-padded clean
        // tokens from the first frame, whose image is still part of start; outside the pinned
        // frames it carries noise, where the mask is 1.
        target.clean = target.start;
        base::logging::info("[ltx] continuous keyframes: {} pinned images in one latent timeline", request.keyframes.size());
    }
    LTX_TRY(mlx_helpers::checked([&] {
        target.start.eval();
        if (target.clean) target.clean->eval();
    }));
    return target;
}

}  // namespace ltx_video
