#include "encoders/text_stream.h"

namespace text_stream {

TextStream TextStream::start(std::function<void(const token_loop::TokenCallback&)> generate) {
    auto queue = std::make_shared<Queue>();
    TextStream stream(queue);
    stream.worker_ = std::thread([generate = std::move(generate), queue] {
        generate([&](const std::string& piece) {
            const std::lock_guard<std::mutex> hold(queue->lock);
            queue->pieces.push_back(piece);
            queue->changed.notify_all();
            return true;
        });
        const std::lock_guard<std::mutex> hold(queue->lock);
        queue->finished = true;
        queue->changed.notify_all();
    });
    return stream;
}

TextStream::~TextStream() {
    if (worker_.joinable()) worker_.join();
}

std::optional<std::string> TextStream::next() {
    std::unique_lock<std::mutex> hold(queue_->lock);
    queue_->changed.wait(hold, [&] { return !queue_->pieces.empty() || queue_->finished; });
    if (queue_->pieces.empty()) return std::nullopt;
    std::string piece = std::move(queue_->pieces.front());
    queue_->pieces.pop_front();
    return piece;
}

}  // namespace text_stream
