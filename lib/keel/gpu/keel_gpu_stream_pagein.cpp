/*
 * Brings a layer's spans, or a caller's list of ranges, into the page cache on threads made for
 * each job. A start call plans the ranges, and launch gives each thread a worker slot that walks
 * them with a fixed stride through prepare_range, which acts by the job's mode. Joining waits for
 * the threads, adds up the slots and frees the job. No lock is needed, since a slot is read only
 * after its thread is joined, but the job must keep its address until then because the workers
 * point to it. The queue functions at the end track jobs by layer.
 */
#include "keel/gpu/keel_gpu_stream_pagein.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/switches.h"
#include "keel/gpu/keel_gpu_stream_readahead.h"
#include "keel/keel_conventions.h"
#include "keel/keel_gguf.h"
#include "keel/keel_spans.h"
#include "keel/keel_variant.h"

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

constexpr u32 kDefaultThreads = 8, kMaxThreads = 16;
// Size of the scratch buffer that each read_range call allocates, and so the most that one pread
// asks for.
constexpr u64 kReadBuffer = 1048576;

// The steady clock has no meaningful zero, so only differences between two calls are of use.
double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

u64 page_size() { return static_cast<u64>(::sysconf(_SC_PAGESIZE)); }

// A count switch's text: digits only (else 1), 0 → 1, at most 16.
u32 small_count_of(const std::string& text) {
    // The cap is applied after each digit, so a long number cannot overflow: "400" goes 4, 16, 16.
    // A bad character still gives 1 after the cap was reached, so "99x" is 1, not 16.
    u64 value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 1;
        value = std::min<u64>(value * 10 + static_cast<u64>(c - '0'), kMaxThreads);
    }
    return value == 0 ? 1 : static_cast<u32>(value);
}

// Names the mode in the profile line; touch leaves the switch and gets the general word at the
// end.
const char* mode_word(keel_stream_pagein_mode m) {
    switch (m) {
        case keel_stream_pagein_mode::pread: return "pread";
        case keel_stream_pagein_mode::readahead: return "readahead";
        case keel_stream_pagein_mode::madvise: return "madvise";
        case keel_stream_pagein_mode::touch: break;
    }
    return "page-in";
}

// Labels the bytes_done figure of the profile line, which means something different in each mode:
// bytes read, asked for, advised or touched.
const char* done_word(keel_stream_pagein_mode m) {
    switch (m) {
        case keel_stream_pagein_mode::pread: return "read";
        case keel_stream_pagein_mode::readahead: return "requested";
        case keel_stream_pagein_mode::madvise: return "advised";
        case keel_stream_pagein_mode::touch: break;
    }
    return "touched";
}

// The whole pages around [offset, offset + length), clamped to the
// mapping; false when the rounding overflows.
bool page_round(u64 offset, u64 length, u64 size, u64& start, u64& bytes) {
    // With 4096-byte pages, offset 5000 and length 4000 give start 4096 and an end of 9000 rounded
    // up to 12288, so 8192 bytes; in a model of 10000 bytes the end is clamped and 5904 remain.
    // The sum of offset and length is not checked here: prepare_range has already made sure that
    // the range lies inside the model.
    const u64 page = page_size();
    start = offset / page * page;
    const u64 end = offset + length;
    if (end > UINT64_MAX - (page - 1)) return false;
    bytes = std::min((end + page - 1) / page * page, size) - start;
    return true;
}

