#include "audio/kokoro_synthesis.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "audio/kokoro_encoder.h"
#include "audio/kokoro_generator.h"
#include "audio/kokoro_prosody.h"
#include "base/logger.h"
#include "base/range_refusal.h"
#include "base/text.h"
#include "mx/ops.h"

namespace kokoro {
namespace {

std::size_t sequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC0 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF7) return 4;
    return 1;
}

std::string nameOf(std::initializer_list<std::string_view> parts) { return value(composeName(kNameBuffer, parts)); }

// The duration logits on the host, one row of max_dur values per token.
std::vector<float> hostLogits(const mx::array& logits) {
    mx::array c = mx::contiguous(mx::astype(logits, mx::float32));
    c.eval();
    const float* p = c.data<float>();
    return std::vector<float>(p, p + c.size());
}

// Each token's index repeated over its frames.
mx::array alignment(const std::vector<std::uint32_t>& durations, std::uint64_t frames) {
    std::vector<std::int32_t> index;
    index.reserve(frames);
    for (std::size_t t = 0; t < durations.size(); ++t) index.insert(index.end(), durations[t], static_cast<std::int32_t>(t));
    return mx::array(index.data(), {static_cast<int>(index.size())});
}

// The text encoder's features [1, T, 2H] of the ids.
mx::array textEncoder(const Model& model, const mx::array& ids) {
    const weight_map::WeightMap& w = model.weights;
    mx::array x = mx::take(value(need(w, "text_encoder.embedding.weight")), ids, 0);
    const int padding = static_cast<int>(model.config.text_encoder_kernel_size - 1) / 2;
    for (std::uint32_t i = 0; i < model.config.n_layer; ++i) {
        const std::string prefix = nameOf({"text_encoder.cnn.", std::to_string(i)});
        x = value(convNamed(w, nameOf({prefix, ".0"}), x, 1, padding, 1, true));
        const mx::array gamma = value(need(w, nameOf({prefix, ".1.gamma"})));
        const mx::array beta = value(need(w, nameOf({prefix, ".1.beta"})));
        x = value(leakyRelu(value(layerNorm(x, &gamma, &beta, 1e-5f)), 0.2f));
    }
    return value(value(BiLstm::load(w, kNameBuffer, "text_encoder.lstm")).forward(x));
}

// The decoder's output from the aligned text features and the curves.
mx::array decoder(const weight_map::WeightMap& w, const mx::array& asr, const Curves& curves, const mx::array& style) {
    const mx::array f0 = value(curveConv(w, "decoder.F0_conv", curves.f0));
    const mx::array energy = value(curveConv(w, "decoder.N_conv", curves.energy));
    mx::array x = value(adainResBlk1d(w, "decoder.encode", mx::concatenate({asr, f0, energy}, 2), style));
    const mx::array asrRes = value(convNamed(w, "decoder.asr_res.0", asr, 1, 0, 1, true));
    for (int u = 0;; ++u) {
        const std::string prefix = nameOf({"decoder.decode.", std::to_string(u)});
        if (!has(w, nameOf({prefix, ".conv1.weight"}))) break;
        const bool up = has(w, nameOf({prefix, ".pool.weight"}));
        x = value(adainResBlk1d(w, prefix, mx::concatenate({x, asrRes, f0, energy}, 2), style));
        if (up) break;
    }
    return x;
}

}  // namespace

std::vector<std::int32_t> tokenIds(const Vocab& vocab, std::string_view phonemes) {
    std::vector<std::int32_t> ids = {0};
    for (std::size_t at = 0; at < phonemes.size();) {
        const std::size_t length =
            std::min(sequenceLength(static_cast<unsigned char>(phonemes[at])), phonemes.size() - at);
        if (const std::uint16_t* id = vocab.find(phonemes.substr(at, length))) ids.push_back(*id);
        at += length;
    }
    ids.push_back(0);
    return ids;
}

std::vector<std::string_view> voiceNames(std::string_view list) {
    std::vector<std::string_view> names;
    for (std::size_t start = 0; start <= list.size();) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        const std::string_view name = base::trim(list.substr(start, comma - start), base::kSpaceTab);
        start = comma + 1;
        if (!name.empty()) names.push_back(name);
    }
    return names;
}

