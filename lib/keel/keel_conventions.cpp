#include "keel/keel_conventions.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Thrown by keel_fatal_exit inside a recoverable run and caught by that run
// alone: it never leaves the engine.
struct RecoverableFatal {};

// Blocks of at least this size start on a huge-page boundary and ask for huge
// pages: a batched stage's fresh arrays (hundreds of MB at 2,048 tokens) then
// fault in 2 MiB at a time instead of 4 KiB, where 16 threads faulting 4 KiB
// pages at once spent a third of the prefill's processor time in the kernel.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

thread_local int recoverable_depth = 0;
thread_local char last_refusal[512] = "";

void vrefuse(const char* format, va_list args) {
    char line[2048];
    std::vsnprintf(line, sizeof line, format, args);
    std::fputs(line, stderr);
    const char* text = std::strncmp(line, "keel: ", 6) == 0 ? line + 6 : line;
    std::size_t length = std::strlen(text);
    if (length > 0 && text[length - 1] == '\n') --length;
    length = std::min(length, sizeof last_refusal - 1);
    std::memcpy(last_refusal, text, length);
    last_refusal[length] = '\0';
}

const char* colourOf(int kind) {
    switch (kind) {
        case 1: return "\x1b[36m";
        case 2: return "\x1b[32m";
        case 3: return "\x1b[33m";
        case 4: return "\x1b[90m";
        case 5: return "\x1b[38;5;208m";
        case 6: return "\x1b[36m";
        case 7: return "\x1b[32m";
        case 8: return "\x1b[31m";
        default: return "";
    }
}

}  // namespace

int keel_log_is_tty(FILE* stream) {
    const int fd = fileno(stream);
    return fd >= 0 && isatty(fd);
}

int keel_log(FILE* stream, int kind, const char* format, ...) {
    const bool coloured = kind != KEEL_LOG_PLAIN && keel_log_is_tty(stream);
    if (coloured) std::fputs(colourOf(kind), stream);
    va_list args;
    va_start(args, format);
    int result = std::vfprintf(stream, format, args);
    va_end(args);
    if (coloured) result = std::fputs("\x1b[0m", stream);
    return result;
}

void keel_refuse(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vrefuse(format, args);
    va_end(args);
}

const char* keel_last_refusal() { return last_refusal; }

void keel_clear_refusal() { last_refusal[0] = '\0'; }

void keel_fatal(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vrefuse(format, args);
    va_end(args);
    keel_fatal_exit();
}

void keel_fatal_exit() {
    if (recoverable_depth > 0) throw RecoverableFatal{};
    std::exit(1);
}

bool keel_run_recoverable(void (*body)(void* context), void* context) {
    ++recoverable_depth;
    bool completed = true;
    try {
        body(context);
    } catch (const RecoverableFatal&) {
        completed = false;
    }
    --recoverable_depth;
    return completed;
}

void keel_die(const char* message) { keel_fatal("keel: %s\n", message); }

void keel_die_errno(const char* message, const char* path) {
    const int error = errno;
    keel_fatal("keel: %s '%s': %s\n", message, path, std::strerror(error));
}

void* xmalloc(std::size_t size) {
    if (size >= kHugePage) {
        const std::size_t whole = (size + kHugePage - 1) / kHugePage * kHugePage;
        void* block = std::aligned_alloc(kHugePage, whole);
        if (block == nullptr) keel_die("out of memory");
        madvise(block, whole, MADV_HUGEPAGE);  // a hint: 4 KiB pages where the kernel has no huge ones
        return block;
    }
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) keel_die("out of memory");
    return block;
}

void* xcalloc(std::size_t count, std::size_t size) {
    void* block = std::calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
    if (block == nullptr) keel_die("out of memory");
    return block;
}

char* keel_strdup(const char* text) {
    const std::size_t length = std::strlen(text) + 1;
    char* copy = static_cast<char*>(xmalloc(length));
    std::memcpy(copy, text, length);
    return copy;
}

std::uint32_t* xmalloc_zeroed(std::uint64_t count) {
    if (count >= (std::uint64_t{1} << 62)) keel_die("allocation size overflow");
    const std::size_t bytes = static_cast<std::size_t>(count * 4);
    auto* block = static_cast<std::uint32_t*>(xmalloc(bytes == 0 ? 1 : bytes));
    std::memset(block, 0, bytes);
    return block;
}

double now_sec() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}
