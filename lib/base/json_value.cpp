#include "base/json_value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <utility>
#include <vector>

namespace base {
namespace {

constexpr std::size_t kCompactPlainLimit = 32;

template <class Float>
std::string numberText(Float value, JsonNumbers form) {
    // 400 bytes hold any finite double without an exponent (the longest, the smallest subnormal, takes 327).
    char buf[400];
    const auto plain = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (form == JsonNumbers::plain || std::size_t(plain.ptr - buf) <= kCompactPlainLimit) return std::string(buf, plain.ptr);
    const auto general = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, general.ptr);
}

void appendMembers(std::string& out, const nlohmann::ordered_json& object, const JsonValueStyle& style) {
    std::vector<std::pair<std::string_view, const nlohmann::ordered_json*>> members;
    members.reserve(object.size());
    for (const auto& [key, member] : object.items()) members.emplace_back(key, &member);
    if (style.sortedKeys)
        std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out += '{';
    bool first = true;
    for (const auto& [key, member] : members) {
        if (!first) out += ',';
        first = false;
        appendJsonString(out, key, style.escapes);
        out += ':';
        appendJsonValue(out, *member, style);
    }
    out += '}';
}

}  // namespace

std::string jsonNumber(double value, JsonNumbers form) { return numberText(value, form); }
std::string jsonNumber(float value, JsonNumbers form) { return numberText(value, form); }

void appendJsonValue(std::string& out, const nlohmann::ordered_json& value, const JsonValueStyle& style) {
    using Type = nlohmann::ordered_json::value_t;
    switch (value.type()) {
        case Type::null: out += "null"; return;
        case Type::boolean: out += value.get<bool>() ? "true" : "false"; return;
        case Type::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
        case Type::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
        case Type::number_float: {
            const double d = value.get<double>();
            out += std::isfinite(d) ? jsonNumber(d, style.numbers) : "null";
            return;
        }
        case Type::string: appendJsonString(out, value.get_ref<const std::string&>(), style.escapes); return;
        case Type::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                if (!first) out += ',';
                first = false;
                appendJsonValue(out, element, style);
            }
            out += ']';
            return;
        }
        case Type::object: appendMembers(out, value, style); return;
        case Type::binary:
        case Type::discarded: out += "null"; return;
    }
}

std::string jsonValue(const nlohmann::ordered_json& value, const JsonValueStyle& style) {
    std::string out;
    appendJsonValue(out, value, style);
    return out;
}

}  // namespace base
