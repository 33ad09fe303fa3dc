#pragma once
// The instance lock: one engine per machine. The lock file (KEEL_LOCK_FILE,
// else /tmp/keel.lock) is created with mode 0600 if missing, must be a
// regular file reached without a symbolic link, is locked exclusively with
// flock and holds "<pid>\n" while the lock lasts. A second open in this
// process is refused naming the model that holds the lock; one in another
// process, naming that process's pid.
#include <cstdint>

// 0 when taken for the engine of model_path (and kept until
// keel_release_instance_lock or exit); 1 after one line saying why not.
int keel_acquire_instance_lock(const char* model_path);
