#pragma once
// The CPU worker pool: one process-wide set of threads running one job at a
// time. A job is a row function called on contiguous chunks: with n
// participants and chunk = ceil(rows / n), chunk k is [k chunk, min((k + 1)
// chunk, rows)); the calling thread runs chunk 0, and every participant
// claims further chunks from a shared counter until none is left, so a
// worker slow to wake or short of a core leaves its chunk to the others (a
// job never waits for a worker that did not come in). An empty range is not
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
// Runs fn over rows [0, rows) in chunks of `piece` rows (the last may be
// shorter); jobs below min_rows run inline as one call (0, rows), nested
// jobs and pools of one thread inline piece by piece.
void keel_parallel_for_pieces(std::uint64_t rows, keel_row_fn fn, void* ctx, std::uint64_t piece,
                              std::uint64_t min_rows);
// Runs fn over rows [0, rows) in claims that shrink as the job goes: each
// takes about 1 / (2 x participants) of the rows still unclaimed, in whole
// grains and at least one (the last may be shorter). The first claims are
// long runs of rows that the hardware prefetcher streams; the last are
// single grains, so the participants finish at about the same time even
// when their cores run at different rates. Jobs below min_rows or of no
// more than one grain, nested jobs and pools of one thread run inline as
// one call (0, rows); an empty range is not called.
void keel_parallel_for_shrinking(std::uint64_t rows, keel_row_fn fn, void* ctx, std::uint64_t grain,
                                 std::uint64_t min_rows);
// Stops and joins the workers and forgets the option: the next parallel call
// starts a fresh pool.
void keel_threads_shutdown();
// The engine's CPU-threads option (1 or more; 0 for none), read when the pool starts.
void keel_threads_set_option(std::int32_t threads);
