// The relays between a session's hooks and the prefills that report to them.
#include <cstring>

#include "keel/keel_session.h"

// Passes progress and cancel calls between a prefill and the session's hooks, and on the way
// records finished chunks as the session's tokens, so an interrupted sync still holds a usable
// prefix.
void keel_session_report_progress(keel_session* session, const char* label, std::uint64_t done, std::uint64_t total) {
    if (session == nullptr || label == nullptr || session->progress_fn == nullptr) return;
    session->progress_fn(session->progress_user, label, done, total);
}

int keel_session_note_prefill_progress(void* user, const char* label, std::uint64_t done, std::uint64_t total) {
    const auto* relay = static_cast<const keel_prefill_progress_relay*>(user);
    if (relay == nullptr || relay->session == nullptr || relay->prompt == nullptr) return 0;
    keel_session* s = relay->session;
    const keel_tokens* prompt = relay->prompt;
    // A done of 0 would mark an empty timeline valid; one above the length would read past the
    // prompt's items.
    if (label != nullptr && std::strcmp(label, "prefill_chunk") == 0 && done >= 1 &&
        done <= static_cast<std::uint64_t>(prompt->length)) {
        // Rebuilt from the prompt's start, since done counts held tokens too: 100 held and done
        // 300 gives items 0 to 299.
        s->tokens.length = 0;
        for (std::uint64_t i = 0; i < done; ++i) keel_tokens_push(&s->tokens, prompt->items[i]);
        s->valid = 1;
        s->mtp_draft_ready = 0;
    }
    // Runs after the commit, so the caller's hook sees the updated session.
    return relay->progress_fn != nullptr ? relay->progress_fn(relay->progress_user, label, done, total) : 0;
}

int keel_session_cancelled_cb(void* user) {
    const auto* s = static_cast<const keel_session*>(user);
    // With no hook this returns 0, which the sync reads as carry on.
    return s != nullptr && s->cancel_fn != nullptr ? s->cancel_fn(s->cancel_user) : 0;
}
