// One MiniMax-H3 window from end to end: the checks made before any model
// is read, the preparation, the transformer setup and sampling, and the
// decoding of the video and audio latents, with the dequantize override of
// the linear layers in place for the window's life.
#include <fmt/format.h>

#include "base/logger.h"
#include "diffusion/riro_zadu_linear.h"
#include "models/memory_plan.h"
#include "mx/memory.h"
#include "mx/ops.h"
#include "video/minimax_h3_audio.h"
#include "video/minimax_h3_vae.h"
#include "video/minimax_h3_window_parts.h"

namespace minimax_h3 {

namespace {

// The bytes a window holds at its peak besides the models: the packed rows
// the transformer's activations span (a few copies of every row at its
// width, the score rows of one head) and the decoded clip in float32.
std::uint64_t windowBytes(const GenOptions& options, const FrameGeometry& g) {
    // One row stands for a 32 × 32 pixel patch of one latent frame: 768 × 1280 with 7 latent
    // frames is 24 · 40 · 7 = 6720 rows. The cast comes first so that the products are formed in
    // 64 bits.
    const std::uint64_t videoRows =
        static_cast<std::uint64_t>(g.latentFrames) * (options.height / 32) * (options.width / 32);
    // Each keyframe is charged as many rows as the whole video, and audio has two rows per latent
    // frame, one for each channel.
    const std::uint64_t rows = videoRows * (1 + options.keyframes.size()) + 2ull * g.audioFrames + 4096;
    // The second term grows with the square of the rows and passes the first above 21504 rows. At
    // 10000 rows they are about 860 MB and 400 MB.
    const std::uint64_t activations = rows * 5376 * 2 * 8 + rows * rows * 4;
    const std::uint64_t clip = 3ull * g.frames * options.height * options.width * 4 * 2;
    return activations + clip;
}

// audio stays empty when the pack names no audio autoencoder.
struct Decoded {
    mx::array video;
    std::optional<mx::array> audio;
};

// Decodes video first and audio second, with the video decoder and its weights confined to an
// inner block so that they are gone before the audio weights load.
base::Result<Decoded> decode(const gen::H3PackPaths& paths, const Latents& x, const Prepared& p,
                             std::uint32_t total, std::uint32_t steps, gen::ProgressHooks& hooks) {
    hooks.progress("Decoding video", total, total);
    const Clock::time_point start = Clock::now();
    Decoded out;
    {
        auto map = weight_map::loadFile(paths.videoVae);
        if (!map) return std::unexpected(map.error());
        const Geometry geometry = videoVaeGeometry(packConfig(paths.folder), *map);
        auto decoder = minimax_h3_vae::Decoder::load(*map, geometry);
        if (!decoder) return std::unexpected(decoder.error());
        auto latent = mx::capture([&] { return unpatchifyVideo(x.video, p.frames.latentFrames, p.gridH, p.gridW); });
        if (!latent) return std::unexpected(latent.error());
        auto video = decoder->decode(*latent);
        if (!video) return std::unexpected(video.error());
        // Arrays are evaluated lazily, so the decoding has to be forced while the decoder is in
        // scope. Left unevaluated, the result would keep the weights referenced beyond the block
        // and the cache clearing below could not release them. Running it inside the capture turns
        // a failure during evaluation into an error result.
        if (auto done = mx::capture([&] { video->eval(); }); !done) return std::unexpected(done.error());
        out.video = std::move(*video);
    }
    mx::clear_cache();
    const Clock::time_point videoDone = Clock::now();
    base::logging::info("[minimax-h3] video decoded in {} ms (load+decode)", millisBetween(start, videoDone));
    if (paths.audioVae.empty()) return out;
    hooks.progress("Decoding audio", steps, steps);
    auto map = weight_map::loadFile(paths.audioVae);
    if (!map) return std::unexpected(map.error());
    auto latent = mx::capture([&] { return audioRowsToLatent(x.audio, p.frames.audioFrames); });
    if (!latent) return std::unexpected(latent.error());
    auto wave = minimax_h3_audio::decode(*map, *latent);
    if (!wave) return std::unexpected(wave.error());
    if (auto done = mx::capture([&] { wave->eval(); }); !done) return std::unexpected(done.error());
    mx::clear_cache();
    base::logging::info("[minimax-h3] audio decoded: {} samples/ch at 32000 Hz ({} ms)", wave->shape(1),
                        millisBetween(videoDone, Clock::now()));
    out.audio = std::move(*wave);
    return out;
}

}  // namespace

base::Result<void> checkWindow(const GenOptions& options, const FrameGeometry& geometry) {
    // The sum is taken in 64 bits, so large step counts cannot wrap round to 0.
    if (options.steps + static_cast<std::uint64_t>(options.refinerSteps) == 0)
        return base::fail("BadSteps", "steps and refiner_steps are both 0");
    const std::uint64_t need = windowBytes(options, geometry);
    const std::uint64_t have = memory_plan::currentMemoryCeiling(mx::get_active_memory());
    // A ceiling of 0 disables the comparison, and a need exactly equal to the ceiling passes.
    if (have > 0 && need > have)
        return base::fail("InsufficientMemory",
                          fmt::format("the window needs {} bytes; {} bytes are available", need, have));
    return {};
}

// Runs check, preparation, setup, sampling and decoding in that order; the first failure returns
// its error and skips the rest.
base::Result<GenResult> generateOne(const gen::H3PackPaths& paths, const GenOptions& options,
                                    gen::ProgressHooks& hooks) {
    const FrameGeometry frames = frameGeometry(options.numFrames);
    base::logging::info("[minimax-h3] {}x{} {} frames ({} latent, {} audio), {} steps", options.width,
                        options.height, frames.frames, frames.latentFrames, frames.audioFrames, options.steps);
    if (auto ok = checkWindow(options, frames); !ok) return std::unexpected(ok.error());
    // Declared before the prepared rows and the model, so it is destroyed after them. It stays
    // empty when the mf_dq_gemm switch is on.
    std::optional<riro_zadu::DqGemmOverride> dequantize;
    if (!base::switches().mf_dq_gemm) dequantize.emplace(riro_zadu::DqGemmSetting{.enabled = true, .floor = 2048});

    // Has to live until the decoding, which reads its frame counts and grid; its layout also
    // borrows the text flags stored beside it.
    auto prepared = prepare(paths, options, frames, hooks);
    if (!prepared) return std::unexpected(prepared.error());
    Latents x;
    {
        auto setup = setUp(paths, options, *prepared);
        if (!setup) return std::unexpected(setup.error());
        // The transformer seam is built over a reference to the setup, which must therefore
        // outlive this call.
        auto sampled = sample(setup->loop, std::move(setup->noise), transformerOf(*setup), hooks);
        if (!sampled) return std::unexpected(sampled.error());
        x = std::move(*sampled);
        const Clock::time_point refined = setup->refined;
        // The model is dropped by hand ahead of clear_cache, because buffers it still held would
        // not be in the cache to clear. The sampled latents have already been moved out to x.
        setup->model = Model{};
        mx::clear_cache();
        base::logging::info("[minimax-h3] sampling done in {} ms, DiT released", millisBetween(refined, Clock::now()));
    }
    const std::uint32_t total = options.steps + options.refinerSteps;
    auto decoded = decode(paths, x, *prepared, total, options.steps, hooks);
    if (!decoded) return std::unexpected(decoded.error());
    GenResult result;
    // The sizes are read from axes 2, 3 and 4 before the array is moved into the result.
    result.frames = static_cast<std::uint32_t>(decoded->video.shape(2));
    result.height = static_cast<std::uint32_t>(decoded->video.shape(3));
    result.width = static_cast<std::uint32_t>(decoded->video.shape(4));
    result.video = std::move(decoded->video);
    result.audio = std::move(decoded->audio);
    // The audio latent is returned even when no sound was decoded, as [1, C, 2, A] rebuilt from
    // the rows.
    auto latent = mx::capture([&] { return audioRowsToLatent(x.audio, frames.audioFrames); });
    if (!latent) return std::unexpected(latent.error());
    result.audioLatent = std::move(*latent);
    return result;
}

}  // namespace minimax_h3
