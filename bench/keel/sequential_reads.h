#pragma once
// The streaming benches' baseline read: a file's pages dropped, then one
// thread's sequential 8 MiB preads over its first bytes.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "../fastest.h"

namespace keel_bench {

inline void drop_pages(int fd) {
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
}

// One thread, sequential 8 MiB preads over the first `bytes` of the file
// (`fd` may be opened with O_DIRECT; the drop goes through `cached`), into
// a buffer whose pages are there before timing (huge pages where the
// system gives them: O_DIRECT requests are as large as memory runs
// unbroken). Seconds, or -1 when a read fails.
inline double sequential_seconds(int cached, int fd, std::uint64_t bytes) {
    drop_pages(cached);
    struct Freed {
        void operator()(char* p) const { std::free(p); }
    };
    constexpr std::size_t kBuffer = 8 << 20;
    const std::unique_ptr<char, Freed> memory(static_cast<char*>(std::aligned_alloc(2 << 20, kBuffer)));
    ::madvise(memory.get(), kBuffer, MADV_HUGEPAGE);
    std::memset(memory.get(), 0, kBuffer);
    const std::span<char> buffer(memory.get(), kBuffer);
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t at = 0; at < bytes;) {
        const ssize_t r = ::pread(fd, buffer.data(), std::min<std::uint64_t>(buffer.size(), bytes - at), static_cast<off_t>(at));
        if (r <= 0) return -1;
        at += static_cast<std::uint64_t>(r);
    }
    return benchsupport::secondsSince(start);
}

}  // namespace keel_bench
