/*
 * Converts adapter configurations between JSON and their value types, and model families to and
 * from their raw text. Reading checks that the value is an object, then takes one field at a time
 * and returns the first error. Null counts as absent throughout, while an empty list or an empty
 * overrides object counts as present. Writing keeps that distinction, so a saved configuration
 * reads back with the same fields set.
 */
#include "core/lora_config.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "base/config_json.h"
#include "base/float_text.h"
#include "base/raw_value.h"

namespace lora_config {
namespace {

struct TargetRow {
    std::string_view raw;
};

// Indexed by the enum's numeric value, so the rows must stay in the order of its cases: klein9B is
// 1 and picks "klein-9b". A new case needs its row at the same position.
constexpr std::array<TargetRow, 4> kTargets{{{"klein-4b"}, {"klein-9b"}, {"dev"}, {"unknown"}}};

// The test for null must follow the test for the key, because at() throws on a missing one.
bool present(const nlohmann::json& object, const char* key) {
    return object.contains(key) && !object.at(key).is_null();
}

// Reads object[key] into an optional field when present.
template <class T>
base::Result<void> readOptional(const nlohmann::json& object, const char* key, std::optional<T>& field) {
    if (!present(object, key)) return {};
    // Reads into a local first, so the field stays empty when the value has the wrong type.
    T value{};
    if (auto read = config_json::readField(object, key, value); !read) return read;
    field = std::move(value);
    return {};
}

// Absent gives an empty optional, [] gives an optional holding an empty list, and one entry that
// is not a number rejects the whole list. Integers are accepted and become floats.
base::Result<std::optional<std::vector<float>>> readSigmas(const nlohmann::json& object) {
    if (!present(object, "customSigmas")) return std::nullopt;
    const nlohmann::json& list = object.at("customSigmas");
    if (!list.is_array())
        return base::fail("decodingError", "Type mismatch for key \"customSigmas\": expected a list of numbers");
    std::vector<float> sigmas;
    for (const auto& value : list) {
        if (!value.is_number())
            return base::fail("decodingError", "Type mismatch for key \"customSigmas\": expected a list of numbers");
        sigmas.push_back(value.get<float>());
    }
    return sigmas;
}

base::Result<SchedulerOverrides> readOverrides(const nlohmann::json& json) {
    // Has to come before the field reads: a key lookup on a list or a number finds nothing, and
    // the wrong type would pass as overrides with no fields.
    if (auto object = config_json::expectObject(json); !object) return std::unexpected(object.error());
    SchedulerOverrides overrides;
    auto sigmas = readSigmas(json);
    if (!sigmas) return std::unexpected(sigmas.error());
    overrides.customSigmas = std::move(*sigmas);
    if (auto r = readOptional(json, "numSteps", overrides.numSteps); !r) return std::unexpected(r.error());
    if (auto r = readOptional(json, "guidance", overrides.guidance); !r) return std::unexpected(r.error());
    return overrides;
}

// The float as the JSON number of its shortest decimal form (0.8, not
// 0.800000011920929).
nlohmann::json number(float value) { return std::stod(float_text::floatText(value)); }

}  // namespace

std::optional<LoRAInfo::TargetModel> LoRAInfo::TargetModel::fromRawValue(std::string_view raw) {
    return raw_value::parse<TargetModel>(kTargets, raw);
}

// The table holds string literals, so the returned view stays valid for the whole run.
std::string_view LoRAInfo::TargetModel::rawValue() const { return kTargets[value_].raw; }

// Folders do not count: "a/style.safetensors" and "b/style.safetensors" are both named "style",
// and unloading by that name removes both.
std::string LoRAConfig::name() const { return std::filesystem::path(filePath).stem().string(); }

base::Result<LoRAConfig> LoRAConfig::fromJson(const nlohmann::json& json) {
    if (auto object = config_json::expectObject(json); !object) return std::unexpected(object.error());
    // A null path is reported as missing, not as a type mismatch.
    if (!present(json, "filePath")) return base::fail("decodingError", "Missing key \"filePath\"");
    LoRAConfig config;
    if (auto r = config_json::readField(json, "filePath", config.filePath); !r) return std::unexpected(r.error());
    if (auto r = readOptional(json, "scale", config.scale); !r) return std::unexpected(r.error());
    if (auto r = readOptional(json, "activationKeyword", config.activationKeyword); !r) return std::unexpected(r.error());
    if (present(json, "schedulerOverrides")) {
        auto overrides = readOverrides(json.at("schedulerOverrides"));
        if (!overrides) return std::unexpected(overrides.error());
        config.schedulerOverrides = std::move(*overrides);
    }
    return config;
}

base::Result<LoRAConfig> LoRAConfig::load(const std::filesystem::path& path) {
    return config_json::loadRecord<LoRAConfig>(path);
}

nlohmann::json LoRAConfig::toJson() const {
    nlohmann::json json = {{"filePath", filePath}};
    if (scale) json["scale"] = number(*scale);
    if (activationKeyword) json["activationKeyword"] = *activationKeyword;
    if (schedulerOverrides) {
        // Made an object explicitly, since a default JSON value is null. Overrides without fields
        // are then written as {} and read back as present.
        nlohmann::json overrides = nlohmann::json::object();
        if (const auto& sigmas = schedulerOverrides->customSigmas) {
            // For the same reason an empty sigma list is written as [] and not as null.
            overrides["customSigmas"] = nlohmann::json::array();
            for (float sigma : *sigmas) overrides["customSigmas"].push_back(number(sigma));
        }
        if (schedulerOverrides->numSteps) overrides["numSteps"] = *schedulerOverrides->numSteps;
        if (schedulerOverrides->guidance) overrides["guidance"] = number(*schedulerOverrides->guidance);
        json["schedulerOverrides"] = std::move(overrides);
    }
    return json;
}

base::Result<void> LoRAConfig::save(const std::filesystem::path& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // Skipped when the file did not open; the check below then reports that failure too.
    if (out) out << toJson().dump(2);
    if (!out) return base::fail("fileWriteError", "Cannot write " + path.string() + ": " + std::strerror(errno));
    return {};
}

}  // namespace lora_config
