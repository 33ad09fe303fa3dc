#pragma once
// How every part of the keel engine prints, gives up, allocates and reads the
// clock. Messages go to standard error with the "keel: " prefix written in
// their own format strings; a condition the engine cannot continue from
// prints one line and ends the process with status 1. Colour escapes are
// written only to a terminal.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

// Colour kinds of keel_log: 0 plain, 1 cyan, 2 green, 3 yellow, 4 grey,
// 5 orange (the engine's warning colour), 6 cyan, 7 green, 8 red; a larger
// kind writes no colour but still the reset.
enum : int { KEEL_LOG_PLAIN = 0, KEEL_LOG_WARNING = 5 };

// True when the stream has a descriptor and that descriptor is a terminal.
int keel_log_is_tty(FILE* stream);

// printf-style output; on a terminal a non-zero kind wraps the text in its
// colour and the reset sequence.
int keel_log(FILE* stream, int kind, const char* format, ...) __attribute__((format(printf, 3, 4)));

// A refusal's line, printf-style and written as every other line ("keel: "
// and a newline in the format), on standard error; the line without its
// prefix and newline becomes this thread's last refusal, which the engine
// open hands its caller.
void keel_refuse(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The text of this thread's last refusal, "" when there was none since
// keel_clear_refusal.
const char* keel_last_refusal();
void keel_clear_refusal();
// keel_refuse, then keel_fatal_exit.
[[noreturn]] void keel_fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "keel: <message>" on standard error, then exit status 1.
[[noreturn]] void keel_die(const char* message);
// Ends the process with status 1 once the caller has printed its line; inside
// keel_run_recoverable on the same thread it returns to that call instead.
[[noreturn]] void keel_fatal_exit();
// Runs body(context). A condition that would end the process inside it, on
// this thread, still prints its line but makes this return false instead;
// what the body built and stored where the caller can reach it stays there
// for the caller to release. The engine open runs its sequence this way, so
// a bad file refuses the open and leaves the process up.
bool keel_run_recoverable(void (*body)(void* context), void* context);
// "keel: <message> '<path>': <errno text>" on standard error, then exit status 1.
[[noreturn]] void keel_die_errno(const char* message, const char* path);

// Allocation that never returns null: a failed allocation dies with "out of
// memory". Blocks are released with free(). xmalloc's blocks of 2 MiB and
// more are backed by huge pages where the kernel allows.
void* xmalloc(std::size_t size);
void* xcalloc(std::size_t count, std::size_t size);
char* keel_strdup(const char* text);
// count zeroed 32-bit elements (one byte for a count of 0).
std::uint32_t* xmalloc_zeroed(std::uint64_t count);
// An xmalloc block owned: count values of T, not initialised.
struct keel_freer {
    void operator()(void* block) const { std::free(block); }
};
template <class T>
using keel_block = std::unique_ptr<T[], keel_freer>;
template <class T>
keel_block<T> keel_block_of(std::uint64_t count) {
    return keel_block<T>(static_cast<T*>(xmalloc((count == 0 ? 1 : count) * sizeof(T))));
}

// The monotonic clock in seconds; only differences mean anything.
double now_sec();

// Byte counts of memory planning saturate at 2^64 - 1 instead of wrapping.
inline std::uint64_t keel_sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
inline std::uint64_t keel_sat_mul(std::uint64_t a, std::uint64_t b) {
    return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b;
}
