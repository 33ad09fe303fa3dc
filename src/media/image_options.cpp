/*
 * Judges image options against one constant table and turns a mismatch into client text. A field's
 * name and value give an error name, and a second lookup in the same table gives that error's
 * message. The JSON check runs both steps row by row and stops at the first refusal.
 */
#include "media/image_options.h"

#include <array>

#include "media/body_scan.h"

namespace gen {

namespace {

struct Option {
    std::string_view name;      // the field
    std::string_view honoured;  // the one value the server answers
    std::string_view error;     // the error of any other value
    std::string_view message;   // its client-facing text
};

// Row order decides which refusal is reported when a body has several bad options.
constexpr std::array<Option, 3> kOptions{{
    {"n", "1", "MultipleChoicesUnsupported", "'n' must be 1 \u2014 this engine generates a single image per request"},
    {"response_format", "b64_json", "UrlResponseUnsupported",
     "'response_format' must be 'b64_json' \u2014 this server does not host generated files"},
    {"output_format", "png", "OutputFormatUnsupported", "'output_format' must be 'png' \u2014 this server always returns PNG"},
}};

// The value a JSON field was sent with: a string without its quotes, null as nothing.
std::string_view jsonValueText(std::string_view body, std::string_view key) {
    const std::string_view sent = sentValue(body, key);
    if (sent == "null") return {};
    // Once the quotes are gone, "n":"1" and "n":1 compare alike. The length test keeps a lone
    // quote from counting as both ends.
    if (sent.size() >= 2 && sent.front() == '"' && sent.back() == '"') return sent.substr(1, sent.size() - 2);
    return sent;
}

}  // namespace

std::optional<std::string_view> refusedImageOption(std::string_view name, std::string_view value) {
    for (const Option& option : kOptions)
        if (option.name == name) return value.empty() || value == option.honoured ? std::nullopt : std::optional(option.error);
    return std::nullopt;
}

std::optional<std::string_view> imageOptionMessage(std::string_view errorName) {
    for (const Option& option : kOptions)
        if (option.error == errorName) return option.message;
    return std::nullopt;
}

std::optional<std::string> refusedImageOptions(std::string_view body) {
    // The error comes from this same table, so its message lookup cannot come back empty and may
    // be dereferenced.
    for (const Option& option : kOptions)
        if (auto refused = refusedImageOption(option.name, jsonValueText(body, option.name)))
            return std::string(*imageOptionMessage(*refused));
    return std::nullopt;
}

}  // namespace gen
