#pragma once
// The folded conversation a compaction item carries in "encrypted_content":
// base64 (standard alphabet, "=" padding) of {"v":1,"msgs":[{"role","content"}...]}.
// Only roles and texts travel; messages without text are left out.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/message.h"

namespace responses {

std::string encodeCompactionBlob(const std::vector<chat::Message>& messages);

// The messages of a blob; none when it is not a non-empty multiple of 4
// characters of valid base64, not JSON, not version 1 (an integer) or has no
// messages. Elements without a string role and content are skipped.
std::optional<std::vector<chat::Message>> decodeCompactionBlob(std::string_view blob);

}  // namespace responses
