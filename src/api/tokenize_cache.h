#pragma once
// A small per-model cache of rendered prompts: the token ids of a
// conversation keyed by a hash of everything that shapes its rendering
// (messages without tool-call ids, tools, tool choice, thinking, effort).
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "api/chat_request.h"
#include "base/error.h"

namespace http {

// Held by the model registry entry (LoadedModel::tokenize_cache).
class TokenizeCache {
public:
    explicit TokenizeCache(std::uint32_t maxItems = 4) : maxItems_(maxItems) {}

    std::optional<std::vector<std::uint32_t>> lookup(std::uint64_t key);
    void insert(std::uint64_t key, const std::vector<std::uint32_t>& tokens);

private:
    struct Item {
        std::uint64_t key = 0;
        std::vector<std::uint32_t> tokens;
        std::uint64_t lastUse = 0;
    };
    std::mutex mutex_;
    std::vector<Item> items_;
    std::uint64_t useCounter_ = 0;
    std::uint32_t maxItems_;
};

}  // namespace http

namespace api {

class ChatEngine;
using http::TokenizeCache;

// The cache key of a request's rendering.
std::uint64_t promptKey(const ChatRequest& request);

// The prompt tokens through the engine's cache (when it has one); renders on a miss.
base::Result<std::vector<std::uint32_t>> cachedFormatChat(ChatEngine& engine, const ChatRequest& request);

}  // namespace api
