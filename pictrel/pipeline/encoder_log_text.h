#pragma once
// The texts the text-encoder adapters write about their work: a prompt's
// quoted preview and a download progress line.
#include <cstddef>
#include <string>
#include <string_view>

namespace encoder_log_text {

// A double quote, the first `limit` characters (code points) of the text,
// three full stops and a closing double quote; the full stops are there
// also when the text is shorter.
std::string quotedPreview(std::string_view text, std::size_t limit = 50);

// prefix + the fraction as a whole percentage (truncated) + "% - " + message.
std::string downloadLine(std::string_view prefix, double fraction, std::string_view message);

}  // namespace encoder_log_text
