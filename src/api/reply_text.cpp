#include "api/reply_text.h"

#include <algorithm>
#include <utility>

#include "base/utf8.h"

namespace api {
namespace {

// The longest end of `text` that begins `stop` without being all of it.
std::size_t stopPrefixAtEnd(std::string_view text, std::string_view stop) {
    for (std::size_t n = std::min(text.size(), stop.size() - 1); n > 0; --n)
        if (text.substr(text.size() - n) == stop.substr(0, n)) return n;
    return 0;
}

}  // namespace

ReplyText::ReplyText(std::vector<std::string> stops) : stops_(std::move(stops)) {
    std::erase(stops_, std::string());
}

std::string ReplyText::release(std::size_t bytes) {
    std::string ready = held_.substr(0, bytes);
    held_.erase(0, bytes);
    whole_ += ready;
    return ready;
}

std::string ReplyText::push(std::string_view tokenBytes) {
    if (stopped()) return {};
    held_.append(tokenBytes);
    // Every stop string begins in the held text: what went out never ends with the start of one.
    std::optional<std::size_t> earliest;
    for (const auto& stop : stops_) {
        auto at = held_.find(stop);
        if (at != std::string::npos && (!earliest || at < *earliest)) {
            earliest = at;
            stop_ = stop;
        }
    }
    if (earliest) {
        std::string ready = release(*earliest);
        held_.clear();
        return ready;
    }
    std::size_t hold = base::utf8IncompleteTail(held_);
    for (const auto& stop : stops_) hold = std::max(hold, stopPrefixAtEnd(held_, stop));
    return release(held_.size() - hold);
}

std::string ReplyText::finish() {
    if (stopped()) return {};
    held_.resize(held_.size() - base::utf8IncompleteTail(held_));
    return release(held_.size());
}

}  // namespace api
