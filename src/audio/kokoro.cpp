#include "audio/kokoro.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "audio/kokoro_weights.h"
#include "base/logger.h"
#include "base/read_file.h"

namespace kokoro {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kConfigLimit = 16ull << 20;
constexpr std::size_t kPathBuffer = 1024;

// A non-negative JSON integer that fits 32 bits.
bool isCount(const Json& v) {
    return v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max();
}

void readCount(const Json& object, const char* key, std::uint32_t& field) {
    const auto found = object.find(key);
    if (found != object.end() && isCount(*found)) field = found->get<std::uint32_t>();
}

// A list of exactly two counts: the first decides, the second is taken when it is one too.
void readPair(const Json& object, const char* key, std::uint32_t (&field)[2]) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_array() || found->size() != 2 || !isCount((*found)[0])) return;
    field[0] = (*found)[0].get<std::uint32_t>();
    if (isCount((*found)[1])) field[1] = (*found)[1].get<std::uint32_t>();
}

// The object member, or an empty object when it is absent or not an object.
const Json& memberObject(const Json& root, const char* key) {
    static const Json empty = Json::object();
    const auto found = root.find(key);
    return found != root.end() && found->is_object() ? *found : empty;
}

struct CountKey {
    const char* section;  // "" for the root, "plbert" or "istftnet"
    const char* key;
    std::uint32_t Config::*field;
};

constexpr CountKey kCountKeys[] = {
    {"", "n_token", &Config::n_token},
    {"", "hidden_dim", &Config::hidden_dim},
    {"", "style_dim", &Config::style_dim},
    {"", "n_layer", &Config::n_layer},
    {"", "max_dur", &Config::max_dur},
    {"", "max_conv_dim", &Config::max_conv_dim},
    {"", "dim_in", &Config::dim_in},
    {"", "n_mels", &Config::n_mels},
    {"", "text_encoder_kernel_size", &Config::text_encoder_kernel_size},
    {"plbert", "hidden_size", &Config::plbert_hidden_size},
    {"plbert", "num_attention_heads", &Config::plbert_num_attention_heads},
    {"plbert", "intermediate_size", &Config::plbert_intermediate_size},
    {"plbert", "num_hidden_layers", &Config::plbert_num_hidden_layers},
    {"plbert", "max_position_embeddings", &Config::plbert_max_position_embeddings},
    {"istftnet", "upsample_initial_channel", &Config::upsample_initial_channel},
    {"istftnet", "gen_istft_n_fft", &Config::gen_istft_n_fft},
    {"istftnet", "gen_istft_hop_size", &Config::gen_istft_hop_size},
};

Config readConfig(const Json& root) {
    Config c;
    for (const CountKey& k : kCountKeys)
        readCount(*k.section == 0 ? root : memberObject(root, k.section), k.key, c.*k.field);
    const Json& istft = memberObject(root, "istftnet");
    readPair(istft, "upsample_rates", c.upsample_rates);
    readPair(istft, "upsample_kernel_sizes", c.upsample_kernel_sizes);
    return c;
}

// Every tensor of one of the pack's safetensors files, as it is.
base::Result<weight_map::WeightMap> loadWeightFile(const std::string& path) {
    auto weights = weight_map::loadFile(path);
    if (weights) base::logging::info("[kokoro] loaded {} tensors from {}", weights->size(), path);
    return weights;
}

}  // namespace

const std::uint16_t* Vocab::find(std::string_view symbol) const {
    const auto found = ids.find(symbol);
    return found == ids.end() ? nullptr : &found->second;
}

base::Result<ConfigFile> parseConfigFile(std::string_view text) {
    const Json root = Json::parse(text, nullptr, false);
    if (root.is_discarded()) return base::fail("SyntaxError", "config.json is not valid JSON");
    if (!root.is_object()) return base::fail("BadKokoroConfig", "config.json is not a JSON object");
    const auto vocab = root.find("vocab");
    if (vocab == root.end() || !vocab->is_object()) return base::fail("BadKokoroConfig", "no \"vocab\" object");
    ConfigFile file{readConfig(root), {}};
    const Config& c = file.config;
    if (c.gen_istft_hop_size == 0 || c.gen_istft_n_fft < 2 || c.upsample_rates[0] == 0 || c.upsample_rates[1] == 0)
        return base::fail("BadKokoroConfig", "a hop of 0, an FFT size below 2 or an upsampling rate of 0");
    for (const auto& [symbol, id] : vocab->items())
        if (id.is_number_integer()) file.vocab.ids.emplace(symbol, static_cast<std::uint16_t>(id.get<std::int64_t>()));
    return file;
}

base::Result<std::unique_ptr<Engine>> Engine::load(const std::string& folder) {
    const std::string configPath = folder + "/config.json";
    if (configPath.size() > kPathBuffer) return base::fail("NoSpaceLeft", "the model folder's path is too long");
    auto text = base::readFileLimited(configPath, kConfigLimit);
    if (!text) return std::unexpected(text.error());
    auto file = parseConfigFile(*text);
    if (!file) return std::unexpected(file.error());
    auto engine = std::make_unique<Engine>();
    engine->model.config = file->config;
    engine->model.vocab = std::move(file->vocab);
    auto weights = loadWeightFile(folder + "/model.safetensors");
    if (!weights) return std::unexpected(weights.error());
    engine->model.weights = std::move(*weights);
    auto voices = loadWeightFile(folder + "/voices.safetensors");
    if (!voices) return std::unexpected(voices.error());
    engine->model.voices = std::move(*voices);
    if (auto fits = checkWeights(engine->model); !fits) return std::unexpected(fits.error());
    base::logging::info("[kokoro] ready \u2014 {} tensors, {} voices, {} Hz", engine->model.weights.size(),
                        engine->model.voices.size(), kSampleRate);
    auto phonemizer = kokoro_g2p::Phonemizer::load(folder);
    if (!phonemizer) return std::unexpected(phonemizer.error());
    engine->phonemizer = std::move(*phonemizer);
    return engine;
}

}  // namespace kokoro