// Reads the range through one scratch buffer and throws the data away; what counts is that the
// kernel has loaded it. Needs only the descriptor, not the mapping. On failure `done` keeps the
// bytes read so far.
bool read_range(const keel_model& m, u64 offset, u64 length, u64& done, std::uint8_t& checksum) {
    if (m.fd < 0 || offset > static_cast<u64>(INT64_MAX)) return false;
    auto* buffer = static_cast<std::uint8_t*>(xmalloc(kReadBuffer));
    bool ok = true;
    for (u64 at = 0; at < length;) {
        const u64 want = std::min(length - at, kReadBuffer);
        const ssize_t got = ::pread(m.fd, buffer, want, static_cast<off_t>(offset + at));
        // An interrupted call has read nothing, so the same piece is asked for again.
        if (got < 0 && errno == EINTR) continue;
        // Zero means the file ended before the range did, which counts as a failure like a read
        // error. Past this point at least one byte was read, so buffer[n - 1] exists.
        if (got <= 0) {
            ok = false;
            break;
        }
        const u64 n = static_cast<u64>(got);
        done = keel_sat_add(done, n);
        checksum ^= buffer[0] ^ buffer[n - 1];
        // A short read moves on by what came, and the next turn asks for the rest.
        at += n;
    }
    std::free(buffer);
    return ok;
}

// Works on the mapping, in whole pages, so `done` can grow by more than `length`, unlike in
// read_range.
bool advise_range(const keel_model& m, u64 offset, u64 length, u64& done, bool touch, std::uint8_t& checksum) {
    u64 start = 0, bytes = 0;
    if (!page_round(offset, length, m.size, start, bytes)) return false;
    void* at = const_cast<std::uint8_t*>(m.base) + start;
    const int advised = ::posix_madvise(at, bytes, POSIX_MADV_WILLNEED);
    // When the pages are touched anyway, refused advice costs only speed and is ignored; without
    // touching, the advice is all there is, so its error fails the range.
    if (!touch && advised != 0) return false;
    if (touch) {
        const u64 page = page_size();
        // The volatile access keeps the compiler from dropping a read whose value hardly matters.
        // The loop ends within the model's size because page_round clamped `bytes`.
        for (u64 p = start; p < start + bytes; p += page) checksum ^= *static_cast<const volatile std::uint8_t*>(m.base + p);
        checksum ^= *static_cast<const volatile std::uint8_t*>(m.base + offset + length - 1);
    }
    done = keel_sat_add(done, bytes);
    return true;
}

// One range in the job's mode; a range that is empty or reaches past the
// mapping fails in every mode but read-ahead.
bool prepare_range(const keel_stream_pagein_job& job, u64 offset, u64 length, u64& done, std::uint8_t& checksum) {
    const keel_model& m = *job.model;
    // Read-ahead is only a hint: an unsuitable range is passed over without an error, and its
    // length is still counted, so `done` here means requested, not loaded.
    if (job.mode == keel_stream_pagein_mode::readahead) {
        if (m.fd >= 0 && m.base != nullptr && length != 0 && offset < m.size && length <= m.size - offset) {
            const keel_gpu_stream_readahead_range r{offset, length};
            keel_gpu_stream_readahead_queue(m.fd, &r, 1);
        }
        done = keel_sat_add(done, length);
        return true;
    }
    // The offset is compared first so that the subtraction cannot wrap. With size 100, offset 90
    // and length 20, 20 > 10 fails the range.
    if (length == 0 || offset > m.size || length > m.size - offset) return false;
    if (job.mode == keel_stream_pagein_mode::pread) return read_range(m, offset, length, done, checksum);
    // Only the two mapping modes need a base address; pread has returned above.
    return m.base != nullptr && advise_range(m, offset, length, done, job.mode == keel_stream_pagein_mode::touch, checksum);
}

// Thread body. It reports through its worker slot, not its return value, and a worker with no
// range to take still ends with ok set.
void* worker_main(void* arg) {
    auto& w = *static_cast<keel_stream_pagein_worker*>(arg);
    const keel_stream_pagein_job& job = *w.job;
    const double start = job.profile ? now_ms() : 0.0;
    w.ok = true;
    // With 8 threads, worker 2 takes ranges 2, 10, 18 and so on, so no range is shared. The first
    // failure ends this worker only; the others go through their own ranges.
    for (u32 r = w.first; r < job.range_count && w.ok; r += w.stride) {
        w.ok = prepare_range(job, job.ranges[r].offset, job.ranges[r].length, w.bytes_done, w.checksum);
    }
    if (job.profile) w.elapsed_ms = now_ms() - start;
    return nullptr;
}

