#pragma once
// The token source every streamed reply reads on its connection thread, and
// the small helpers beside it: holding back an unfinished UTF-8 sequence,
// whether the prompt leaves a reasoning block open, and whether the client
// has gone.
//
//   api::StreamingTokenStream stream(*source);
//   while (true) {
//       auto item = stream.nextOrIdle();          // one wait slice at most
//       if (!item) return item.error();           // GenerationFailed
//       if (item->kind == StreamItem::Kind::end) break;
//       ...
//   }
//   stream.finalize();                            // finish reason, counts, timings
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "api/chat_engine.h"
#include "base/error.h"

namespace api {

struct StreamItem {
    enum class Kind { token, idle, end };
    Kind kind = Kind::idle;
    std::uint32_t token = 0;
};

class StreamingTokenStream {
public:
    explicit StreamingTokenStream(TokenSource& source, std::chrono::nanoseconds slice = scheduler::kWaitSlice)
        : source_(source), slice_(slice) {}

    // A token, idle (a slice passed without one), end, or the error GenerationFailed.
    base::Result<StreamItem> nextOrIdle();
    // Copies the finish reason, counts and timings of the ended generation.
    void finalize();

    TokenSource& source() { return source_; }

    std::string finishReason = "stop";
    std::string finishDetail;
    std::uint32_t promptTokens = 0;
    std::uint32_t cachedTokens = 0;
    std::uint32_t generatedTokens = 0;
    std::uint64_t prefillNs = 0;
    std::uint64_t decodeNs = 0;

private:
    TokenSource& source_;
    std::chrono::nanoseconds slice_;
    bool done_ = false;
};

// Bytes (0..3) at the end of the text that begin an unfinished UTF-8 sequence.
std::size_t utf8TrailingIncomplete(std::string_view bytes);

// Whether the last (up to) 8 prompt tokens end with an open reasoning tag.
bool promptOpensThink(const ChatEngine& engine, std::span<const std::uint32_t> prompt);

// Whether the client behind the socket has gone (a zero-time-out poll and a one-byte peek).
bool peerClosed(int fd);

}  // namespace api
