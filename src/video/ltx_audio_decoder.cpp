// The LTX audio decoder: the audio latent through the causal 2-D decoder to
// a stereo mel spectrogram, and through the vocoder to 16 kHz samples.
#include <cstdio>

#include <fmt/format.h>

#include "base/switches.h"
#include "mx/ops.h"
#include "transformer/step_failure.h"
#include "video/ltx_audio.h"

namespace ltx_audio {
namespace {

using transformer::orFail;

// The evaluation happens whether or not tracing is on, so the lazy graph does not build up from
// stage to stage.
mx::array traced(const char* label, mx::array x) {
    mx::eval(x);
    dbg(label, x);
    return x;
}

mx::array upLevel(const weight_map::WeightMap& weights, int level, mx::array x) {
    const std::string prefix = fmt::format("audio_vae.decoder.up.{}.", level);
    const int blocks = weight_map::numberedCount(weights, prefix + "block.");
    for (int j = 0; j < blocks; ++j) x = orFail(resnetBlock2d(weights, prefix + "block." + std::to_string(j), x));
    x = traced("after up blocks (level)", x);
    // Level 0 keeps its size. Each other level doubles time and frequency, and dropping the first
    // row after the causal convolution turns T rows into 2T − 1; two such levels give 4T − 3.
    if (level != 0) {
        x = mx::contiguous(mx::repeat(mx::repeat(x, 2, 1), 2, 2));
        x = orFail(causalConv2d(weights, prefix + "upsample.conv.conv", x));
        x = mx::contiguous(orFail(sliceAxis(x, 1, 1, x.shape(1))));
    }
    return traced("after up level done", x);
}

// The spectrogram [1, 2, 4T − 3, 64] of the latent [1, T, 128].
mx::array spectrogramOf(const weight_map::WeightMap& weights, const mx::array& latent) {
    const int t = latent.shape(1);
    mx::array x = [&] {
        const auto [mean, std] = orFail(audioLatentStats(weights));
        // Undoes the encoder's normalisation, so it must come before the latent is split into
        // channels.
        return mx::add(mx::multiply(latent, mx::reshape(std, {1, 1, -1})), mx::reshape(mean, {1, 1, -1}));
    }();
    x = traced("after denorm", x);
    const std::string convIn = "audio_vae.decoder.conv_in.conv.weight";
    // The kernel is needed before its convolution runs, because its input width tells how many
    // channels the latent was flattened from.
    const mx::array* w = weights.find(convIn);
    if (w == nullptr) throw transformer::StepFailure{{"MissingAudioWeight", convIn}};
    const int channels = w->shape(3);
    // The encoder stores each frame channel by channel, so channels come first in the reshape and
    // are then moved last. With 8 channels, 128 values become [8, 16] and then 16 rows of 8.
    x = mx::contiguous(mx::transpose(mx::reshape(x, {1, t, channels, -1}), {0, 1, 3, 2}));
    x = traced("after unpatchify", x);
    x = traced("after conv_in", orFail(causalConv2d(weights, "audio_vae.decoder.conv_in.conv", x)));
    x = traced("after mid.block_1", orFail(resnetBlock2d(weights, "audio_vae.decoder.mid.block_1", x)));
    x = traced("after mid.block_2", orFail(resnetBlock2d(weights, "audio_vae.decoder.mid.block_2", x)));
    // Levels run from the highest number down, so level 0, which does not up-sample, comes last.
    for (int level = weight_map::numberedCount(weights, "audio_vae.decoder.up.") - 1; level >= 0; --level)
        x = upLevel(weights, level, x);
    x = orFail(causalConv2d(weights, "audio_vae.decoder.conv_out.conv", orFail(siluA(orFail(pixelNorm(x))))));
    x = mx::contiguous(mx::transpose(x, {0, 3, 1, 2}));
    mx::eval(x);
    return x;
}

DecodedAudio decode(const weight_map::WeightMap& weights, const mx::array& latent) {
    // The samples are read below through a raw float pointer, so the wave must first be float32,
    // contiguous and evaluated. Its last axis is the channel, so memory order is already left,
    // right, left, right.
    mx::array wave = mx::astype(orFail(vocode(weights, spectrogramOf(weights, latent))), mx::float32);
    wave = mx::contiguous(wave);
    mx::eval(wave);
    // This must precede the copy, which takes two values a frame. A latent of 25 frames gives 97
    // mel frames and, at 160 samples each, 15,520 stereo frames.
    if (wave.ndim() != 3 || wave.shape(2) != 2) {
        throw transformer::StepFailure{
            {"AudioDecodeFailed", fmt::format("the vocoder gives {} channels, not 2", wave.shape(-1))}};
    }
    DecodedAudio out;
    out.frames = static_cast<std::uint32_t>(wave.shape(1));
    out.samples.assign(wave.data<float>(), wave.data<float>() + 2 * static_cast<std::size_t>(out.frames));
    return out;
}

}  // namespace

void dbg(std::string_view label, const mx::array& x) {
    // Testing the switch first spares the formatting when tracing is off.
    if (!base::switches().ltx_audio_trace) return;
    std::string line = fmt::format("[ltx-audio-trace] {}: ndim={} shape=", label, x.ndim());
    for (int d : x.shape()) line += fmt::format("{},", d);
    line += '\n';
    std::fputs(line.c_str(), stderr);
}

base::Result<mx::array> decodeSpectrogram(const weight_map::WeightMap& weights, const mx::array& latent) {
    return transformer::guarded([&] { return spectrogramOf(weights, latent); });
}

base::Result<DecodedAudio> decodeAudio(const weight_map::WeightMap& weights, const mx::array& latent) {
    return transformer::guarded([&] { return decode(weights, latent); });
}

base::Result<void> checkAudio(const weight_map::WeightMap& weights) {
    // This is the shortest input the spectrogram accepts: ⌊1026/320⌋ + 1 = 4 mel frames, which the
    // encoder reduces to one latent frame, within the budget of 1.
    const std::vector<float> silence(kShortestInput, 0.0f);
    auto latent = encodeAudioCond(weights, silence.data(), silence.size(), 1);
    if (!latent) return std::unexpected(latent.error());
    auto sound = decodeAudio(weights, *latent);
    if (!sound) return std::unexpected(sound.error());
    return {};
}

}  // namespace ltx_audio
