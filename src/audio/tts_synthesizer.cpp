/*
 * Joins the model, the codec decoder and the speaker cache behind one voice interface. load fills
 * in model and codec, which the other methods dereference unchecked. Speech then takes two calls:
 * generateCodes shapes the flat codes into frames, and decodeCodes turns those into samples.
 */
#include "audio/tts_synthesizer.h"

#include "audio/tts_codes.h"
#include "mx/ops.h"

namespace tts {

base::Result<std::unique_ptr<Synthesizer>> Synthesizer::load(const std::string& folder) {
    auto model = loadModel(folder);
    if (!model) return std::unexpected(model.error());
    auto codec = loadCodecDecoder(folder);
    if (!codec) return std::unexpected(codec.error());
    auto voice = std::make_unique<Synthesizer>();
    voice->model = std::move(*model);
    voice->codec = std::move(*codec);
    return voice;
}

gen::TtsMarkers Synthesizer::markers() const {
    const TtsConfig& c = model->config;
    return gen::TtsMarkers{c.im_start_token_id, c.im_end_token_id, c.assistant_token_id, c.newline_token_id};
}

base::Result<bool> Synthesizer::warmSpeaker(std::span<const float> recording) {
    // The tts:: qualifier is needed, since the bare name would find this member.
    auto cached = tts::warmSpeaker(*model, cache, recording);
    if (!cached) return std::unexpected(cached.error());
    // The answer is inverted: the cache reports true for a voice it already held, and this method
    // returns false for it.
    return !*cached;
}

base::Result<mx::array> Synthesizer::resolveSpeakerEmbedding(std::span<const float> recording) {
    if (!model->speaker) return base::fail("NoSpeakerEncoder");
    return tts::resolveSpeakerEmbedding(*model->speaker, cache, recording);
}

base::Result<mx::array> Synthesizer::embedSpeaker(std::span<const float> recording) {
    if (!model->speaker) return base::fail("NoSpeakerEncoder");
    return tts::embedSpeaker(*model->speaker, recording);
}

base::Result<gen::TtsCodes> Synthesizer::generateCodes(std::span<const std::uint32_t> prompt,
                                                       gen::ProgressHooks& hooks, const mx::array* speaker) {
    auto frames = tts::generateCodes(*model, prompt, speaker, &hooks);
    if (!frames) return std::unexpected(frames.error());
    // The codes arrive flat, 16 to a frame: 48 codes become an array of shape [3, 16].
    const int n = static_cast<int>(frames->size() / kCodeGroups);
    if (n == 0) return gen::TtsCodes{mx::zeros({0, static_cast<int>(kCodeGroups)}, mx::int32), 0};
    return gen::TtsCodes{mx::array(*frames, {n, static_cast<int>(kCodeGroups)}), static_cast<std::uint32_t>(n)};
}

base::Result<std::vector<float>> Synthesizer::decodeCodes(const gen::TtsCodes& codes) {
    auto host = mx::capture([&] {
        // The decoder reads through a raw pointer that knows no strides, so the codes must be
        // packed, int32 and evaluated first. host owns that buffer and has to outlive the decode
        // call.
        mx::array c = mx::contiguous(mx::astype(codes.codes, mx::int32));
        c.eval();
        return c;
    });
    if (!host) return std::unexpected(host.error());
    const std::int32_t* p = host->data<std::int32_t>();
    return decode(*codec, std::span(p, host->size()), codes.frames);
}

}  // namespace tts
