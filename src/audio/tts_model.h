#pragma once
// The Qwen3-TTS model as one loaded record: the configuration, the talker
// (the language model that emits code 0 of every audio frame), the code
// predictor (the small language model that fills codes 1 to 15 of a frame),
// the compiled predictor chain's slot and, when the folder carries one, the
// ECAPA-TDNN speaker encoder. Every array is a reference to the tensor the
// folder's weights held, in the type it was stored in; dense linear weights
// are kept transposed to [in, out].
//
//   auto model = tts::loadModel(folder);
//   auto codes = tts::generateCodes(**model, promptIds, nullptr, &hooks);
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "models/weight_map.h"
#include "mx/array.h"
#include "mx/transforms.h"

namespace tts {

// Codes in a frame: the chain, the frame record and the key count are fixed to it.
inline constexpr std::uint32_t kCodeGroups = 16;

struct TtsConfig {
    std::uint32_t tts_bos_token_id = 151672, tts_eos_token_id = 151673, tts_pad_token_id = 151671;
    std::uint32_t im_start_token_id = 151644, im_end_token_id = 151645, assistant_token_id = 77091;
    std::uint32_t newline_token_id = 198;
    // "talker_config"
    std::uint32_t hidden_size = 2048, intermediate_size = 6144, num_hidden_layers = 28;
    std::uint32_t num_attention_heads = 16, num_key_value_heads = 8, head_dim = 128;
    float rms_norm_eps = 1e-6f, rope_theta = 1'000'000.0f;
    std::uint32_t vocab_size = 3072, text_vocab_size = 151936;
    std::uint32_t codec_bos_id = 2149, codec_eos_token_id = 2150, codec_pad_id = 2148;
    std::uint32_t codec_nothink_id = 2155, codec_think_bos_id = 2156, codec_think_eos_id = 2157;
    // "talker_config" / "code_predictor_config"
    std::uint32_t cp_hidden_size = 1024, cp_intermediate_size = 3072, cp_num_hidden_layers = 5;
    std::uint32_t cp_num_attention_heads = 16, cp_num_key_value_heads = 8, cp_head_dim = 128;
    float cp_rms_norm_eps = 1e-6f, cp_rope_theta = 10'000.0f;
    std::uint32_t num_code_groups = kCodeGroups;
    // No configuration key.
    std::uint32_t sample_rate = 24000, samples_per_frame = 1920;
    float repetition_penalty = 1.05f, temperature = 0.9f;
    std::uint32_t top_k = 50;
    std::uint64_t seed = 0;
    std::uint32_t max_frames = 2048;  // frames of one utterance at most
};

// The configuration of config.json's text, from the defaults: text that is
// not a JSON object leaves every default. Integer members take JSON integers
// only (their low 32 bits), float members integers or floats.
TtsConfig parseConfig(const std::string& text);

// A dense or affine-quantized linear layer.
struct TtsLinear {
    mx::array weight;                 // dense: [in, out]; quantized: packed uint32 [out, in × bits / 32]
    std::optional<mx::array> scales;  // quantized: [out, in / group]
    std::optional<mx::array> biases;  // quantized offsets, as scales
    std::optional<mx::array> bias;    // [out]
    std::uint32_t bits = 0, groupSize = 0;

    bool quantized() const { return scales.has_value(); }
};

// Bits and group size of a quantized weight from its packed width and the
// scales' width (P = packed × 32 / scales: groups of 64, then 32, then 128).
std::pair<std::uint32_t, std::uint32_t> quantizedLayout(int packedWidth, int scalesWidth);

// One decoder layer of the talker or of the code predictor.
struct QwenLayer {
    mx::array inputNorm, postNorm;
    TtsLinear q, k, v, o;
    mx::array qNorm, kNorm;
    TtsLinear gate, up, down;
};

// The ECAPA-TDNN speaker encoder: its tensors without the "speaker_encoder."
// prefix, the mel filter bank and the analysis window of its front end.
struct SpeakerEncoder {
    weight_map::WeightMap weights;
    mx::array melFilters;  // float32 [128, 513]
    mx::array window;      // float32 [1024]
    std::uint32_t encDim = 0;
    std::uint64_t embedCount = 0;  // embeddings computed
};

// The filter bank and window of the speaker encoder's front end (24 kHz, 1024-point FFT).
std::vector<float> melFilterBank();  // [128 × 513], row j is filter j
std::vector<float> hannWindow();     // [1024], symmetric

// Compiles the predictor chain's closure; nullopt when compilation fails.
using ChainCompiler = std::function<std::optional<mx::Closure>(mx::Closure)>;
std::optional<mx::Closure> compileChain(mx::Closure body);

struct TtsModel {
    TtsConfig config;
    mx::array textEmbedding, codecEmbedding;
    TtsLinear textFc1, textFc2;
    std::vector<QwenLayer> talkerLayers;
    mx::array talkerNorm;
    TtsLinear codecHead;
    std::vector<QwenLayer> predictorLayers;
    mx::array predictorNorm;
    std::vector<mx::array> predictorEmbeddings;  // entry g embeds code group g + 1
    std::vector<TtsLinear> predictorHeads;       // entry g predicts code group g + 1
    std::optional<TtsLinear> widthProjection;    // talker width → predictor width
    std::optional<SpeakerEncoder> speaker;
    mx::array talkerEps, cpEps;  // float32 scalars
    // The compiled predictor chain and the sampling values it was compiled for.
    std::optional<mx::Closure> cpChain;
    float cpChainTemperature = 0.0f;
    std::uint32_t cpChainTopK = 0;
    bool cpChainFailed = false;
    ChainCompiler compiler = compileChain;
};

// Loads config.json (optional; at most 8 MiB), every .safetensors file of the
// folder and the speaker encoder when "speaker_encoder.fc.weight" is there
// (its failure is a warning and leaves it absent). Errors: NoWeightFiles and
// the weight loader's errors, WeightShapeMismatch (a tensor the configuration
// sizes otherwise; the detail names it and both shapes), MissingTtsWeight (after "[tts] MISSING WEIGHT:
// <name>"), UnsupportedCodeGroups ("num_code_groups" is not 16), MlxError.
base::Result<std::unique_ptr<TtsModel>> loadModel(const std::string& folder);

// The loaders' reference to a tensor. Error: MissingTtsWeight, after the line.
base::Result<mx::array> ownWeight(const weight_map::WeightMap& weights, const std::string& name);
// The named tensor, of the shape `expected` (a negative size takes any).
// Errors: MissingTtsWeight, WeightShapeMismatch naming it and both shapes.
base::Result<mx::array> shapedWeight(const weight_map::WeightMap& weights, const std::string& name,
                                     const mx::Shape& expected);
// The linear layer under a prefix (".weight", ".scales", ".biases", ".bias")
// from `in` features to `out`. Error: WeightShapeMismatch naming the tensor
// and both shapes, MissingTtsWeight.
base::Result<TtsLinear> loadLinear(const weight_map::WeightMap& weights, const std::string& prefix, int in, int out);

}  // namespace tts
