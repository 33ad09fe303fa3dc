#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding) encoding and decoding.
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// The bytes as Base64 text, padded to a multiple of 4 characters.
std::string encodeBase64(std::string_view bytes);

// Appends the Base64 text of the bytes to `out` (for large payloads written
// straight into a reply).
void appendBase64(std::string& out, std::string_view bytes);

// The bytes of `text`, or none when its length is not a multiple of 4, it
// holds a character outside the alphabet, padding stands anywhere but in the
// last two places, or the decoded length would pass `max_bytes`.
std::optional<std::string> decodeBase64(std::string_view text,
                                        std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

}  // namespace base
