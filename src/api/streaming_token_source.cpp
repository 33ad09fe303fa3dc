#include "api/streaming_token_source.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

#include "base/logger.h"
#include "reply/reasoning.h"

namespace api {

base::Result<StreamItem> StreamingTokenStream::nextOrIdle() {
    using K = scheduler::WaitResult::Kind;
    if (done_) return StreamItem{StreamItem::Kind::end, 0};
    auto step = source_.next(slice_);
    switch (step.kind) {
    case K::token: return StreamItem{StreamItem::Kind::token, step.token};
    case K::done: done_ = true; return StreamItem{StreamItem::Kind::end, 0};
    case K::error: done_ = true; return base::fail("GenerationFailed");
    case K::idle: break;
    }
    return StreamItem{StreamItem::Kind::idle, 0};
}

void StreamingTokenStream::finalize() {
    auto o = source_.outcome();
    finishReason = o.finishReason;
    finishDetail = o.finishDetail;
    promptTokens = o.promptTokensProcessed;
    cachedTokens = o.cachedTokens;
    generatedTokens = o.generatedCount;
    prefillNs = o.prefillNs;
    decodeNs = o.decodeNs;
}

std::size_t utf8TrailingIncomplete(std::string_view bytes) {
    if (bytes.empty()) return 0;
    std::size_t lead = bytes.size() - 1;
    for (int k = 0; k < 2 && lead > 0 && (static_cast<unsigned char>(bytes[lead]) & 0xC0) == 0x80; ++k) --lead;
    std::size_t n = bytes.size() - lead;
    auto b = static_cast<unsigned char>(bytes[lead]);
    std::size_t need = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    return need != 0 && n < need ? n : 0;
}

bool promptOpensThink(const ChatEngine& engine, std::span<const std::uint32_t> prompt) {
    if (prompt.empty()) return false;
    std::string tail;
    for (std::uint32_t id : prompt.subspan(prompt.size() - std::min<std::size_t>(8, prompt.size())))
        tail += engine.tokenText(id);
    return reply::promptTailOpensThink(tail);
}

bool peerClosed(int fd) {
    pollfd p{fd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return true;
    if (!(p.revents & POLLIN)) return false;
    char byte;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

}  // namespace api
