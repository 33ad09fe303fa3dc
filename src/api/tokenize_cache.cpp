#include "api/tokenize_cache.h"

#include <algorithm>
#include <string_view>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "api/chat_engine.h"

namespace api {
namespace {

constexpr XXH64_hash_t kKeySeed = 0x76616e746f72;  // any fixed value: keys never leave the process

class KeyStream {
public:
    KeyStream() { XXH3_64bits_reset_withSeed(&state_, kKeySeed); }
    KeyStream& operator<<(std::string_view text) {
        XXH3_64bits_update(&state_, text.data(), text.size());
        return *this;
    }
    KeyStream& operator<<(char byte) { return *this << std::string_view(&byte, 1); }
    std::uint64_t digest() { return XXH3_64bits_digest(&state_); }

private:
    XXH3_state_t state_{};
};

}  // namespace

std::uint64_t promptKey(const ChatRequest& r) {
    KeyStream k;
    for (const auto& m : r.messages) {
        k << m.role << '\x1F' << m.content << '\x1E';
        if (m.tool_call_id) k << *m.tool_call_id;
        k << '\x1E';
        if (m.reasoning_content) k << *m.reasoning_content;
        k << '\x1E';
        if (m.tool_calls)
            for (const auto& tc : *m.tool_calls) k << tc.name << '\x1F' << tc.arguments << '\x1F';
        k << '\x1D';
    }
    k << (r.toolsJson ? std::string_view(*r.toolsJson) : "(no-tools)") << '\x1E';
    k << (r.toolChoice ? std::string_view(*r.toolChoice) : "(no-tc)") << '\x1E';
    k << (r.thinking ? "thinking=on" : "thinking=off") << '\x1E';
    k << (r.reasoningEffort ? std::string_view(*r.reasoningEffort) : "(no-effort)");
    return k.digest();
}

}  // namespace api

namespace http {

std::optional<std::vector<std::uint32_t>> TokenizeCache::lookup(std::uint64_t key) {
    std::lock_guard lock(mutex_);
    if (maxItems_ == 0) return std::nullopt;
    for (auto& item : items_) {
        if (item.key != key) continue;
        item.lastUse = ++useCounter_;
        return item.tokens;
    }
    return std::nullopt;
}

void TokenizeCache::insert(std::uint64_t key, const std::vector<std::uint32_t>& tokens) {
    std::lock_guard lock(mutex_);
    if (maxItems_ == 0) return;
    for (auto& item : items_) {
        if (item.key == key) {
            item.lastUse = ++useCounter_;
            return;
        }
    }
    if (items_.size() < maxItems_) {
        items_.push_back(Item{key, tokens, ++useCounter_});
        return;
    }
    auto oldest = std::min_element(items_.begin(), items_.end(),
                                   [](const Item& a, const Item& b) { return a.lastUse < b.lastUse; });
    *oldest = Item{key, tokens, ++useCounter_};
}

}  // namespace http

namespace api {

base::Result<std::vector<std::uint32_t>> cachedFormatChat(ChatEngine& engine, const ChatRequest& request) {
    TokenizeCache* cache = engine.tokenizeCache();
    bool hasImage = std::any_of(request.messages.begin(), request.messages.end(),
                                [](const chat::Message& m) { return !m.images.empty(); });
    if (cache == nullptr || hasImage) return engine.renderPrompt(request);
    std::uint64_t key = promptKey(request);
    if (auto hit = cache->lookup(key)) return std::move(*hit);
    auto tokens = engine.renderPrompt(request);
    if (tokens) cache->insert(key, *tokens);
    return tokens;
}

}  // namespace api
