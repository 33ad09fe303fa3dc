#include "api/reply_text.h"

#include <algorithm>
#include <utility>

namespace api {
namespace {

// Bytes at the end that begin a UTF-8 sequence not yet complete (0..3).
std::size_t incompleteTail(std::string_view text) {
    std::size_t n = text.size();
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        auto b = static_cast<unsigned char>(text[n - back]);
        if ((b & 0xC0) == 0x80) continue;  // continuation byte: look further back
        std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        return need > back ? back : 0;
    }
    return 0;
}

}  // namespace

std::optional<StopAt> findEarliestStop(std::string_view text, const std::vector<std::string>& stops,
                                       std::size_t from) {
    std::optional<StopAt> earliest;
    for (const auto& stop : stops) {
        if (stop.empty()) continue;
        auto at = text.find(stop, from);
        if (at != std::string_view::npos && (!earliest || at < earliest->at)) earliest = StopAt{at, stop};
    }
    return earliest;
}

ReplyText::ReplyText(std::vector<std::string> stops) : stops_(std::move(stops)) {
    std::erase(stops_, std::string());
    for (const auto& s : stops_) longestStop_ = std::max(longestStop_, s.size());
}

std::string ReplyText::push(std::string_view tokenBytes) {
    std::string text = carry_ + std::string(tokenBytes);
    std::size_t tail = incompleteTail(text);
    carry_ = text.substr(text.size() - tail);
    text.resize(text.size() - tail);
    return text;
}

std::optional<std::size_t> ReplyText::appendAndFindStop(std::string_view ready) {
    std::size_t before = whole_.size();
    whole_.append(ready);
    if (stops_.empty() || ready.empty()) return std::nullopt;
    // A stop string completed by the new text starts at most longestStop_ - 1 bytes before it.
    std::size_t from = before >= longestStop_ ? before - longestStop_ + 1 : 0;
    auto found = findEarliestStop(whole_, stops_, from);
    if (!found) return std::nullopt;
    matched_ = found->stop;
    return found->at;
}

}  // namespace api
