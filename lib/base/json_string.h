#pragma once
// JSON string literals, always valid UTF-8: a broken sequence becomes U+FFFD
// (base::lossyUtf8), everything else from 0x20 up (0x7F included) is copied
// unchanged; quote and backslash get a backslash, and a control byte gets a
// short form ("\n") or "\u00XX" (lower-case hex) as the style says.
#include <string>
#include <string_view>

namespace base {

// Which control bytes take a two-character short form; the others are written "\u00XX".
enum class JsonEscapes {
    newline_return_tab,  // \n \r \t
    every_short_form,    // \b \f \n \r \t
    unicode_only,        // none: every control byte is \u00XX
};

// Appends `bytes` escaped for the inside of a JSON string, without quotes.
void appendJsonEscaped(std::string& out, std::string_view bytes,
                       JsonEscapes style = JsonEscapes::newline_return_tab);

// Appends `bytes` as one JSON string literal, quotes included.
void appendJsonString(std::string& out, std::string_view bytes, JsonEscapes style = JsonEscapes::newline_return_tab);

// `bytes` as one JSON string literal, quotes included.
std::string jsonString(std::string_view bytes, JsonEscapes style = JsonEscapes::newline_return_tab);

}  // namespace base