// Also serves half-built jobs, as free accepts null pointers. Zeroing clears `started`, so a later
// join of the same job finds nothing to do.
void free_job(keel_stream_pagein_job* job) {
    std::free(job->ranges);
    std::free(job->threads);
    std::free(job->workers);
    *job = {};
}

// One set switch turns profiling on for every mode, not just the one it is named after.
bool profiling() {
    const base::Switches& s = base::switches();
    return s.keel_prefill_layer_pagein_profile || s.keel_prefill_layer_pread_profile || s.keel_prefill_layer_madvise_profile ||
           s.keel_prefill_layer_readahead_profile;
}

// The job's ranges from its layer's spans; false when there are none.
bool plan_ranges(const keel_weights* weights, u32 layer, bool decode_spans, keel_stream_pagein_job* job) {
    // The span list belongs to this function and is freed on both ways out; the job keeps only the
    // ranges cut from it. `thread_count` must be set beforehand.
    model_map_span_vec spans{};
    const bool any = decode_spans ? weights_model_map_decode_layer_spans(weights, layer, &spans)
                                  : weights_model_map_spans(weights, layer, layer, false, &spans);
    if (!any) {
        std::free(spans.items);
        return false;
    }
    const u32 t = job->thread_count;
    job->span_count = spans.count;
    // The split yields at most `t` pieces for a span, so t times the span count is room enough: 8
    // threads and 5 spans reserve 40 ranges, of which range_count are used.
    job->ranges = static_cast<keel_stream_pagein_range*>(xcalloc(std::size_t{t} * spans.count, sizeof(keel_stream_pagein_range)));
    for (u32 i = 0; i < spans.count; ++i) {
        const model_map_span& s = spans.items[i];
        // Each span's pieces are appended after those of the spans before it.
        job->range_count += keel_gpu_stream_pagein_split(s.start, s.end - s.start, t, page_size(), job->ranges + job->range_count);
        job->bytes_requested = keel_sat_add(job->bytes_requested, s.end - s.start);
    }
    std::free(spans.items);
    return true;
}

// Starts the job's threads over its ranges; a thread that cannot be made
// prints its line (`what`: "layer" or "selected"), the ones made are joined
// and the job freed.
bool launch(keel_stream_pagein_job* job, const char* what) {
    const u32 t = job->thread_count;
    job->threads = static_cast<pthread_t*>(xcalloc(t, sizeof(pthread_t)));
    // Both arrays are allocated in full before the first thread starts, since running threads hold
    // pointers into `workers`.
    job->workers = static_cast<keel_stream_pagein_worker*>(xcalloc(t, sizeof(keel_stream_pagein_worker)));
    for (u32 i = 0; i < t; ++i) {
        // The slot begins with ok false; worker_main sets it once the thread runs. First index i
        // and stride t divide the ranges among the threads.
        job->workers[i] = {job, i, t, 0, 0.0, false, 0};
        const int err = ::pthread_create(&job->threads[i], nullptr, worker_main, &job->workers[i]);
        if (err == 0) continue;
        std::fprintf(stderr, "keel: Metal streaming prefill %s page-in %s failed: %s\n", what, t == 1 ? "thread" : "worker",
                     std::strerror(err));
        // The threads already made use the job's arrays, so they must finish before those are
        // freed. They are not cancelled and work through their share first.
        for (u32 j = 0; j < i; ++j) ::pthread_join(job->threads[j], nullptr);
        free_job(job);
        return false;
    }
    // Set only when all threads exist; the join functions rely on it to know that every entry of
    // `threads` can be joined.
    job->started = true;
    return true;
}

