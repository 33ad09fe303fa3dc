#pragma once
// The pieces of one generation as they come: the generation runs on a thread
// of its own, handing each piece to a queue the reader drains. Dropping the
// stream waits for the generation to end: it runs to the end id or the token
// limit whether or not anyone reads.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "encoders/token_loop.h"

namespace text_stream {

class TextStream {
public:
    // Runs `generate` on a new thread with a callback that queues each piece
    // and always answers true; the stream ends when `generate` returns.
    static TextStream start(std::function<void(const token_loop::TokenCallback&)> generate);

    TextStream(TextStream&&) = default;
    TextStream& operator=(TextStream&&) = delete;
    ~TextStream();

    // The next piece, waiting for it; none once the generation has ended
    // and every piece was read.
    std::optional<std::string> next();

private:
    struct Queue {
        std::mutex lock;
        std::condition_variable changed;
        std::deque<std::string> pieces;
        bool finished = false;
    };
    explicit TextStream(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}

    std::shared_ptr<Queue> queue_;
    std::thread worker_;
};

}  // namespace text_stream
