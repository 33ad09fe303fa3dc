/*
 * Makes a stereo track from a music request. generateStereo runs the stages in order: build and
 * tokenize two prompts, encode them to a condition, derive cross-attention keys and values, sample
 * a latent in eight steps, decode it in overlapping chunks and set the peak level. The heavy array
 * work is evaluated inside guarded, so that its failures come back as a base::Result. Low-memory
 * mode frees the text encoder after encoding and decodes in smaller chunks. Cancellation is polled
 * between units of work.
 */
#include "audio/acestep_generate.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <optional>
#include <stdexcept>

#include "audio/acestep_dit.h"
#include "audio/acestep_encoders.h"
#include "audio/acestep_vae.h"
#include "base/error_names.h"
#include "base/logger.h"
#include "base/text.h"
#include "models/model.h"
#include "mx/memory.h"
#include "mx/ops.h"
#include "mx/random.h"
#include "transformer/step_failure.h"

namespace acestep {
namespace {

using transformer::guarded;

constexpr std::string_view kEndOfText = "<|endoftext|>";
// Latent frames decoded on either side of a chunk and then discarded, so that the decoder sees
// real neighbours at a seam.
constexpr int kChunkContext = 64;
constexpr int kChunk = 512, kLowMemChunk = 128;

std::string orNotAvailable(std::string_view text) {
    const std::string_view kept = base::trim(text, base::kSpaceTab);
    return kept.empty() ? "N/A" : std::string(kept);
}

std::string metadataBlock(const gen::MusicRequest& r) {
    std::string out = r.bpm ? "- bpm: " + std::to_string(*r.bpm) + "\n" : "- bpm: N/A\n";
    out += "- timesignature: " + orNotAvailable(r.timeSignature) + "\n";
    out += "- keyscale: " + orNotAvailable(r.keyScale) + "\n";
    // States the clamped length, the one generateStereo produces: a request for 5 seconds reads 10
    // seconds.
    out += "- duration: " + std::to_string(clampedDuration(r.durationSeconds)) + " seconds\n";
    return out;
}

// Wraps optional hooks: with a null pointer, reports vanish and checkCancelled succeeds. The hooks
// are borrowed and must outlive the object.
class Progress {
public:
    explicit Progress(gen::ProgressHooks* hooks) : hooks_(hooks) {}
    void report(std::string_view stage, std::uint32_t step, std::uint32_t total) const {
        if (hooks_) hooks_->progress(stage, step, total);
    }
    base::Result<void> checkCancelled() const {
        if (hooks_ && hooks_->cancelled()) return base::fail(base::errors::kCancelled, "the client went away");
        return {};
    }

private:
    gen::ProgressHooks* hooks_;
};

// The condition sequence: the caption's hidden states and the lyric
// embeddings from the text encoder (loaded here when it is not resident),
// then the condition encoders.
base::Result<mx::array> encodePrompt(gen::AceStepEngine& engine, const Config& config,
                                     std::span<const std::uint32_t> caption, std::span<const std::uint32_t> lyric,
                                     const Progress& progress) {
    if (!engine.textEncoder) {
        base::logging::info("[acestep] low-mem: loading text encoder for this request");
        auto loaded = model::loadWeightsOpt(engine.textEncoderFolder, false);
        if (!loaded) return std::unexpected(loaded.error());
        engine.textEncoder = std::move(*loaded);
    }
    auto text = guarded([&] {
        mx::array hidden = qwenForward(*engine.textEncoder, config, caption);
        mx::array embeddings = qwenEmbedLookup(*engine.textEncoder, lyric);
        // Forced inside the guard, because a lazy array would otherwise run, and throw, in some
        // later caller. It also detaches the results from the encoder's weights, which
        // releaseTextEncoder may drop next.
        mx::eval({hidden, embeddings});
        return std::pair{hidden, embeddings};
    });
    if (!text) return std::unexpected(text.error());
    if (auto cancelled = progress.checkCancelled(); !cancelled) return std::unexpected(cancelled.error());
    return guarded([&] {
        mx::array condition = encodeCondition(engine.model, config, text->first, text->second);
        condition.eval();
        return condition;
    });
}

// After encodePrompt, however it ended: in low-memory mode the text encoder
// is released again.
void releaseTextEncoder(gen::AceStepEngine& engine) {
    if (!engine.lowMemory || !engine.textEncoder) return;
    // The reset precedes clear_cache, since freed buffers first go to the allocator's cache and
    // can only then be handed back.
    engine.textEncoder.reset();
    mx::clear_cache();
    base::logging::info("[acestep] low-mem: text encoder freed after encode");
}

base::Result<mx::array> sample(const gen::AceStepEngine& engine, const Config& config, const gen::MusicRequest& request,
                               int frames, const CrossKv& cross, const Progress& progress) {
    auto start = guarded([&] {
        const mx::array source = mx::astype(silenceSlice(engine.model, frames), mx::float32);
        const int channels = static_cast<int>(config.latentChannels);
        // Silence as the source plus a mask of ones doubles the channels: with 64 latent channels
        // the context has 128.
        const mx::array context = mx::concatenate({source, mx::ones({1, frames, channels}, mx::float32)}, 2);
        // An explicit key leaves the global random state alone; the same seed, duration and config
        // start from the same noise.
        mx::array noise = mx::random::normal({1, frames, channels}, mx::float32, 0.0f, 1.0f, mx::random::key(request.seed));
        mx::eval({context, noise});
        return std::pair{context, noise};
    });
    if (!start) return std::unexpected(start.error());
    const auto& [context, noise] = *start;
    mx::array x = noise;
    const std::array<float, 8> times = samplerTimesteps();
    for (std::size_t i = 0; i < times.size(); ++i) {
        // Checked before each step, so a cancellation waits for at most the step already running.
        if (auto cancelled = progress.checkCancelled(); !cancelled) return std::unexpected(cancelled.error());
        progress.report("diffuse", static_cast<std::uint32_t>(i), 8);
        // The schedule itself ends above zero; the last step goes from 0.3 to 0.
        const float next = i + 1 < times.size() ? times[i + 1] : 0.0f;
        auto stepped = guarded([&] {
            mx::array v = ditForward(engine.model, config, times[i], x, context, cross);
            mx::array out = samplerStep(x, v, times[i], next);
            out.eval();
            return out;
        });
        if (!stepped) return std::unexpected(stepped.error());
        x = std::move(*stepped);
    }
    progress.report("diffuse", 8, 8);
    if (engine.lowMemory) mx::clear_cache();
    return x;
}

base::Result<std::vector<float>> decode(const gen::AceStepEngine& engine, const Config& config, const mx::array& latent,
                                        const Progress& progress) {
    const int frames = latent.shape(1), channels = latent.shape(2);
    const std::size_t perFrame = config.samplesPerFrame;
    const mx::array z = mx::astype(latent, mx::bfloat16);
    const std::vector<DecodeChunk> chunks = decodeChunks(frames, engine.lowMemory ? kLowMemChunk : kChunk);
    const auto total = static_cast<std::uint32_t>(chunks.size());
    std::vector<float> out;
    try {
        // Two interleaved floats per sample, allocated up front for the whole track, so that a
        // failed allocation is reported before any decoding.
        out.resize(static_cast<std::size_t>(frames) * perFrame * 2);
    } catch (const std::bad_alloc&) {
        return base::fail(base::errors::kOutOfMemory, "the audio buffer");
    }
    return guarded([&] {
        std::size_t written = 0;
        for (std::uint32_t c = 0; c < total; ++c) {
            // Inside guarded the cancellation has to travel as a StepFailure to come out as an
            // error result.
            if (auto cancelled = progress.checkCancelled(); !cancelled)
                throw transformer::StepFailure{cancelled.error()};
            progress.report("decode", c, total);
            const DecodeChunk& k = chunks[c];
            const mx::array window = mx::slice(z, {0, k.decodeStart, 0}, {1, k.decodeEnd, channels});
            // data<float>() reads raw memory, so the output must be float32, row-contiguous and
            // evaluated before the copy.
            mx::array audio = mx::contiguous(mx::astype(vaeDecode(engine.vae, window), mx::float32));
            audio.eval();
            // Skips the left context. A second chunk of 512 has decodeStart 448 and keepStart 512,
            // so the audio of 64 frames is passed over; the first chunk skips nothing.
            const std::size_t from = static_cast<std::size_t>(k.keepStart - k.decodeStart) * perFrame * 2;
            const std::size_t count = static_cast<std::size_t>(k.keepEnd - k.keepStart) * perFrame * 2;
            if (audio.size() < from + count) throw std::invalid_argument("the audio decoder's output is too short");
            std::copy_n(audio.data<float>() + from, count, out.begin() + static_cast<std::ptrdiff_t>(written));
            // Chunks come in order and their kept ranges touch, so this offset ends at exactly
            // out.size().
            written += count;
            if (engine.lowMemory) mx::clear_cache();
        }
        progress.report("decode", total, total);
        // out is captured by reference, so without the explicit move the whole track would be
        // copied.
        return std::move(out);
    });
}

}  // namespace

// 0 becomes 10 and 900 becomes 600. The prompt text and the frame count both use this, which keeps
// them in agreement.
std::uint32_t clampedDuration(std::uint32_t seconds) { return std::clamp<std::uint32_t>(seconds, 10, 600); }

std::string captionText(const gen::MusicRequest& request) {
    return "# Instruction\nFill the audio semantic mask based on the given conditions:\n\n# Caption\n" +
           request.prompt + "\n\n# Metas\n" + metadataBlock(request) + std::string(kEndOfText) + "\n";
}

std::string lyricText(const gen::MusicRequest& request) {
    const std::string language = request.vocalLanguage.empty() ? "en" : request.vocalLanguage;
    // Trimming only decides whether the lyrics are blank; otherwise they go in with their
    // whitespace intact.
    const std::string body = base::trim(request.lyrics, base::kSpaceTabCrLf).empty() ? "[Instrumental]" : request.lyrics;
    return "# Languages\n" + language + "\n\n# Lyric\n" + body + std::string(kEndOfText);
}

std::vector<std::uint32_t> tokenize(const tokenizer::Tokenizer& tokenizer, std::string_view text,
                                    std::size_t maxTokens) {
    std::vector<std::uint32_t> ids = tokenizer.encode(text);
    const auto endOfText = tokenizer.added.find(kEndOfText);
    if (endOfText == tokenizer.added.end()) {
        ids.resize(std::min(ids.size(), maxTokens));
        return ids;
    }
    // One slot is kept for the end token, so truncation cannot lose it: 300 ids with a limit of
    // 256 become 255 plus the marker. maxTokens must be at least 1, as the unsigned subtraction
    // would wrap at 0.
    ids.resize(std::min(ids.size(), maxTokens - 1));
    ids.push_back(endOfText->second);
    return ids;
}

std::array<float, 8> samplerTimesteps() {
    std::array<float, 8> times{};
    for (int i = 0; i < 8; ++i) {
        const float t = static_cast<float>(8 - i) / 8.0f;
        // Bends an even grid towards 1, placing more steps at high noise: 0.5 becomes 1.5 / 2 =
        // 0.75 and 0.125 becomes 0.375 / 1.25 = 0.3, while 1 stays 1.
        times[i] = 3.0f * t / (1.0f + 2.0f * t);
    }
    return times;
}

// An Euler step followed by a correction in Haar bands. x0 is the clean latent that v implies from
// here, and the bands of the new latent are pushed slightly away from those of x0.
mx::array samplerStep(const mx::array& x, const mx::array& v, float t, float next) {
    const float dt = t - next;
    const mx::array xNext = mx::subtract(x, mx::multiply(v, dt));
    const mx::array x0 = mx::subtract(x, mx::multiply(v, t));
    auto [lowNext, highNext] = haarDwt(xNext);
    const auto [lowClean, highClean] = haarDwt(x0);
    // The low band's push fades as t falls while the high band's grows: 0.05 and 0 at t = 1, 0.015
    // and 0.014 at t = 0.3. In the last step next is 0, so xNext equals x0 and both corrections
    // vanish.
    const float a = 0.05f * t, b = 0.02f * (1.0f - t);
    if (a != 0.0f) lowNext = mx::add(lowNext, mx::multiply(mx::subtract(lowNext, lowClean), a));
    if (b != 0.0f) highNext = mx::add(highNext, mx::multiply(mx::subtract(highNext, highClean), b));
    return haarIdwt(lowNext, highNext, x.shape(1));
}

std::vector<DecodeChunk> decodeChunks(int frames, int chunk) {
    std::vector<DecodeChunk> chunks;
    for (int start = 0; start < frames; start += chunk) {
        const int end = std::min(start + chunk, frames);
        // Context is clipped at the track's ends. 1000 frames in chunks of 512 decode 0 to 576 and
        // keep 0 to 512, then decode 448 to 1000 and keep 512 to 1000. No frames give no chunks.
        chunks.push_back({std::max(0, start - kChunkContext), std::min(end + kChunkContext, frames), start, end});
    }
    return chunks;
}

void normalizePeak(std::span<float> samples) {
    float peak = 0.0f;
    for (float s : samples)
        if (!std::isnan(s)) peak = std::max(peak, std::fabs(s));
    // Silence has no peak to scale by and would divide by zero, so it is left as it is.
    if (!(peak > 0.0f)) return;
    // The target peak is 10^-0.05, about 0.891 or −1 dB relative to full scale. A peak of 0.5
    // gives a gain of about 1.78, so quiet tracks are raised too.
    const float gain = std::pow(10.0f, -0.05f) / peak;
    for (float& s : samples) s *= gain;
}

base::Result<std::vector<float>> generateStereo(gen::AceStepEngine& engine, const Config& config,
                                                const gen::MusicRequest& request, gen::ProgressHooks* hooks) {
    const Progress progress(hooks);
    const std::uint32_t duration = clampedDuration(request.durationSeconds);
    // The quotient is latent frames per second: 48000 / 1920 would give 25, and 30 seconds then
    // make 750 frames.
    const int frames = static_cast<int>(duration * (config.sampleRate / config.samplesPerFrame));
    base::logging::info("[acestep] text2music: {}s ({} frames), seed={}", duration, frames, request.seed);
    progress.report("encode", 0, 1);
    if (!engine.tokenizer) return base::fail("MlxError", "the pack has no tokenizer");
    const std::vector<std::uint32_t> caption = tokenize(*engine.tokenizer, captionText(request), kCaptionTokens);
    const std::vector<std::uint32_t> lyric = tokenize(*engine.tokenizer, lyricText(request), kLyricTokens);

    auto condition = encodePrompt(engine, config, caption, lyric, progress);
    // Runs before the result is examined, so that a failed or cancelled encode also frees the
    // encoder.
    releaseTextEncoder(engine);
    if (!condition) return std::unexpected(condition.error());
    auto cross = guarded([&] { return crossKeysValues(engine.model, config, *condition); });
    if (!cross) return std::unexpected(cross.error());
    if (auto cancelled = progress.checkCancelled(); !cancelled) return std::unexpected(cancelled.error());
    progress.report("encode", 1, 1);

    auto latent = sample(engine, config, request, frames, *cross, progress);
    if (!latent) return std::unexpected(latent.error());
    auto audio = decode(engine, config, *latent, progress);
    if (!audio) return std::unexpected(audio.error());
    // One gain for the whole track, applied after the chunks are joined; scaling them separately
    // would make the level jump at the seams.
    normalizePeak(*audio);
    return audio;
}

}  // namespace acestep
