#pragma once
// The Kokoro text-to-speech engine as one loaded record: the configuration,
// the phoneme vocabulary, the weights, the voice pack and the English
// pronunciation dictionary of a model folder. Read-only once loaded.
//
//   auto engine = kokoro::Engine::load(folder);
//   auto samples = kokoro::synthesizeTraced((*engine)->model, "həlˈoʊ", "af_heart", 0, 1.0f);
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "audio/kokoro_g2p.h"
#include "base/error.h"
#include "models/media_engines.h"
#include "models/weight_map.h"

namespace kokoro {

inline constexpr std::uint32_t kSampleRate = 24000;

// The configuration values of config.json; a value that is absent, not a
// non-negative JSON integer or beyond 32 bits keeps its default.
struct Config {
    std::uint32_t n_token = 178;
    std::uint32_t hidden_dim = 512;
    std::uint32_t style_dim = 128;
    std::uint32_t n_layer = 3;    // duration-encoder layers and text-encoder convolutions
    std::uint32_t max_dur = 50;   // duration bins per token
    std::uint32_t max_conv_dim = 512;
    std::uint32_t dim_in = 64;
    std::uint32_t n_mels = 80;
    std::uint32_t text_encoder_kernel_size = 5;
    // "plbert": the ALBERT phoneme encoder.
    std::uint32_t plbert_hidden_size = 768;
    std::uint32_t plbert_num_attention_heads = 12;
    std::uint32_t plbert_intermediate_size = 2048;
    std::uint32_t plbert_num_hidden_layers = 12;
    std::uint32_t plbert_max_position_embeddings = 512;  // the longest token sequence
    // "istftnet": the generator.
    std::uint32_t upsample_rates[2] = {10, 6};
    std::uint32_t upsample_kernel_sizes[2] = {20, 12};
    std::uint32_t upsample_initial_channel = 512;
    std::uint32_t gen_istft_n_fft = 20;
    std::uint32_t gen_istft_hop_size = 5;
    std::uint32_t sample_rate = kSampleRate;
};

// Phoneme symbol (the UTF-8 bytes of one symbol) → token id.
struct Vocab {
    std::unordered_map<std::string, std::uint16_t, weight_map::StringHash, std::equal_to<>> ids;

    const std::uint16_t* find(std::string_view symbol) const;
};

// What synthesis reads: the vocabulary, the weights of model.safetensors,
// the voices of voices.safetensors (one tensor per voice, named as requests
// name it) and the configuration.
struct Model {
    Vocab vocab;
    weight_map::WeightMap weights;
    weight_map::WeightMap voices;
    Config config;
};

// The configuration and the phoneme vocabulary of config.json ("vocab":
// symbol → integer id, kept as its low 16 bits; other entries are skipped).
struct ConfigFile {
    Config config;
    Vocab vocab;
};
// Errors: SyntaxError (not JSON), BadKokoroConfig (the root is not an object,
// "vocab" is missing or not an object, or a generator value would divide by
// zero: a hop of 0, an FFT size below 2, an upsampling rate of 0).
base::Result<ConfigFile> parseConfigFile(std::string_view text);

// The loaded engine: the model and its pronunciation dictionary.
class Engine : public gen::KokoroVoice {
public:
    // Loads config.json, model.safetensors, voices.safetensors and the
    // pronunciation tables g2p/us_gold.json (required) and g2p/us_silver.json
    // (optional: its failure is a warning). Errors: NoSpaceLeft (the folder
    // path is over 1,012 bytes), the file reader's errors (FileNotFound,
    // StreamTooLong over 16 MiB, ...), parseConfig's, MlxError (a weight file
    // that cannot be read), checkWeights' (MissingKokoroWeight and
    // WeightShapeMismatch naming the tensor of a pack the configuration does
    // not describe, BadKokoroConfig), and the gold table's (BadG2pTable,
    // SyntaxError, the reader's). Nothing stays loaded on error.
    static base::Result<std::unique_ptr<Engine>> load(const std::string& folder);

    std::uint32_t sampleRate() const override { return model.config.sample_rate; }

    Model model;
    kokoro_g2p::Phonemizer phonemizer;
};

}  // namespace kokoro
