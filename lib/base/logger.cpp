#include "base/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>

namespace base::logging {
namespace {

std::atomic<Level> g_level{Level::info};

// Every writer to standard error in the process shares this lock.
std::mutex g_stderr_mutex;

struct FileSink {
    std::mutex mutex;
    int fd = -1;
    std::uint64_t bytes = 0;
    char path[1024] = {};
    std::size_t path_len = 0;
    std::atomic<bool> enabled{false};
};
FileSink g_sink;

constexpr std::size_t kMaxPath = 1023;

// Writes formatted text to standard error through a 64-byte buffer on the
// stack, so a line of any length is written without heap allocation.
class StderrWriter {
public:
    ~StderrWriter() { flush(); }
    void put(char c) {
        if (used_ == sizeof buffer_) flush();
        buffer_[used_++] = c;
    }
    void flush() {
        if (used_ > 0) std::fwrite(buffer_, 1, used_, stderr);
        used_ = 0;
    }

private:
    char buffer_[64];
    std::size_t used_ = 0;
};

struct StderrIterator {
    using iterator_category = std::output_iterator_tag;
    using value_type = void;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = void;

    StderrWriter* writer;
    StderrIterator& operator*() { return *this; }
    StderrIterator& operator=(char c) {
        writer->put(c);
        return *this;
    }
    StderrIterator& operator++() { return *this; }
    StderrIterator operator++(int) { return *this; }
};

void writeStderrLocked(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    std::clearerr(stderr);
}

// Writes all of `data` or gives up at the first failed write.
bool writeAll(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t written = ::write(fd, data, n);
        if (written < 1) return false;
        data += written;
        n -= static_cast<std::size_t>(written);
    }
    return true;
}

// Moves the full log to its ".1" backup and starts a new file. Called with the sink mutex held.
void rotateLocked() {
    char backup[sizeof g_sink.path + 2];
    std::memcpy(backup, g_sink.path, g_sink.path_len);
    std::memcpy(backup + g_sink.path_len, ".1", 3);
    // When the rename fails the current file is kept and written on; the next line tries again.
    if (::rename(g_sink.path, backup) != 0) return;
    ::close(g_sink.fd);
    g_sink.bytes = 0;
    g_sink.fd = ::open(g_sink.path, O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (g_sink.fd < 0) g_sink.enabled.store(false, std::memory_order_release);
}

}  // namespace

std::optional<Level> levelFromString(std::string_view word) {
    if (word == "error") return Level::error;
    if (word == "warn") return Level::warn;
    if (word == "info") return Level::info;
    if (word == "debug") return Level::debug;
    return std::nullopt;
}

void setLevel(Level level) { g_level.store(level, std::memory_order_relaxed); }
Level level() { return g_level.load(std::memory_order_relaxed); }

void emitLine(fmt::string_view format, fmt::format_args args) {
    try {
        // The file copy holds at most kLineBuffer bytes, the marker included.
        char buffer[kLineBuffer];
        constexpr std::size_t capacity = kLineBuffer - kTruncationMarker.size();
        const auto formatted = fmt::vformat_to_n(buffer, capacity, format, args);
        const bool whole = formatted.size + 1 <= capacity;
        {
            std::lock_guard lock(g_stderr_mutex);
            if (whole) {
                buffer[formatted.size] = '\n';
                writeStderrLocked(std::string_view(buffer, formatted.size + 1));
            } else {
                // The standard-error copy is always whole.
                StderrWriter writer;
                fmt::vformat_to(StderrIterator{&writer}, format, args);
                writer.put('\n');
                writer.flush();
                std::fflush(stderr);
                std::clearerr(stderr);
            }
        }
        if (!g_sink.enabled.load(std::memory_order_acquire)) return;
        if (whole) {
            writeToSink(std::string_view(buffer, formatted.size + 1));
        } else {
            std::memcpy(buffer + capacity, kTruncationMarker.data(), kTruncationMarker.size());
            writeToSink(std::string_view(buffer, kLineBuffer));
        }
    } catch (...) {
        // A log call never fails towards its caller.
    }
}

void writeStderr(std::string_view text) {
    std::lock_guard lock(g_stderr_mutex);
    writeStderrLocked(text);
}

base::Result<std::string> defaultLogPath(std::string_view home, std::uint16_t port) {
    std::string path = fmt::format("{}/.vantor/logs/vantor-{}.log", home, port);
    if (path.size() > kMaxPath) return base::fail("InvalidLogPath");
    return path;
}

base::Result<void> openFile(std::string_view path) {
    if (path.empty() || path.size() > kMaxPath) return base::fail("InvalidLogPath");
    const std::string file(path);
    // The log can hold prompts: the folders it creates and the file are private to the owner.
    const std::size_t last_slash = file.rfind('/');
    if (last_slash != std::string::npos && last_slash > 0) {
        for (std::size_t i = 1; i <= last_slash; ++i) {
            if (file[i] == '/') ::mkdir(file.substr(0, i).c_str(), 0700);
        }
    }
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return base::fail("OpenLogFileFailed");
    // A file that already existed keeps its mode through open(): narrow it too.
    if (::fchmod(fd, 0600) != 0) {
        ::close(fd);
        return base::fail("OpenLogFileFailed");
    }
    {
        std::lock_guard lock(g_sink.mutex);
        if (g_sink.fd >= 0) ::close(g_sink.fd);
        g_sink.fd = fd;
        const off_t end = ::lseek(fd, 0, SEEK_END);
        g_sink.bytes = end < 0 ? 0 : static_cast<std::uint64_t>(end);
        std::memcpy(g_sink.path, file.data(), file.size());
        g_sink.path[file.size()] = '\0';
        g_sink.path_len = file.size();
        g_sink.enabled.store(true, std::memory_order_release);
    }
    info("Logging to {} (rotates at {} MB)", path, kRotateBytes >> 20);
    return {};
}

void writeToSink(std::string_view line) {
    std::lock_guard lock(g_sink.mutex);
    if (g_sink.fd < 0) return;
    if (g_sink.bytes != 0 && g_sink.bytes + line.size() > kRotateBytes && g_sink.path_len > 0) {
        rotateLocked();
        if (g_sink.fd < 0) return;
    }
    if (!writeAll(g_sink.fd, line.data(), line.size())) return;
    g_sink.bytes += line.size();
}

void closeFile() {
    std::lock_guard lock(g_sink.mutex);
    g_sink.enabled.store(false, std::memory_order_release);
    if (g_sink.fd >= 0) ::close(g_sink.fd);
    g_sink.fd = -1;
    g_sink.bytes = 0;
    g_sink.path_len = 0;
}

bool fileEnabled() { return g_sink.enabled.load(std::memory_order_acquire); }

}  // namespace base::logging
