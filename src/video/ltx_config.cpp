/*
 * Reads a pack's two JSON files into an LtxConfig whose member defaults are already filled in.
 * Each file is reduced to a JSON object, empty on failure, so every lookup simply misses and the
 * defaults stay. Values are then taken one key at a time after a type check, and integers also
 * pass a range check.
 */
#include "video/ltx_config.h"

#include <nlohmann/json.hpp>

#include "base/read_file.h"

namespace ltx_video {
namespace {

constexpr std::size_t kConfigLimit = 1024 * 1024;

// The file's JSON object, or an empty object when it is missing, too large or not one.
nlohmann::json objectOf(const std::string& path) {
    auto text = base::readFileLimited(path, kConfigLimit);
    if (!text) return nlohmann::json::object();
    // The false argument turns off parse exceptions; malformed text gives a discarded value, which
    // is not an object and so ends as the empty one.
    nlohmann::json parsed = nlohmann::json::parse(*text, nullptr, false);
    return parsed.is_object() ? parsed : nlohmann::json::object();
}

void readBool(const nlohmann::json& object, const char* key, bool& field) {
    if (auto it = object.find(key); it != object.end() && it->is_boolean()) field = it->get<bool>();
}

// An integer in [low, high], else `fallback`.
std::uint32_t intIn(const nlohmann::json& object, const char* key, std::int64_t low, std::int64_t high,
                    std::uint32_t fallback) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return fallback;
    // An unsigned value above `high` is replaced by high + 1, because one beyond the int64 range
    // could turn negative in the conversion. The range test then rejects it.
    const std::int64_t v = it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(high)
                               ? high + 1
                               : it->get<std::int64_t>();
    return v >= low && v <= high ? static_cast<std::uint32_t>(v) : fallback;
}

}  // namespace

LtxConfig readPackConfig(const std::string& packDir) {
    LtxConfig config;
    const nlohmann::json model = objectOf(packDir + "/config.json");
    if (auto it = model.find("model_version"); it != model.end() && it->is_string()) {
        const std::string& version = it->get_ref<const std::string&>();
        config.model_v25 = version.size() >= 3 && version.starts_with("2.5");
    }
    if (auto it = model.find("num_layers"); it != model.end() && it->is_number_integer()) {
        // An integer out of range, such as -1, becomes 0x7FFFFFFF and still counts as configured.
        config.num_layers = intIn(model, "num_layers", 0, 0x7FFFFFFFLL, 0x7FFFFFFF);
        config.layers_configured = true;
    }
    readBool(model, "ff_bias", config.ff_bias);
    readBool(model, "audio_ff_bias", config.audio_ff_bias);
    readBool(model, "use_keyframes_abs_pos_embedding", config.use_keyframes_abs_pos_embedding);

    const nlohmann::json quantize = objectOf(packDir + "/quantize_config.json");
    if (auto it = quantize.find("quantization"); it != quantize.end() && it->is_object()) {
        config.quant_bits = intIn(*it, "bits", 2, 8, 4);
        config.quant_group_size = intIn(*it, "group_size", 1, 0xFFFFFFFFLL, 64);
    }
    return config;
}

}  // namespace ltx_video
