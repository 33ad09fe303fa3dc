#pragma once
// For tests only: installs a session's progress, display and cancel hooks.
// No engine call sets them and the server runs without them; a test that
// watches a sync's chunks or stops it midway sets them here.
#include "keel/keel_session.h"

struct keel_session_hooks {
    keel_progress_fn progress = nullptr;
    void* progress_user = nullptr;
    keel_progress_fn display = nullptr;
    void* display_user = nullptr;
    keel_cancel_fn cancel = nullptr;
    void* cancel_user = nullptr;
};

inline void keel_session_install_hooks(keel_session* session, const keel_session_hooks& hooks) {
    session->progress_fn = hooks.progress;
    session->progress_user = hooks.progress_user;
    session->display_fn = hooks.display;
    session->display_user = hooks.display_user;
    session->cancel_fn = hooks.cancel;
    session->cancel_user = hooks.cancel_user;
}
