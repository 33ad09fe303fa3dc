#pragma once
// A loaded Qwen3-TTS voice as the media service holds it: the model, the
// codec decoder of its speech_tokenizer folder and the speaker-embedding
// cache, behind the audio engine's speech interface.
//
//   auto voice = tts::Synthesizer::load(folder);
//   auto codes = (*voice)->generateCodes(prompt, hooks, nullptr);
//   auto samples = (*voice)->decodeCodes(*codes);
#include <memory>
#include <string>

#include "audio/tts_codec.h"
#include "audio/tts_model.h"
#include "audio/tts_speaker.h"
#include "models/media_engines.h"

namespace tts {

class Synthesizer : public gen::TtsVoice {
public:
    // The model, then the codec decoder. Errors: loadModel's and loadCodecDecoder's.
    static base::Result<std::unique_ptr<Synthesizer>> load(const std::string& folder);

    std::uint32_t sampleRate() const override { return model->config.sample_rate; }
    gen::TtsMarkers markers() const override;
    bool hasSpeakerEncoder() const override { return model->speaker.has_value(); }
    base::Result<bool> warmSpeaker(std::span<const float> recording) override;
    base::Result<mx::array> resolveSpeakerEmbedding(std::span<const float> recording) override;
    base::Result<mx::array> embedSpeaker(std::span<const float> recording) override;
    // Codes as int32 [frames, 16] (an empty array for no frame).
    base::Result<gen::TtsCodes> generateCodes(std::span<const std::uint32_t> prompt, gen::ProgressHooks& hooks,
                                              const mx::array* speaker) override;
    base::Result<std::vector<float>> decodeCodes(const gen::TtsCodes& codes) override;

    std::unique_ptr<TtsModel> model;
    std::unique_ptr<CodecDecoder> codec;
    SpeakerCache cache;
};

}  // namespace tts