// The first set, non-empty count switch of `texts` (see small_count_of),
// else the default.
u32 thread_switch(std::initializer_list<const std::optional<std::string>*> texts) {
    // The order of the list is the precedence. An empty text counts as unset, but a malformed one
    // does not: it wins and gives 1 thread instead of passing the choice to the next switch.
    for (const std::optional<std::string>* v : texts) {
        if (v->has_value() && !(*v)->empty()) return small_count_of(**v);
    }
    return kDefaultThreads;
}

}  // namespace

u32 keel_gpu_stream_pagein_split(u64 offset, u64 length, u32 threads, u64 page, keel_stream_pagein_range* out) {
    // For length 100000, 4 threads and 4096-byte pages, 25000 is rounded down to 24576; three
    // ranges take 73728 and the last takes the remaining 26272.
    u64 piece = length / std::max<u32>(threads, 1);
    if (piece > page) piece = piece / page * page;
    // Happens when there are fewer bytes than threads: 3 bytes over 8 threads become one range of
    // 3. Without it the loop below would hand out empty pieces.
    if (piece == 0) piece = length;
    u32 n = 0;
    for (u64 at = 0; at < length; ++n) {
        const u64 left = length - at;
        // The last permitted range takes all that is left, so `out` never gets more than `threads`
        // entries for a count of at least 1. A length of 0 writes none.
        const u64 take = n + 1 == threads || left <= piece ? left : piece;
        out[n] = {offset + at, take};
        at += take;
    }
    return n;
}

u32 keel_gpu_stream_pagein_threads() {
    const base::Switches& s = base::switches();
    return thread_switch({&s.keel_prefill_layer_prepare_threads, &s.keel_prefill_layer_pagein_threads});
}

// The switches for selected experts come first; the layer ones serve only when neither of those is
// set.
u32 keel_gpu_stream_pagein_selected_threads() {
    const base::Switches& s = base::switches();
    return thread_switch({&s.keel_prefill_selected_prepare_threads, &s.keel_prefill_selected_madvise_threads,
                          &s.keel_prefill_layer_prepare_threads, &s.keel_prefill_layer_pagein_threads});
}

// pread and madvise are on unless switched off, while read-ahead and touch must be asked for, and
// their off switch beats their on switch.
bool keel_gpu_stream_pagein_mode_enabled(keel_stream_pagein_mode mode) {
    const base::Switches& s = base::switches();
    switch (mode) {
        case keel_stream_pagein_mode::pread: return !s.keel_no_prefill_layer_prepare && !s.keel_no_prefill_layer_pread;
        case keel_stream_pagein_mode::readahead:
            return s.keel_prefill_layer_readahead && !s.keel_no_prefill_layer_readahead && !s.keel_no_prefill_layer_prepare;
        case keel_stream_pagein_mode::madvise: return !s.keel_no_prefill_layer_prepare && !s.keel_no_prefill_layer_madvise;
        case keel_stream_pagein_mode::touch: break;
    }
    return s.keel_prefill_layer_pagein && !s.keel_no_prefill_layer_pagein;
}

std::optional<keel_stream_pagein_mode> keel_gpu_stream_pagein_chunk_mode(bool streaming) {
    if (!streaming) return std::nullopt;
    using M = keel_stream_pagein_mode;
    // The order decides, as several modes can be on at once. Since pread and madvise are both on
    // by default, madvise is reached only when pread's own off switch is set.
    for (M mode : {M::touch, M::readahead, M::pread, M::madvise})
        if (keel_gpu_stream_pagein_mode_enabled(mode)) return mode;
    return std::nullopt;
}

u32 keel_gpu_stream_pagein_depth() {
    const std::optional<std::string>& text = base::switches().keel_prefill_layer_prepare_ahead;
    // The limit of 4 matches the queue's four records: "9" gives 4, and a malformed text gives 1.
    return text && !text->empty() ? std::min<u32>(small_count_of(*text), 4) : 1;
}

