#pragma once
// Reading the JSON forms of the configuration records: a file into a JSON
// object, and typed fields where an absent or null key keeps the default and
// a value of the wrong type fails.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace config_json {

// Reads and parses the whole file. Fails with "fileReadError" or
// "decodingError".
base::Result<nlohmann::json> readFile(const std::filesystem::path& path);

// Reads a file and decodes it with Record::fromJson.
template <class Record>
base::Result<Record> loadRecord(const std::filesystem::path& path) {
    auto json = readFile(path);
    if (!json) return std::unexpected(json.error());
    return Record::fromJson(*json);
}

// Fails with "decodingError" unless `value` is an object.
base::Result<void> expectObject(const nlohmann::json& value);

// Set `field` from object[key] when the key is present and not null.
base::Result<void> readField(const nlohmann::json& object, const char* key, std::int64_t& field);
base::Result<void> readField(const nlohmann::json& object, const char* key, float& field);
base::Result<void> readField(const nlohmann::json& object, const char* key, bool& field);
base::Result<void> readField(const nlohmann::json& object, const char* key, std::string& field);
base::Result<void> readField(const nlohmann::json& object, const char* key, std::vector<std::int64_t>& field);
base::Result<void> readField(const nlohmann::json& object, const char* key, std::vector<std::string>& field);

// Sets `field` from object[key]; an absent or null key fails with
// "decodingError" as a wrong type does.
base::Result<void> readRequired(const nlohmann::json& object, const char* key, std::int64_t& field);
base::Result<void> readRequired(const nlohmann::json& object, const char* key, float& field);
base::Result<void> readRequired(const nlohmann::json& object, const char* key, std::string& field);

// "[a, b, c]".
std::string listText(const std::vector<std::int64_t>& values);

}  // namespace config_json
