#pragma once
// The text of a reply as tokens arrive: UTF-8 sequences split across tokens
// are held back until complete, and stop strings are searched only in the
// part of the text that new bytes can reach.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace api {

class ReplyText {
public:
    explicit ReplyText(std::vector<std::string> stops);

    // Adds the bytes of one token; returns the complete UTF-8 text that is now
    // ready. An incomplete sequence still held when the reply ends is never
    // part of it.
    std::string push(std::string_view tokenBytes);

    // Appends ready text to the whole text and returns the earliest position of a
    // stop string that the new text completed, if any.
    std::optional<std::size_t> appendAndFindStop(std::string_view ready);

    const std::string& whole() const { return whole_; }

private:
    std::vector<std::string> stops_;
    std::size_t longestStop_ = 0;
    std::string carry_;
    std::string whole_;
};

}  // namespace api
