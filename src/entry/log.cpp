/*
 * Sends each emitted line to standard error and, while a log file is open, to that file as well,
 * moving the file aside to a single backup when it would outgrow its limit. emitLine formats into
 * a stack buffer, writes standard error under one lock, releases it, and then hands the line to
 * writeToSink, which takes a second lock. openFile and closeFile change the shared file state
 * under that second lock. An atomic flag lets emitLine skip the file without locking when none is
 * open.
 */
#include "entry/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace logging {
namespace {

// Atomic so that the level can be changed while other threads log; relaxed order is enough because
// no other data is published with it.
std::atomic<Level> g_level{Level::info};

// Every writer to standard error in the process shares this lock.
std::mutex g_stderr_mutex;

// The mutex guards the descriptor, the byte count and the path. The flag alone is read without it,
// as a cheap early test, so a writer has to check the descriptor again once it holds the lock. The
// path is kept NUL-terminated because rotation passes it to rename and open.
struct FileSink {
    std::mutex mutex;
    int fd = -1;
    std::uint64_t bytes = 0;
    char path[1024] = {};
    std::size_t path_len = 0;
    std::atomic<bool> enabled{false};
};
FileSink g_sink;


}  // namespace

// The match is exact and case-sensitive: "warn" is accepted, while "WARN" and "warning" give no
// value and leave the decision to the caller.
std::optional<Level> levelFromString(std::string_view word) {
    if (word == "error") return Level::error;
    if (word == "warn") return Level::warn;
    if (word == "info") return Level::info;
    if (word == "debug") return Level::debug;
    return std::nullopt;
}

void setLevel(Level level) { g_level.store(level, std::memory_order_relaxed); }
Level level() { return g_level.load(std::memory_order_relaxed); }

// Does not look at the level, so filtering has to happen before the call. The two locks are taken
// one after the other, so lines of two threads may stand in a different order in the file than on
// standard error.
void emitLine(fmt::string_view format, fmt::format_args args) {
    char buffer[kLineBuffer];
    const std::size_t capacity = kLineBuffer - kTruncationMarker.size();
    // fmt reports the full length of the text even when it writes less, so result.size shows
    // whether the line fitted into the buffer.
    auto result = fmt::vformat_to_n(buffer, capacity - 1, format, args);
    {
        std::lock_guard lock(g_stderr_mutex);
        if (result.size <= capacity - 1) {
            std::fwrite(buffer, 1, result.size, stderr);
        } else {
            // The standard-error copy is always whole.
            fmt::vprint(stderr, format, args);
        }
        std::fputc('\n', stderr);
        std::fflush(stderr);
        // The error flag of a stdio stream stays set until it is cleared, so one failed write
        // would otherwise mark the stream for the rest of the run.
        std::clearerr(stderr);
    }
    if (!g_sink.enabled.load(std::memory_order_acquire)) return;
    if (result.size + 1 <= capacity) {
        buffer[result.size] = '\n';
        writeToSink(std::string_view(buffer, result.size + 1));
    } else {
        std::memcpy(buffer + capacity, kTruncationMarker.data(), kTruncationMarker.size());
        writeToSink(std::string_view(buffer, kLineBuffer));
    }
}

// The port in the name gives servers on different ports separate files, for example
// vantor-11234.log. The length limit is the one openFile applies: 1023 characters plus the
// terminator fill the path array.
base::Result<std::string> defaultLogPath(std::string_view home, std::uint16_t port) {
    std::string path = fmt::format("{}/.vantor/logs/vantor-{}.log", home, port);
    if (path.size() >= 1024) return base::fail("InvalidLogPath");
    return path;
}

// May be called again while a file is open: the new file is opened first, and the old descriptor
// is closed only after that succeeded, so a failure leaves the current log running.
base::Result<void> openFile(std::string_view path) {
    if (path.empty() || path.size() > 1023) return base::fail("InvalidLogPath");
    std::string p(path);
    // The log can hold prompts: its folders and the file are private to the owner.
    for (std::size_t i = 1; i < p.size(); ++i) {
        // Creates the outer folders from left to right, since mkdir makes one level at a time; for
        // /a/b/c.log this makes /a, and the statement after the loop makes /a/b. Results are
        // ignored because a folder that exists already also counts as an error; a real failure
        // shows when the file is opened.
        if (p[i] == '/' && i < p.rfind('/')) ::mkdir(p.substr(0, i).c_str(), 0700);
    }
    if (auto slash = p.rfind('/'); slash != std::string::npos && slash > 0) ::mkdir(p.substr(0, slash).c_str(), 0700);
    int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return base::fail("OpenLogFileFailed");
    {
        std::lock_guard lock(g_sink.mutex);
        if (g_sink.fd >= 0) ::close(g_sink.fd);
        g_sink.fd = fd;
        // An existing file is continued, so its present size has to count towards the rotation
        // limit.
        off_t end = ::lseek(fd, 0, SEEK_END);
        g_sink.bytes = end < 0 ? 0 : static_cast<std::uint64_t>(end);
        std::memcpy(g_sink.path, p.data(), p.size());
        g_sink.path[p.size()] = '\0';
        g_sink.path_len = p.size();
        g_sink.enabled.store(true, std::memory_order_release);
    }
    // Logged after the block has released the sink mutex: writeToSink locks it again, and a
    // std::mutex locked twice by one thread would deadlock.
    info("Logging to {} (rotates at {} MB)", path, kRotateBytes >> 20);
    return {};
}

void writeToSink(std::string_view line) {
    std::lock_guard lock(g_sink.mutex);
    // closeFile may have run between the flag test in emitLine and this lock; the descriptor is
    // then -1 and the line is dropped.
    if (g_sink.fd < 0) return;
    // Rotation comes before the write, so a line is never split over two files. With a limit of
    // 100 bytes, a file of 90 still takes a line of 10 but rotates for one of 11. An empty file is
    // never rotated, so a line longer than the limit does not push the backup out for nothing.
    if (g_sink.bytes != 0 && g_sink.bytes + line.size() > kRotateBytes && g_sink.path_len > 0) {
        char backup[1030];
        std::snprintf(backup, sizeof backup, "%s.1", g_sink.path);
        // rename replaces an earlier backup, which keeps their number at one. The open descriptor
        // follows the renamed file, so it has to be closed and the path opened anew.
        if (::rename(g_sink.path, backup) == 0) {
            ::close(g_sink.fd);
            g_sink.fd = ::open(g_sink.path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            g_sink.bytes = 0;
            if (g_sink.fd < 0) {
                // With no file left to write to, later lines stop at the flag in emitLine until
                // openFile succeeds again.
                g_sink.enabled.store(false, std::memory_order_release);
                return;
            }
        }
        // When the rename fails the current file is kept and written on past the threshold.
    }
    const char* data = line.data();
    std::size_t n = line.size();
    // write may take only part of the data: if 60 of 100 bytes went out, the next round offers the
    // remaining 40.
    while (n > 0) {
        ssize_t w = ::write(g_sink.fd, data, n);
        if (w < 1) return;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    g_sink.bytes += line.size();
}

// Safe to repeat, since a descriptor of -1 is not closed again. The flag is cleared first to turn
// new writers away, and those already waiting for the lock find no descriptor.
void closeFile() {
    std::lock_guard lock(g_sink.mutex);
    g_sink.enabled.store(false, std::memory_order_release);
    if (g_sink.fd >= 0) ::close(g_sink.fd);
    g_sink.fd = -1;
    g_sink.bytes = 0;
    g_sink.path_len = 0;
}

bool fileEnabled() { return g_sink.enabled.load(std::memory_order_acquire); }

}  // namespace logging
