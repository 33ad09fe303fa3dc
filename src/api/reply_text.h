#pragma once
// The text of a reply as tokens arrive, the same for a stream and a whole
// reply: a UTF-8 sequence split across tokens is held back until complete,
// and so is an end of the text that may still become a stop string. Once a
// stop string appears, the text before it is the last text handed out.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace api {

class ReplyText {
public:
    explicit ReplyText(std::vector<std::string> stops);

    // Adds the bytes of one token; returns the text that is now ready (complete
    // UTF-8 that no stop string can begin in). Nothing after a stop string.
    std::string push(std::string_view tokenBytes);
    // At the end of the generation: what is still held and can no longer
    // become a stop string; an unfinished character is never part of it.
    std::string finish();

    bool stopped() const { return stop_.has_value(); }
    // The stop string that ended the text.
    const std::optional<std::string>& stop() const { return stop_; }
    // Everything handed out so far.
    const std::string& whole() const { return whole_; }

private:
    std::string release(std::size_t bytes);

    std::vector<std::string> stops_;
    std::string held_;
    std::string whole_;
    std::optional<std::string> stop_;
};

}  // namespace api
