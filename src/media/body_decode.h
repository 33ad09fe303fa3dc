#pragma once
// Decoders for values taken from media request bodies without a JSON parser:
// the escapes of a JSON string's raw contents, and standard base64 (RFC 4648
// alphabet, "=" padding) both ways; and the text of a speech request, which
// both speech engines read the same way.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace gen {

// Decodes \" \/ \\ \n \r \t and \uXXXX (as UTF-8; a surrogate writes nothing,
// four non-hex bytes write one zero byte). Never rejects: a final lone
// backslash is dropped, "\u" with fewer than four bytes behind is dropped, and
// any other escaped byte stands for itself.
std::string jsonUnescape(std::string_view raw);

// The bytes of standard base64 text, read by base::decodeBase64. Errors:
// InvalidPadding (length not a multiple of 4, or misplaced "="),
// InvalidCharacter (a byte outside the alphabet).
base::Result<std::string> base64DecodeAlloc(std::string_view text);

// The most bytes the text of a speech request may take as sent.
inline constexpr std::size_t kMaxSpeechInputBytes = 65'536;

// The text of a speech request: "input", else "text", unescaped. The 400
// text when neither is there ("missing 'input'"), when it takes more than
// kMaxSpeechInputBytes as sent, or when it unescapes to nothing ("empty 'input'").
std::expected<std::string, std::string> speechInput(std::string_view body);


}  // namespace gen
