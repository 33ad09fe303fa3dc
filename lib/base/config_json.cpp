#include "base/config_json.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

namespace config_json {
namespace {

base::Result<void> mismatch(const char* key, const char* expected) {
    return base::fail("decodingError", std::string("Type mismatch for key \"") + key + "\": expected " + expected);
}

bool fitsInt64(const nlohmann::json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) return true;
    return value.is_number_unsigned() &&
           value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

// The value of `key`, or null when absent.
const nlohmann::json* present(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// Sets `field` from object[key] when present and of the right kind.
template <class T, class Fits>
base::Result<void> readTyped(const nlohmann::json& object, const char* key, T& field, Fits fits, const char* expected) {
    const nlohmann::json* value = present(object, key);
    if (value == nullptr) return {};
    if (!fits(*value)) return mismatch(key, expected);
    field = value->get<T>();
    return {};
}

// Sets `field` from the list object[key] when present and every element is
// of the right kind.
template <class T, class Fits>
base::Result<void> readList(const nlohmann::json& object, const char* key, std::vector<T>& field, Fits fits,
                            const char* expected) {
    const nlohmann::json* value = present(object, key);
    if (value == nullptr) return {};
    if (!value->is_array()) return mismatch(key, expected);
    std::vector<T> values;
    for (const nlohmann::json& element : *value) {
        if (!fits(element)) return mismatch(key, expected);
        values.push_back(element.get<T>());
    }
    field = std::move(values);
    return {};
}

}  // namespace

base::Result<nlohmann::json> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return base::fail("fileReadError", "Cannot read " + path.string() + ": " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
    if (parsed.is_discarded()) return base::fail("decodingError", path.string() + " is not valid JSON");
    return parsed;
}

base::Result<void> expectObject(const nlohmann::json& value) {
    if (!value.is_object()) return base::fail("decodingError", "Expected a JSON object");
    return {};
}

base::Result<void> readField(const nlohmann::json& object, const char* key, std::int64_t& field) {
    return readTyped(object, key, field, fitsInt64, "an integer");
}

namespace {

// readField, with an absent or null key failing.
template <class T>
base::Result<void> readPresent(const nlohmann::json& object, const char* key, T& field) {
    if (present(object, key) == nullptr)
        return base::fail("decodingError", std::string("No value associated with key \"") + key + "\"");
    return readField(object, key, field);
}

}  // namespace

base::Result<void> readRequired(const nlohmann::json& object, const char* key, std::int64_t& field) {
    return readPresent(object, key, field);
}

base::Result<void> readRequired(const nlohmann::json& object, const char* key, float& field) {
    return readPresent(object, key, field);
}

base::Result<void> readRequired(const nlohmann::json& object, const char* key, std::string& field) {
    return readPresent(object, key, field);
}

base::Result<void> readField(const nlohmann::json& object, const char* key, float& field) {
    return readTyped(object, key, field, [](const nlohmann::json& v) { return v.is_number(); }, "a number");
}

base::Result<void> readField(const nlohmann::json& object, const char* key, bool& field) {
    return readTyped(object, key, field, [](const nlohmann::json& v) { return v.is_boolean(); }, "a boolean");
}

base::Result<void> readField(const nlohmann::json& object, const char* key, std::string& field) {
    return readTyped(object, key, field, [](const nlohmann::json& v) { return v.is_string(); }, "a string");
}

base::Result<void> readField(const nlohmann::json& object, const char* key, std::vector<std::int64_t>& field) {
    return readList(object, key, field, fitsInt64, "a list of integers");
}

base::Result<void> readField(const nlohmann::json& object, const char* key, std::vector<std::string>& field) {
    return readList(object, key, field, [](const nlohmann::json& v) { return v.is_string(); }, "a list of strings");
}

std::string listText(const std::vector<std::int64_t>& values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(values[i]);
    }
    return text + "]";
}

}  // namespace config_json
