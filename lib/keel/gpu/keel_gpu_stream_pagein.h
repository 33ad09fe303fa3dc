#pragma once
// Layer page-in under SSD streaming: while the GPU works on one prefill
// layer, background threads bring the next layer's file bytes into the page
// cache, so the GPU does not stall on them. A job covers the layer's spans
// (all its tensors, or the ones a decode keeps mapped), each span split
// into page-aligned pieces over 1 to 16 threads, and brings them in one of
// four ways: pread into a 1 MiB buffer, read-ahead advice (handed to the
// streaming read-ahead adviser thread), posix_madvise WILLNEED on the
// mapping, or that advice followed by a read of one byte of every page.
//
// A job is owned by the inference thread, which starts and joins it; its
// threads write only their own worker slot. A started job must be joined
// before it is reused or dropped; join zeroes it. Up to four jobs run ahead
// in a queue (a fifth record serves a synchronous page-in).
#include <pthread.h>

#include <cstdint>
#include <optional>

struct keel_model;
struct keel_weights;

enum class keel_stream_pagein_mode : std::uint8_t { touch, pread, readahead, madvise };

struct keel_stream_pagein_range {
    std::uint64_t offset, length;
};

struct keel_stream_pagein_job;

// One thread's share: ranges first, first + stride, first + 2 stride, ...
struct keel_stream_pagein_worker {
    keel_stream_pagein_job* job;
    std::uint32_t first, stride;
    std::uint64_t bytes_done;
    double elapsed_ms;
    bool ok;
    std::uint8_t checksum;  // XOR of the bytes read, so no read can be dropped
};

struct keel_stream_pagein_job {
    const keel_model* model;
    keel_stream_pagein_range* ranges;
    pthread_t* threads;
    keel_stream_pagein_worker* workers;
    std::uint32_t range_count, thread_count;
    std::uint32_t layer, tokens, span_count;
    std::uint64_t bytes_requested, bytes_done;  // saturating
    double thread_ms;                           // the longest thread's time, when profiling
    keel_stream_pagein_mode mode;
    bool profile, started, ok;
    std::uint8_t checksum;
};

// Splits [offset, offset + length) over at most `threads` ranges into
// `out`: each piece is length / threads, rounded down to whole pages when
// above one page (a piece of 0 means the whole span); the last range, or
// the one that finds less than a piece left, takes the rest. Returns the
// number of ranges.
std::uint32_t keel_gpu_stream_pagein_split(std::uint64_t offset, std::uint64_t length, std::uint32_t threads, std::uint64_t page,
                                           keel_stream_pagein_range* out);
// KEEL_METAL_STREAMING_PREFILL_LAYER_PREPARE_THREADS, else ..._PAGEIN_THREADS
// (the first set and non-empty), else 8; not a whole decimal or 0: 1; at
// most 16.
std::uint32_t keel_gpu_stream_pagein_threads();
// The workers of a batch's selected-expert madvise: KEEL_METAL_STREAMING_
// PREFILL_SELECTED_PREPARE_THREADS, else ..._SELECTED_MADVISE_THREADS, else
// the two layer job switches above (the first set and non-empty; the same
// reading), else 8.
std::uint32_t keel_gpu_stream_pagein_selected_threads();
// Whether a mode is switched on (pread by default; touch and read-ahead
// only when asked for; KEEL_METAL_DISABLE_STREAMING_PREFILL_LAYER_PREPARE
// turns off all but touch).
bool keel_gpu_stream_pagein_mode_enabled(keel_stream_pagein_mode mode);

// The jobs a streaming prefill chunk runs: touch when switched on, else
// read-ahead, else pread (the default), else madvise; none without streaming
// or with every mode off.
std::optional<keel_stream_pagein_mode> keel_gpu_stream_pagein_chunk_mode(bool streaming);
// How many layers the jobs run ahead (KEEL_METAL_STREAMING_PREFILL_LAYER_
// PREPARE_AHEAD: a whole non-zero number, at most 4; else 1) and whether
// they overlap the GPU's work at all (no ..._NO_OVERLAP switch set).
std::uint32_t keel_gpu_stream_pagein_depth();
bool keel_gpu_stream_pagein_overlap();

// Starts `job` (zeroed first) over layer `layer`'s spans: its decode spans
// with `decode_spans`, all its tensors otherwise. True when it started, or
// when the mode is switched off (nothing started); false for a missing
// model or weights, a layer past the count, no spans, or a thread that
// could not be made (after its line; the threads made are joined).
bool keel_gpu_stream_pagein_start(const keel_model* model, const keel_weights* weights, std::uint32_t layer, std::uint32_t tokens,
                                  keel_stream_pagein_mode mode, bool decode_spans, keel_stream_pagein_job* job);
// What a joined job did.
struct keel_stream_pagein_totals {
    std::uint64_t bytes_requested, bytes_done;
    std::uint32_t ranges;
    std::uint8_t checksum;
    double thread_ms;  // the longest thread's, when profiling
    double wait_ms;    // spent joining
};
// Joins every thread, adds up what they did (into `totals` when given)
// and, with a page-in profile switch set, prints the job's line; then frees
// and zeroes the job. True when it was never started or every range
// succeeded.
bool keel_gpu_stream_pagein_join(keel_stream_pagein_job* job, keel_stream_pagein_totals* totals = nullptr);

// The same without the profile line; a join error prints "keel: Metal
// streaming prefill <what> page-in join failed: <error>".
bool keel_gpu_stream_pagein_join_quiet(keel_stream_pagein_job* job, keel_stream_pagein_totals* totals, const char* what);

// Starts `job` over a copy of the given ranges in `mode` on `threads`
// threads (1 to 16), thread i taking ranges i, i + threads, ...; false for
// no model or no ranges, or a thread that could not be made (after
// "keel: Metal streaming prefill selected page-in thread|worker failed").
bool keel_gpu_stream_pagein_start_ranges(const keel_model* model, const keel_stream_pagein_range* ranges, std::uint32_t count,
                                         std::uint32_t layer, std::uint32_t tokens, keel_stream_pagein_mode mode, std::uint32_t threads,
                                         bool profile, keel_stream_pagein_job* job);

// The jobs a prefill chunk runs ahead of the GPU: records 0..3 are the
// queue, record 4 the spare for a synchronous page-in.
struct keel_stream_pagein_queue {
    keel_stream_pagein_job jobs[5];
    std::uint32_t layers[5];
    bool active[5];
};
struct keel_stream_pagein_request {
    const keel_model* model;
    const keel_weights* weights;
    std::uint32_t tokens;
    keel_stream_pagein_mode mode;
    bool decode_spans;
};
// Starts `layer`'s job in the first free record of the first `depth`
// unless one of them already runs it; all busy prints "keel: Metal
// streaming prefill prepare queue is full before layer <layer>" and fails.
// A layer past the model's count is nothing to do (true).
bool keel_gpu_stream_pagein_start_if_needed(keel_stream_pagein_queue* queue, const keel_stream_pagein_request& request,
                                            std::uint32_t layer, std::uint32_t depth);
// Joins the queued job of `layer`, or, when none runs it, pages it in now
// on the spare record. False when the start or the join fails.
bool keel_gpu_stream_pagein_join_layer(keel_stream_pagein_queue* queue, const keel_stream_pagein_request& request, std::uint32_t layer);
// Joins and clears every active record (at a chunk's end, also after a
// failure); true when every join succeeded.
bool keel_gpu_stream_pagein_join_all(keel_stream_pagein_queue* queue);
