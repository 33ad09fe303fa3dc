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

struct StopAt {
    std::size_t at = 0;
    std::string_view stop;
};

// The earliest stop string found in the text from `from` on (empty strings never match).
std::optional<StopAt> findEarliestStop(std::string_view text, const std::vector<std::string>& stops,
                                       std::size_t from = 0);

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
    // The stop string the last appendAndFindStop found.
    std::string_view matchedStop() const { return matched_; }
    // The earliest stop string anywhere in the whole text.
    std::optional<StopAt> earliestStop() const { return findEarliestStop(whole_, stops_); }

    const std::string& whole() const { return whole_; }

private:
    std::vector<std::string> stops_;
    std::size_t longestStop_ = 0;
    std::string carry_;
    std::string whole_;
    std::string_view matched_;
};

}  // namespace api
