#pragma once
// The CPU worker pool: one process-wide set of threads running one job at a
// time. A job is a row function called on contiguous chunks: with n
// participants and chunk = ceil(rows / n), participant k (0 = the calling
// thread) gets [k chunk, min((k + 1) chunk, rows)); an empty range is not
// called. Jobs below min_rows, jobs submitted from inside a chunk and pools
// of one thread run inline as one call (0, rows).
//
// The size is fixed when the pool starts: the engine's CPU-threads option if
// set, else KEEL_THREADS when it parses to a positive number, else the
// online processors capped at 12; then clamped to 1..32.
#include <cstdint>

typedef void (*keel_row_fn)(void* ctx, std::uint64_t first_row, std::uint64_t end_row);

// Products of fewer rows than this run on the calling thread alone.
constexpr std::uint64_t keel_parallel_min_rows = 512;

// Starts the pool if it has not started.
void keel_threads_init();
// Participants of the pool, the calling thread included (starts it).
std::uint32_t keel_threads_size();
// Runs fn over rows [0, rows) and returns when all are done.
void keel_parallel_for_min_rows(std::uint64_t rows, keel_row_fn fn, void* ctx, std::uint64_t min_rows);
// Runs fn over rows [0, rows) in pieces of `piece` rows (the last may be
// shorter) that the participants take from a shared counter until none is
// left, so a participant that loses its core for a while leaves its rows to
// the others; jobs below min_rows run inline as one call (0, rows).
void keel_parallel_for_pieces(std::uint64_t rows, keel_row_fn fn, void* ctx, std::uint64_t piece,
                              std::uint64_t min_rows);
// Stops and joins the workers and forgets the option: the next parallel call
// starts a fresh pool.
void keel_threads_shutdown();
// The engine's CPU-threads option (1 or more; 0 for none), read when the pool starts.
void keel_threads_set_option(std::int32_t threads);
