#include "keel/keel_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/switches.h"
#include "keel/keel.h"
#include "keel/keel_conventions.h"

namespace {

int g_lock_fd = -1;
std::string g_holder;  // the model of the engine that holds the lock

std::string lock_path() {
    const auto& path = base::switches().keel_lock_file;
    return path && !path->empty() ? *path : "/tmp/keel.lock";
}

// The pid another holder wrote, or 0 when the file holds no positive number.
long holder_pid(int fd) {
    char text[64] = {};
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return 0;
    const long pid = std::strtol(text, nullptr, 10);
    return pid >= 1 ? pid : 0;
}

int refuse(int fd, const char* format, const char* path, int error) {
    keel_refuse(format, path, std::strerror(error));
    close(fd);
    return 1;
}

}  // namespace

int keel_acquire_instance_lock(const char* model_path) {
    // flock would refuse this process's own second open as one of another
    // process; say what is really open instead.
    if (g_lock_fd >= 0) {
        keel_refuse("keel: another keel model is already open in this process (%s); keel serves one model at a time\n",
                    g_holder.c_str());
        return 1;
    }
    const std::string path = lock_path();
    // No symbolic link: in a shared folder one could point the truncation
    // below at another user's file.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        keel_refuse("keel: failed to open lock file %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0) return refuse(fd, "keel: failed to open lock file %s: %s\n", path.c_str(), errno);
    if (!S_ISREG(info.st_mode)) return refuse(fd, "keel: failed to open lock file %s: %s\n", path.c_str(), EINVAL);
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return refuse(fd, "keel: failed to lock %s: %s\n", path.c_str(), errno);
        const long pid = holder_pid(fd);
        if (pid != 0)
            keel_refuse("keel: another keel process is already running (pid %ld); refusing to start\n", pid);
        else
            keel_refuse("keel: another keel process is already running; refusing to start\n");
        close(fd);
        return 1;
    }
    if (ftruncate(fd, 0) != 0) return refuse(fd, "keel: failed to truncate lock file %s: %s\n", path.c_str(), errno);
    const std::string pid = std::to_string(static_cast<long>(getpid())) + "\n";
    if (pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
        return refuse(fd, "keel: failed to write lock file %s: %s\n", path.c_str(), errno);
    g_lock_fd = fd;
    g_holder = model_path;
    static bool registered = false;
    if (!registered) registered = std::atexit(keel_release_instance_lock) == 0;
    return 0;
}

void keel_release_instance_lock() {
    if (g_lock_fd < 0) return;
    close(g_lock_fd);
    g_lock_fd = -1;
    g_holder.clear();
}
