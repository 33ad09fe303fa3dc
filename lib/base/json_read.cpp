#include "base/json_read.h"

#include <algorithm>
#include <new>

#include "base/error_names.h"

namespace base {

namespace {

template <class Json>
Result<Json> parseAny(std::string_view text, std::string_view source, std::string_view name) {
    try {
        return Json::parse(text, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    } catch (const nlohmann::json::exception& e) {
        return fail(std::string(name), std::string(source) + ": " + jsonReason(e));
    } catch (const std::bad_alloc&) {
        return fail(base::errors::kOutOfMemory, std::string(source));
    }
}

void dropLead(std::string_view& text, std::string_view lead) {
    if (text.starts_with(lead)) text.remove_prefix(lead.size());
}

}  // namespace

std::string jsonReason(const std::exception& failure) {
    std::string_view text = failure.what();
    if (text.starts_with("[json.exception.")) {
        const std::size_t close = text.find("] ");
        if (close != std::string_view::npos) text.remove_prefix(close + 2);
    }
    dropLead(text, "parse error at ");
    dropLead(text, "parse error: ");
    if (text.size() <= kJsonReasonLimit) return std::string(text);
    std::size_t cut = kJsonReasonLimit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
    return std::string(text.substr(0, cut)) + "\xE2\x80\xA6";
}

Result<nlohmann::json> parseJson(std::string_view text, std::string_view source, std::string_view name) {
    return parseAny<nlohmann::json>(text, source, name);
}

Result<nlohmann::ordered_json> parseOrderedJson(std::string_view text, std::string_view source, std::string_view name) {
    return parseAny<nlohmann::ordered_json>(text, source, name);
}

int jsonNestingDepth(std::string_view text) {
    int depth = 0, deepest = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            deepest = std::max(deepest, ++depth);
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return deepest;
}

}  // namespace base
