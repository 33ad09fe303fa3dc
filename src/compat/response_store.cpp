#include "compat/response_store.h"

#include <chrono>

namespace responses {

void ResponseStore::unlinkLocked(Recency::iterator at) {
    byId_.erase(std::string_view((*at)->id));
    recency_.erase(at);
}

void ResponseStore::put(StoredPtr record) {
    std::lock_guard lock(mutex_);
    if (auto it = byId_.find(record->id); it != byId_.end()) unlinkLocked(it->second);
    if (byId_.size() >= kCapacity && !recency_.empty()) unlinkLocked(std::prev(recency_.end()));
    recency_.push_front(std::move(record));
    byId_.emplace(std::string_view(recency_.front()->id), recency_.begin());
}

StoredPtr ResponseStore::get(std::string_view id) {
    std::lock_guard lock(mutex_);
    auto it = byId_.find(id);
    if (it == byId_.end()) return nullptr;
    recency_.splice(recency_.begin(), recency_, it->second);
    return *it->second;
}

StoredPtr ResponseStore::take(std::string_view id) {
    std::lock_guard lock(mutex_);
    auto it = byId_.find(id);
    if (it == byId_.end()) return nullptr;
    StoredPtr record = *it->second;
    unlinkLocked(it->second);
    return record;
}

bool ResponseStore::remove(std::string_view id) { return take(id) != nullptr; }

std::size_t ResponseStore::size() {
    std::lock_guard lock(mutex_);
    return byId_.size();
}

void ResponseStore::clear() {
    std::lock_guard lock(mutex_);
    byId_.clear();
    recency_.clear();
}

ResponseStore& responseStore() {
    static ResponseStore store;
    return store;
}

StoredPtr makeStoredResponse(const FinishedTurn& turn) {
    auto record = std::make_shared<StoredResponse>();
    record->id = turn.id;
    record->createdAt = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    record->model = turn.model;
    record->status = turn.status;
    record->responseText = turn.responseText;
    if (turn.promptMessages)
        for (const auto& m : *turn.promptMessages) {
            chat::Message kept;
            kept.role = m.role;
            kept.content = m.content;
            kept.tool_calls = m.tool_calls;
            kept.tool_call_id = m.tool_call_id;
            record->messages.push_back(std::move(kept));
        }
    chat::Message final;
    final.role = "assistant";
    final.content = turn.reasoning ? "<think>" + *turn.reasoning + "</think>" + turn.answer : turn.answer;
    if (!turn.toolCalls.empty()) final.tool_calls = turn.toolCalls;
    record->messages.push_back(std::move(final));
    return record;
}

void storeResponse(ResponseStore& store, const FinishedTurn& turn) { store.put(makeStoredResponse(turn)); }

}  // namespace responses
