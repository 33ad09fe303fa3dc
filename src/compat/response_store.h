#pragma once
// The process-wide store of finished Responses turns: at most 256 records,
// least recently used evicted first, kept in memory only. A record is
// immutable once stored and handed out by shared pointer, so a reader keeps
// it valid after the lookup even while another thread replaces, evicts,
// deletes or takes it.
//
//   responses::storeResponse(responses::responseStore(), turn);  // after a turn
//   auto earlier = responses::responseStore().get(id);           // chaining, GET
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "chat/message.h"

namespace responses {

struct StoredResponse {
    std::string id;
    std::int64_t createdAt = 0;  // wall-clock seconds
    std::string model;
    std::string status;          // "completed" or "incomplete"
    std::string responseText;    // the response object, exactly as GET returns it
    // The turn's prompt messages (roles, texts, tool calls and tool_call_ids
    // only) followed by its final assistant message.
    std::vector<chat::Message> messages;
};

using StoredPtr = std::shared_ptr<const StoredResponse>;

class ResponseStore {
public:
    static constexpr std::size_t kCapacity = 256;

    // Stores the record under its id, replacing one with the same id; a full
    // store first evicts its least recently used record.
    void put(StoredPtr record);
    // The record, made the most recently used; none when absent.
    StoredPtr get(std::string_view id);
    // Removes the record and hands it to the caller; none when absent.
    StoredPtr take(std::string_view id);
    // Removes and releases the record; false when absent.
    bool remove(std::string_view id);
    std::size_t size();
    // Releases every record (server shutdown).
    void clear();

private:
    using Recency = std::list<StoredPtr>;  // front: most recently used
    void unlinkLocked(Recency::iterator at);

    std::mutex mutex_;
    Recency recency_;
    std::unordered_map<std::string_view, Recency::iterator> byId_;  // keys view the records' own ids
};

// The one store of the process, created on first use.
ResponseStore& responseStore();

// What a finished turn hands to the store.
struct FinishedTurn {
    std::string id;
    std::string model;
    std::string status;
    std::string responseText;
    const std::vector<chat::Message>* promptMessages = nullptr;
    std::string answer;
    std::optional<std::string> reasoning;  // present: the final message is "<think>" reasoning "</think>" answer
    std::vector<chat::ToolCall> toolCalls;
};

// The record of a finished turn: prompt messages copied without images,
// audio and reasoning content, then the final assistant message.
StoredPtr makeStoredResponse(const FinishedTurn& turn);
void storeResponse(ResponseStore& store, const FinishedTurn& turn);

}  // namespace responses