bool keel_gpu_stream_pagein_overlap() {
    const base::Switches& s = base::switches();
    return !s.keel_prefill_layer_prepare_no_overlap && !s.keel_prefill_layer_pagein_no_overlap && !s.keel_no_prefill_layer_prepare_overlap &&
           !s.keel_no_prefill_layer_pagein_overlap;
}

bool keel_gpu_stream_pagein_start(const keel_model* model, const keel_weights* weights, u32 layer, u32 tokens, keel_stream_pagein_mode mode,
                                  bool decode_spans, keel_stream_pagein_job* job) {
    *job = {};
    job->ok = true;
    job->mode = mode;
    job->layer = layer;
    job->tokens = tokens;
    job->profile = profiling();
    // A switched-off mode succeeds before the arguments are looked at. The job stays unstarted,
    // and joining it later succeeds at once.
    if (!keel_gpu_stream_pagein_mode_enabled(mode)) return true;
    if (model == nullptr || weights == nullptr || layer >= keel_active_variant.n_layer) return false;
    job->model = model;
    // Comes before plan_ranges, which sizes and splits the ranges by this count.
    job->thread_count = keel_gpu_stream_pagein_threads();
    if (!plan_ranges(weights, layer, decode_spans, job)) {
        free_job(job);
        return false;
    }
    return launch(job, "layer");
}

// Unlike keel_gpu_stream_pagein_join, this needs a non-null `totals`, which is written even for a
// job that never started.
bool keel_gpu_stream_pagein_join_quiet(keel_stream_pagein_job* job, keel_stream_pagein_totals* totals, const char* what) {
    *totals = {};
    if (!job->started) {
        *job = {};
        return true;
    }
    // Measures how long the caller is held up here, which can be far less than the threads' own
    // running time.
    const double wait_start = now_ms();
    int join_error = 0;
    bool ok = true;
    // Goes on after an error, because every thread has to be done with the arrays before free_job
    // releases them. Only the first join error is kept for the message.
    for (u32 i = 0; i < job->thread_count; ++i) {
        const int err = ::pthread_join(job->threads[i], nullptr);
        if (err != 0 && join_error == 0) join_error = err;
        const keel_stream_pagein_worker& w = job->workers[i];
        ok = ok && err == 0 && w.ok;
        job->bytes_done = keel_sat_add(job->bytes_done, w.bytes_done);
        // The threads run side by side, so the longest time is kept rather than the sum.
        job->thread_ms = std::max(job->thread_ms, w.elapsed_ms);
        job->checksum ^= w.checksum;
    }
    if (join_error != 0) std::fprintf(stderr, "keel: Metal streaming prefill %s page-in join failed: %s\n", what, std::strerror(join_error));
    *totals = {job->bytes_requested, job->bytes_done, job->range_count, job->checksum, job->thread_ms, now_ms() - wait_start};
    free_job(job);
    return ok;
}

bool keel_gpu_stream_pagein_join(keel_stream_pagein_job* job, keel_stream_pagein_totals* totals) {
    // The fields for the profile line are copied now, as the join zeroes the job.
    const bool profile = job->profile && job->started;
    const keel_stream_pagein_mode mode = job->mode;
    const u32 layer = job->layer, tokens = job->tokens, threads = std::max<u32>(job->thread_count, 1);
    keel_stream_pagein_totals t{};
    const bool ok = keel_gpu_stream_pagein_join_quiet(job, &t, "layer");
    if (profile) {
        constexpr double gib = 1073741824.0;
        std::fprintf(stderr,
                     "keel: Metal streaming prefill layer %s layer=%u tokens=%u threads=%u ranges=%u bytes=%.2f GiB wait=%.3f ms "
                     "thread=%.3f ms %s=%.2f GiB ok=%d\n",
                     mode_word(mode), layer, tokens, threads, t.ranges, static_cast<double>(t.bytes_requested) / gib, t.wait_ms,
                     t.thread_ms, done_word(mode), static_cast<double>(t.bytes_done) / gib, ok ? 1 : 0);
    }
    if (totals != nullptr) *totals = t;
    return ok;
}