base::Result<mx::array> voiceStyle(const weight_map::WeightMap& voices, std::string_view list, int tokens) {
    return guarded([&] {
        const std::vector<std::string_view> names = voiceNames(list);
        if (names.empty()) throw Failure{base::Error{"UnknownKokoroVoice", "no voice named"}};
        mx::array sum;
        for (std::size_t i = 0; i < names.size(); ++i) {
            const mx::array* voice = voices.find(names[i]);
            if (voice == nullptr) {
                base::logging::err("[kokoro] unknown voice: {}", names[i]);
                throw Failure{base::Error{"UnknownKokoroVoice", std::string(names[i])}};
            }
            const int row = std::min(voice->shape(0) - 1, tokens - 3);
            const mx::array style = mx::reshape(value(sliceAxis(*voice, 0, row, row + 1)), {1, -1});
            sum = i == 0 ? style : mx::add(sum, style);
        }
        return names.size() > 1 ? mx::multiply(sum, 1.0f / static_cast<float>(names.size())) : sum;
    });
}

std::vector<std::uint32_t> frameDurations(std::span<const float> logits, int tokens, int bins, float speed) {
    std::vector<std::uint32_t> durations;
    for (std::size_t t = 0; t < static_cast<std::size_t>(tokens); ++t) {
        float sum = 0.0f;
        for (int b = 0; b < bins; ++b) sum += 1.0f / (1.0f + std::exp(-logits[t * static_cast<std::size_t>(bins) + b]));
        const float frames = std::nearbyint(sum / speed);
        durations.push_back(std::isnan(frames) ? 0u
                                               : static_cast<std::uint32_t>(std::clamp(
                                                     frames, 1.0f, static_cast<float>(kMaxTokenFrames))));
    }
    return durations;
}

base::Result<std::vector<std::int32_t>> speakableTokens(const Model& model, std::string_view phonemes) {
    std::vector<std::int32_t> ids = tokenIds(model.vocab, phonemes);
    if (ids.size() < 3) return base::fail("EmptyKokoroInput", "'input' holds no sound this voice can speak");
    const std::uint32_t context = model.config.plbert_max_position_embeddings;
    if (ids.size() > context) {
        base::logging::err("[kokoro] {} tokens exceeds the {}-token context", ids.size(), context);
        return base::fail("KokoroInputTooLong", base::rangeRefusal("input", 1, context < 2 ? 0 : context - 2,
                                                                   std::to_string(ids.size() - 2), "phonemes"));
    }
    return ids;
}

base::Result<std::vector<float>> synthesizeTraced(const Model& model, std::string_view phonemes,
                                                  std::string_view voice, std::uint64_t seed, float speed) {
    return guarded([&] {
        const Config& config = model.config;
        const weight_map::WeightMap& w = model.weights;
        const std::vector<std::int32_t> idList = value(speakableTokens(model, phonemes));
        const int tokens = static_cast<int>(idList.size());
        const mx::array ids(idList.data(), {1, tokens});
        const mx::array ref = value(voiceStyle(model.voices, voice, tokens));
        // A voice row is the decoder's style, then the prosody predictor's (the load checks its width).
        const int styleDim = static_cast<int>(config.style_dim);
        const mx::array prosodyStyle = value(sliceAxis(ref, 1, styleDim, 2 * styleDim));
        const mx::array decoderStyle = value(sliceAxis(ref, 1, 0, styleDim));

        const mx::array bert = value(albertForward(w, config, ids));
        const mx::array projectionWeight = value(need(w, "bert_encoder.weight"));
        const mx::array projectionBias = value(need(w, "bert_encoder.bias"));
        const mx::array dEn = value(linear(bert, projectionWeight, &projectionBias));
        const mx::array e = value(durationEncoder(w, config, dEn, prosodyStyle));
        const std::vector<float> logits = hostLogits(value(durationLogits(w, e)));

        const std::vector<std::uint32_t> durations =
            frameDurations(logits, tokens, static_cast<int>(config.max_dur), speed);
        std::uint64_t frames = 0;
        for (std::uint32_t d : durations) frames += d;
        if (frames == 0) throw Failure{base::Error{"EmptyKokoroInput", "'input' gives no frame of speech"}};
        if (frames > kMaxFrames)
            throw Failure{base::Error{"KokoroInputTooLong",
                                      base::rangeRefusal("input", 1, kMaxFrames, std::to_string(frames),
                                                         "frames of speech at this 'speed'")}};
        const mx::array align = alignment(durations, frames);

        const Curves curves = value(prosodyCurves(w, mx::take(e, align, 1), prosodyStyle));
        const mx::array asr = mx::take(textEncoder(model, ids), align, 1);
        const mx::array x = decoder(w, asr, curves, decoderStyle);
        return value(generatorForward(w, config, x, decoderStyle, curves.f0, seed));
    });
}

}  // namespace kokoro