bool keel_gpu_stream_pagein_start_ranges(const keel_model* model, const keel_stream_pagein_range* ranges, u32 count, u32 layer, u32 tokens,
                                         keel_stream_pagein_mode mode, u32 threads, bool profile, keel_stream_pagein_job* job) {
    *job = {};
    if (model == nullptr || count == 0) return false;
    job->ok = true;
    job->mode = mode;
    job->layer = layer;
    job->tokens = tokens;
    job->profile = profile;
    job->model = model;
    // The count is not lowered to the number of ranges; surplus workers find nothing to take and
    // end at once.
    job->thread_count = std::clamp<u32>(threads, 1, kMaxThreads);
    job->range_count = count;
    job->ranges = static_cast<keel_stream_pagein_range*>(xcalloc(count, sizeof(keel_stream_pagein_range)));
    for (u32 i = 0; i < count; ++i) {
        // The copy lets the caller drop its own array while the threads run. Unlike the layer
        // start, this does not ask whether the mode is switched on.
        job->ranges[i] = ranges[i];
        job->bytes_requested = keel_sat_add(job->bytes_requested, ranges[i].length);
    }
    return launch(job, "selected");
}

bool keel_gpu_stream_pagein_start_if_needed(keel_stream_pagein_queue* q, const keel_stream_pagein_request& r, u32 layer, u32 depth) {
    if (layer >= keel_active_variant.n_layer) return true;
    depth = std::clamp<u32>(depth, 1, 4);
    for (u32 i = 0; i < depth; ++i) {
        if (q->active[i] && q->layers[i] == layer) return true;
    }
    // `depth` doubles as the mark for no free record, since valid slots lie below it.
    u32 slot = depth;
    for (u32 i = 0; i < depth && slot == depth; ++i) {
        if (!q->active[i]) slot = i;
    }
    if (slot == depth) {
        std::fprintf(stderr, "keel: Metal streaming prefill prepare queue is full before layer %u\n", layer);
        return false;
    }
    q->layers[slot] = layer;
    if (!keel_gpu_stream_pagein_start(r.model, r.weights, layer, r.tokens, r.mode, r.decode_spans, &q->jobs[slot])) {
        q->jobs[slot] = {};
        return false;
    }
    // Follows `started` rather than the return value: with the mode switched off nothing runs, and
    // the record stays free for another layer.
    q->active[slot] = q->jobs[slot].started;
    return true;
}

bool keel_gpu_stream_pagein_join_layer(keel_stream_pagein_queue* q, const keel_stream_pagein_request& r, u32 layer) {
    // Looks through all four records whatever depth the jobs were started with.
    for (u32 i = 0; i < 4; ++i) {
        if (!q->active[i] || q->layers[i] != layer) continue;
        // Cleared before the join, so the record is free again even when the join fails.
        q->active[i] = false;
        return keel_gpu_stream_pagein_join(&q->jobs[i]);
    }
    // Nothing is queued for this layer, so the job is started and joined here and the caller waits
    // for all of it. A failed start leaves nothing to join.
    keel_stream_pagein_job& spare = q->jobs[4];
    return keel_gpu_stream_pagein_start(r.model, r.weights, layer, r.tokens, r.mode, r.decode_spans, &spare) &&
           keel_gpu_stream_pagein_join(&spare);
}

bool keel_gpu_stream_pagein_join_all(keel_stream_pagein_queue* q) {
    bool ok = true;
    for (u32 i = 0; i < 5; ++i) {
        // The join stands left of `&& ok` so that it runs even after an earlier failure; the other
        // way round, later jobs would keep running unjoined.
        if (q->active[i] || q->jobs[i].started) ok = keel_gpu_stream_pagein_join(&q->jobs[i]) && ok;
        q->active[i] = false;
    }
    return ok;
}
