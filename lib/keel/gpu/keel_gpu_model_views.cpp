/*
 * Wraps a memory-mapped model file in GPU buffers without copying it and finds the buffer and
 * inner offset for a given byte range. The map functions check a request, split it into
 * page-aligned views with add_range_views, then let finish record residency and warm the pages.
 * The wrap functions then look ranges up in that table, or import a tight exact view that may be
 * cached under a byte limit. All state sits in one Views object that no lock in this code guards,
 * so calls must not overlap. A mapping has to be set before keel_gpu_wrap_model_range can succeed,
 * and teardown replaces the whole state.
 */
#include "keel/gpu/keel_gpu_model_views.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "base/switches.h"
#include "gpu/gpu_buffer.h"
#include "gpu/gpu_commands.h"
#include "gpu/gpu_device.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_modes.h"
#include "keel/gpu/keel_gpu_stream_timing.h"
#include "keel/gpu/keel_gpu_switches.h"
#include "keel/keel_conventions.h"

namespace {

// One imported window of the mapping. start and length are bytes relative to map_base, and base
// and size together identify the mapping, so a lookup can't match a window of another file.
struct ModelView {
    std::shared_ptr<gpu::Buffer> buffer;
    const void* map_base;
    std::uint64_t map_size;
    std::uint64_t start;
    std::uint64_t length;
};

// The last mapping request that succeeded, compared as a whole to make a repeated call cheap. The
// default has a null base, which the map functions refuse, so it never equals a real request.
struct LastMapping {
    const void* base = nullptr;
    std::uint64_t size = 0, offset = 0, length = 0, span = 0;
    bool operator==(const LastMapping&) const = default;
};

struct Views {
    std::vector<ModelView> table;
    LastMapping last;
    // How many table entries count as resident. It is 0 whenever residency was skipped, disabled
    // or cleared, even if the table has views.
    std::uint32_t resident_views = 0;
    bool skip_residency = false;
    // Exact views by text key. The map shares ownership, so dropping an entry frees the buffer
    // only when nobody else holds it.
    std::map<std::string, std::shared_ptr<gpu::Buffer>> exact;
    std::uint64_t exact_bytes = 0;
    // Set when exact_bytes passes the limit; the trim does nothing without it.
    bool exact_trim = false;
    std::uint64_t exact_evictions = 0;
    // Output of the last warm-up that completed, kept so its bytes can be read back.
    std::shared_ptr<gpu::Buffer> warmup_scratch;
    std::uint64_t warmup_bytes = 0;
    // Stored for others to fetch; nothing here opens, duplicates or closes it.
    int model_fd = -1;
};

Views views;
constexpr double gib = 1073741824.0;

std::uint64_t page() { return static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)); }
// Rounds down to a multiple of p, which must not be 0: 10000 with a 4096-byte page gives 8192.
std::uint64_t down(std::uint64_t v, std::uint64_t p) { return v / p * p; }

// KEEL_METAL_MODEL_VIEW_MAX_GIB as bytes rounded down to a page, or 0.
std::uint64_t view_cap_from_switch(std::uint64_t p) {
    const char* raw = base::textOf(base::switches().keel_gpu_model_view_max_gib);
    if (raw == nullptr || *raw == '\0') return 0;
    char* end = nullptr;
    const double g = std::strtod(raw, &end);
    // Writing the test as a negated comparison also rejects NaN. Text after the number is ignored,
    // so "0.5x" counts as 0.5 and gives 536870912 bytes. A positive value below one page rounds to
    // 0, which means no cap.
    if (end == raw || !(g > 0)) return 0;
    return down(static_cast<std::uint64_t>(g * gib), p);
}

// Adds views covering n bytes at offset o, where t is the longest tensor that must fit inside a
// single view. With 4096-byte pages, o = 5000, n = 10000 and t = 3000, the start moves back to
// 4096, 10904 bytes need covering, that rounds up to 12288, and neighbouring views overlap by
// 8192.
bool add_range_views(const void* base, std::uint64_t map_size, std::uint64_t o, std::uint64_t n, std::uint64_t t, bool spans,
                     std::uint64_t& total) {
    const std::uint64_t p = page();
    // Views start at page-aligned offsets from base, so their addresses are page aligned only if
    // base is.
    if (reinterpret_cast<std::uintptr_t>(base) % p != 0) {
        std::fputs("keel: Metal model mmap base is not page aligned\n", stderr);
        return false;
    }
    // Comparing n with the space left avoids computing o + n, which could wrap and pass.
    if (o > map_size || n > map_size - o) {
        std::fputs("keel: Metal model mapped range is outside the GGUF mapping\n", stderr);
        return false;
    }
    const std::uint64_t aligned = down(o, p);
    const std::uint64_t covered = (o - aligned) + n;
    // The first test catches a wrapped sum; the second leaves room for the round-up to a page
    // further down.
    if (covered < n || covered > UINT64_MAX - p) {
        std::fputs("keel: Metal model mapped range overflows page alignment\n", stderr);
        return false;
    }
    if (t > n) {
        std::fputs("keel: Metal model max tensor span is larger than a mapped tensor span\n", stderr);
        return false;
    }
    if (t > UINT64_MAX - p) {
        std::fputs("keel: Metal model max tensor span overflows page alignment\n", stderr);
        return false;
    }
    const std::uint64_t rounded = (t + p - 1) / p * p;
    if (rounded > UINT64_MAX - p) {
        std::fputs("keel: Metal model view overlap overflows page slack\n", stderr);
        return false;
    }
    // A tensor running past the end of one view starts less than t bytes before that end. The next
    // view begins at least t bytes before it, so the tensor lies whole in that next view.
    const std::uint64_t overlap = rounded + p;
    const std::uint64_t max_length = keel_gpu_max_buffer_length();
    // A maximum of 0 also ends here, which is the value returned when there is no device.
    if (max_length == 0 || overlap >= max_length) {
        std::fprintf(stderr, "keel: Metal maxBufferLength is too small for KEEL model views (max tensor %.2f GiB, max buffer %.2f GiB)\n",
                     static_cast<double>(t) / gib, static_cast<double>(max_length) / gib);
        return false;
    }
    const std::uint64_t cover = (covered + p - 1) / p * p;
    std::uint64_t cap = view_cap_from_switch(p);
    // A cap from the switch wins but can't exceed the device maximum. Without one the maximum
    // applies, except that a span too large for a single buffer is cut into views of at most 128
    // GiB.
    cap = cap != 0 ? std::min(cap, max_length) : (spans && cover > max_length ? std::min<std::uint64_t>(max_length, 128ull << 30) : max_length);
    const std::uint64_t size = down(cap, p);
    // The size must be larger than the overlap because the planner advances by their difference.
    // Equal values would never advance, and a smaller size would wrap.
    if (size == 0 || size <= overlap) {
        std::fprintf(stderr, "keel: Metal model view cap is too small for KEEL model views (cap %.2f GiB, max tensor %.2f GiB)\n",
                     static_cast<double>(size) / gib, static_cast<double>(t) / gib);
        return false;
    }
    std::vector<keel_gpu_view_span> planned;
    // Views already in the table use up the allowance. The plan is complete before the first
    // import, so running out of room adds nothing to the table.
    if (!keel_gpu_plan_model_views(aligned, cover, size, overlap, keel_gpu_max_model_views - static_cast<std::uint32_t>(views.table.size()), planned)) {
        return false;
    }
    for (const keel_gpu_view_span& v : planned) {
        auto buffer = gpu::import_host_range(*keel_gpu_device(), static_cast<const char*>(base) + v.start, v.length);
        if (!buffer) {
            std::fprintf(stderr, "keel: Metal could not wrap mmaped model view at %.2f GiB, size %.2f GiB\n", static_cast<double>(v.start) / gib,
                         static_cast<double>(v.length) / gib);
            return false;
        }
        views.table.push_back({*buffer, base, map_size, v.start, v.length});
    }
    // Counts the page-rounded cover, without the overlaps, so the reported size can be a little
    // above what was asked for.
    total += cover;
    return true;
}

// The warm-up stride: 1 MiB, or the MB switch (1..1024), or the KB switch
// (1..1048576, at least a page), which wins.
std::uint64_t warmup_stride() {
    std::uint64_t stride = 1 << 20;
    // Accepts a value only if the whole text is a number from 1 to max, and leaves the output
    // alone otherwise, so a bad switch keeps the stride chosen so far.
    auto whole = [](const std::optional<std::string>& text, std::uint64_t max, std::uint64_t& value) {
        const char* raw = base::textOf(text);
        if (raw == nullptr || *raw == '\0') return false;
        char* end = nullptr;
        const unsigned long long v = std::strtoull(raw, &end, 10);
        if (*end != '\0' || v < 1 || v > max) return false;
        value = v;
        return true;
    };
    std::uint64_t v = 0;
    if (whole(base::switches().keel_gpu_warmup_stride_mb, 1024, v)) stride = v << 20;
    // Evaluated last, which is how the KB switch wins. With 4096-byte pages "2" becomes 4096, as a
    // smaller stride would only touch the same page again.
    if (whole(base::switches().keel_gpu_warmup_stride_kb, 1048576, v)) stride = std::max(v << 10, page());
    return stride;
}

// A "keel: <step>..." progress text, on a terminal only.
void progress_begin(const char* step) {
    if (!keel_log_is_tty(stderr)) return;
    std::fprintf(stderr, "keel: %s...", step);
    std::fflush(stderr);
}

void progress_end(bool ok) {
    // Failure is handed on before the terminal check, so keel_gpu_progress_failed runs even when
    // output is redirected.
    if (!ok) return keel_gpu_progress_failed();
    if (!keel_log_is_tty(stderr)) return;
    std::fputs(" done\n", stderr);
    std::fflush(stderr);
}

// Reads one byte per stride of every view into a scratch buffer, so the
// pages are brought in before the first token.
bool warm_up() {
    if (views.table.empty()) return true;
    const std::uint64_t stride = warmup_stride();
    std::vector<std::uint64_t> touches;
    std::uint64_t sum = 0;
    // The touch count is rounded up so the tail of a view is included: 2.5 MiB at a 1 MiB stride
    // takes 3 touches. The sum is the scratch size, one byte per touch.
    for (const ModelView& v : views.table) sum += touches.emplace_back((v.length + stride - 1) / stride);
    const gpu::Pipeline* pipeline = keel_gpu_get_pipeline("kernel_touch_u8_stride");
    if (pipeline == nullptr) return false;
    auto scratch = gpu::create_shared_buffer(*keel_gpu_device(), sum);
    if (!scratch) {
        std::fputs("keel: Metal model warmup scratch allocation failed\n", stderr);
        return false;
    }
    auto cb = gpu::CommandBuffer::create(*keel_gpu_device(), keel_gpu_layouts());
    if (!cb) {
        std::fputs("keel: Metal model warmup command buffer allocation failed\n", stderr);
        return false;
    }
    // Running start of each view's part of the scratch buffer, so the dispatches write to separate
    // ranges.
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < views.table.size(); ++i) {
        const ModelView& v = views.table[i];
        (*cb)->bind_buffer(0, v.buffer, 0);
        (*cb)->bind_buffer(1, *scratch, 0);
        // Stride, view length and scratch offset go to bindings 2 to 4 as 8-byte values. The
        // dispatch below counts groups of 256 touches, rounded up, so 600 touches need 3 groups.
        if (!(*cb)->set_bytes(2, &stride, 8) || !(*cb)->set_bytes(3, &v.length, 8) || !(*cb)->set_bytes(4, &offset, 8)) return false;
        (*cb)->dispatch(*pipeline, {static_cast<std::uint32_t>((touches[i] + 255) / 256), 1, 1}, "model warmup");
        offset += touches[i];
    }
    VkResult r = (*cb)->submit();
    // Blocks without a time limit until the GPU is done, because the scratch bytes mean nothing
    // before that.
    if (r == VK_SUCCESS) r = (*cb)->wait(UINT64_MAX);
    if (r != VK_SUCCESS) {
        std::fprintf(stderr, "keel: Metal model warmup failed: %s\n", gpu::result_name(r).c_str());
        return false;
    }
    // Stored only after success, so a failed warm-up leaves the result of an earlier one in place.
    views.warmup_scratch = *scratch;
    views.warmup_bytes = sum;
    return true;
}

bool streaming() { return keel_gpu_modes().ssd_streaming != 0; }

// Whether a line that streaming mode leaves out is printed.
bool map_lines_shown() {
    if (!streaming()) return true;
    const char* trace = base::textOf(base::switches().keel_gpu_stream_map_trace);
    // An empty value and "0" both mean off; any other text turns the lines on in streaming mode.
    return trace != nullptr && *trace != '\0' && std::strcmp(trace, "0") != 0;
}

// Records the views as resident, then warms them; prints the timing line.
// Streaming mode does neither: its spans change from token to token.
bool finish(std::uint64_t total, std::uint64_t reported_offset, double started) {
    const double finish_start = keel_gpu_now_ms();
    // Streaming mode switches off residency and, through the same flag, the warm-up.
    const bool no_residency = base::switches().keel_gpu_no_residency || streaming();
    if (!no_residency) progress_begin("requesting Metal residency (may take tens of seconds)");
    // Residency is a count of table entries here, read later by keel_gpu_use_model_residency_set
    // and the statistics.
    if (!views.table.empty() && !views.skip_residency && !no_residency) views.resident_views = static_cast<std::uint32_t>(views.table.size());
    if (!no_residency) progress_end(true);
    const double residency_done = keel_gpu_now_ms();
    bool ok = true;
    // The skip flag stops the warm-up as well as the residency count, even though the residency
    // progress text still appears.
    if (!no_residency && !base::switches().keel_gpu_no_model_warmup && !views.skip_residency) {
        progress_begin("warming Metal model views");
        ok = warm_up();
        progress_end(ok);
    }
    // The three durations are gaps between consecutive time stamps, so a skipped step simply shows
    // close to 0 ms.
    const double warm_done = keel_gpu_now_ms();
    if (map_lines_shown()) {
        std::fprintf(stderr,
                     "keel: Metal model views created in %.3f ms, residency requested in %.3f ms, warmup %.3f ms (mapped %.2f MiB from offset %.2f MiB)\n",
                     finish_start - started, residency_done - finish_start, warm_done - residency_done, static_cast<double>(total) / 1048576.0,
                     static_cast<double>(reported_offset) / 1048576.0);
    }
    return ok;
}

// True only if a single view holds the whole range; two views that cover it jointly do not count,
// since a caller binds one buffer. Callers check the range against the mapping first, so o + n
// can't wrap.
bool covered_by_one_view(const void* base, std::uint64_t map_size, std::uint64_t o, std::uint64_t n) {
    for (const ModelView& v : views.table) {
        if (v.map_base == base && v.map_size == map_size && v.start <= o && o + n <= v.start + v.length) return true;
    }
    return false;
}

}  // namespace

// Lays out views of the given size, each starting size minus overlap after the previous one. A
// cover of 100 with size 40 and overlap 10 gives starts 0, 30 and 60, all 40 long. The size must
// be larger than the overlap; a cover of 0 plans nothing.
bool keel_gpu_plan_model_views(std::uint64_t aligned_start, std::uint64_t cover, std::uint64_t size, std::uint64_t overlap,
                               std::uint32_t room, std::vector<keel_gpu_view_span>& planned) {
    const std::uint64_t step = size - overlap;
    for (std::uint64_t at = 0; at < cover; at += step) {
        if (planned.size() == room) {
            std::fputs("keel: Metal model needs more mapped views than expected\n", stderr);
            return false;
        }
        planned.push_back({aligned_start + at, std::min(size, cover - at)});
        // Stops once the end is reached. In the example above a further step would add a view at
        // 90 that lies wholly inside the one at 60.
        if (at + size >= cover) break;
    }
    return true;
}

std::uint64_t keel_gpu_max_buffer_length() {
    const gpu::Device* d = keel_gpu_device();
    // Rounded down to a page so that a view of the maximum length still ends on a page boundary.
    return d == nullptr ? 0 : down(d->max_buffer_length, page());
}

int keel_gpu_set_model_map_range(const void* base, std::uint64_t map_size, std::uint64_t offset, std::uint64_t length,
                                 std::uint64_t max_tensor_span) {
    if (keel_gpu_init() == 0 || base == nullptr || map_size == 0 || offset > map_size || length == 0 || length > map_size - offset) return 0;
    // Without a tensor size the overlap is based on the whole length, but on no more than 4 GiB.
    const std::uint64_t span = max_tensor_span != 0 ? max_tensor_span : std::min<std::uint64_t>(length, 4ull << 30);
    const LastMapping mapping{base, map_size, offset, length, span};
    // A repeated request, or one that an existing view already holds, succeeds without importing
    // anything or warming again.
    if (mapping == views.last || covered_by_one_view(base, map_size, offset, length)) return 1;
    keel_gpu_model_residency_clear();
    const double started = keel_gpu_now_ms();
    std::uint64_t total = 0;
    // finish runs only if the views were added, and a failed warm-up counts as a failed mapping.
    if (!add_range_views(base, map_size, offset, length, span, false, total) || !finish(total, offset, started)) {
        keel_gpu_model_residency_clear();
        return 0;
    }
    // Recorded only on success, so a request that failed is not taken for one already done.
    views.last = mapping;
    if (map_lines_shown()) {
        std::fprintf(stderr, "keel: Metal mapped mmaped model as %u overlapping shared buffers\n", static_cast<unsigned>(views.table.size()));
    }
    return 1;
}

int keel_gpu_set_model_map_spans(const void* base, std::uint64_t map_size, const std::uint64_t* offsets, const std::uint64_t* lengths,
                                 std::uint32_t count, std::uint64_t max_tensor_span) {
    if (keel_gpu_init() == 0 || base == nullptr || map_size == 0 || offsets == nullptr || lengths == nullptr || count == 0) return 0;
    // A single span takes the range path, which keeps the views already in the table; the path
    // below replaces them.
    if (count == 1) return keel_gpu_set_model_map_range(base, map_size, offsets[0], lengths[0], max_tensor_span);
    bool all_covered = true;
    for (std::uint32_t i = 0; i < count && all_covered; ++i) {
        // The bounds are tested before the lookup because covered_by_one_view adds offset and
        // length. A span that fails them just ends this shortcut, and the loop further down
        // reports it.
        all_covered = offsets[i] <= map_size && lengths[i] > 0 && lengths[i] <= map_size - offsets[i] &&
                      covered_by_one_view(base, map_size, offsets[i], lengths[i]);
    }
    if (all_covered) return 1;
    const double started = keel_gpu_now_ms();
    keel_gpu_model_residency_clear();
    // The old views go before new ones are planned, so they don't use up the view allowance.
    // Buffers handed out earlier live on through their shared pointers.
    views.table.clear();
    const std::uint64_t span = max_tensor_span != 0 ? max_tensor_span : std::min<std::uint64_t>(map_size, 4ull << 30);
    std::uint64_t total = 0;
    std::uint64_t smallest = UINT64_MAX;
    bool ok = true;
    for (std::uint32_t i = 0; ok && i < count; ++i) {
        if (offsets[i] > map_size || lengths[i] == 0 || lengths[i] > map_size - offsets[i]) {
            std::fprintf(stderr, "keel: Metal model span %u is outside the GGUF mapping\n", i);
            ok = false;
            break;
        }
        // The tensor size is limited to the span's own length, since add_range_views refuses a
        // tensor longer than its range. With a 4 GiB default, a 10 MiB span is planned with 10
        // MiB.
        ok = add_range_views(base, map_size, offsets[i], lengths[i], std::min(span, lengths[i]), true, total);
        smallest = std::min(smallest, offsets[i]);
    }
    if (!ok || !finish(total, smallest, started)) {
        keel_gpu_model_residency_clear();
        // A failure part way leaves no views behind, so later lookups return null until another
        // mapping succeeds.
        views.table.clear();
        return 0;
    }
    views.last = {base, map_size, smallest, total, span};
    if (map_lines_shown()) {
        std::fprintf(stderr, "keel: Metal mapped mmaped model as %u disjoint shared buffers across %u tensor spans\n",
                     static_cast<unsigned>(views.table.size()), count);
    }
    return 1;
}

std::shared_ptr<gpu::Buffer> keel_gpu_wrap_model_range(const void* base, std::uint64_t map_size, std::uint64_t offset,
                                                       std::uint64_t bytes, std::uint64_t* inner) {
    if (map_size == 0 || offset > map_size || bytes > map_size - offset) {
        std::fputs("keel: Metal model range is outside the mapped model\n", stderr);
        return nullptr;
    }
    // The first matching view wins, which matters where two overlap. For a view starting at 4096,
    // offset 5000 gives an inner offset of 904. The inner pointer must be valid and is left
    // untouched when nothing matches.
    for (const ModelView& v : views.table) {
        if (v.map_base == base && v.map_size == map_size && v.start <= offset && offset + bytes <= v.start + v.length) {
            *inner = offset - v.start;
            return v.buffer;
        }
    }
    std::fprintf(stderr, "keel: Metal model range %.2f..%.2f GiB is not covered by mapped model views\n", static_cast<double>(offset) / gib,
                 static_cast<double>(offset + bytes) / gib);
    return nullptr;
}

// Imports only the pages around one range. Mode 0 keeps the buffer in the cache, mode 1 passes it
// to keel_gpu_keep_transient, and mode 2 leaves the returned pointer as the only reference held
// here.
std::shared_ptr<gpu::Buffer> keel_gpu_wrap_model_exact_range_impl(const void* base, std::uint64_t map_size, std::uint64_t offset,
                                                                  std::uint64_t bytes, std::uint64_t* inner, int mode) {
    if (base == nullptr || keel_gpu_device() == nullptr || mode < 0 || mode > 2 || map_size == 0 || offset > map_size ||
        bytes > map_size - offset) {
        std::fputs("keel: Metal exact model range is outside the mapped model\n", stderr);
        return nullptr;
    }
    const std::uint64_t p = page();
    const std::uint64_t aligned = down(offset, p);
    const std::uint64_t covered = bytes + (offset - aligned);
    if (covered < bytes || covered > UINT64_MAX - p) {
        std::fputs("keel: Metal exact model range overflows page alignment\n", stderr);
        return nullptr;
    }
    // Rounds up to whole pages but stops at the end of the mapping. With a map of 10000 bytes,
    // 4096-byte pages and 1000 bytes at 9000, the start is 8192 and the length 1808 instead of
    // 4096.
    const std::uint64_t length = std::min((covered + p - 1) / p * p, map_size - aligned);
    if (length < covered) {
        std::fputs("keel: Metal exact model range alignment exceeds mapped model\n", stderr);
        return nullptr;
    }
    if (length > keel_gpu_max_buffer_length()) {
        std::fprintf(stderr, "keel: Metal exact model range %.2f GiB exceeds maxBufferLength %.2f GiB\n", static_cast<double>(length) / gib,
                     static_cast<double>(keel_gpu_max_buffer_length()) / gib);
        return nullptr;
    }
    char key[96];
    // The key uses the aligned start and length, not the requested ones, so different tensors on
    // the same pages share one buffer. The inner offset is worked out per call for that reason.
    std::snprintf(key, sizeof key, "%p:%llu:%llu:%llu", base, static_cast<unsigned long long>(map_size), static_cast<unsigned long long>(aligned),
                  static_cast<unsigned long long>(length));
    *inner = offset - aligned;
    if (mode == 0) {
        if (const auto hit = views.exact.find(key); hit != views.exact.end()) return hit->second;
    }
    auto buffer = gpu::import_host_range(*keel_gpu_device(), static_cast<const char*>(base) + aligned, length);
    if (!buffer) {
        std::fprintf(stderr, "keel: Metal could not wrap exact mmaped model range at %.2f GiB, size %.2f MiB\n", static_cast<double>(aligned) / gib,
                     static_cast<double>(length) / 1048576.0);
        return nullptr;
    }
    if (mode == 0) {
        views.exact.emplace(key, *buffer);
        // The total saturates, because a wrapped sum would look small and never trigger a trim.
        views.exact_bytes = views.exact_bytes > UINT64_MAX - length ? UINT64_MAX : views.exact_bytes + length;
        const std::uint64_t limit = keel_gpu_exact_view_cache_limit_bytes();
        if (limit != 0 && views.exact_bytes > limit) {
            // The flag has to be set before the trim is handed over, since the trim returns at
            // once without it. The buffer being returned has its own reference and survives the
            // cache being emptied.
            views.exact_trim = true;
            keel_gpu_on_completed_wait(keel_gpu_exact_view_cache_trim);
        }
    }
    if (mode == 1) keel_gpu_keep_transient(*buffer);
    return *buffer;
}

namespace {

// Single-token products may read their weights through an exact view of the
// tensor's pages when switched on and the range is small enough.
std::shared_ptr<gpu::Buffer> wrap_decode_range(const void* base, std::uint64_t map_size, std::uint64_t offset, std::uint64_t bytes,
                                               std::uint32_t tokens, std::uint64_t* inner, bool enable, bool disable,
                                               const std::optional<std::string>& max_text, std::uint64_t max_default) {
    const std::uint64_t max_mib = keel_gpu_text_u64(base::textOf(max_text), max_default, 1, 4096);
    // The exact path needs exactly one token, a range within the limit, the enabling switch on and
    // the disabling one off, so the disabling switch wins. Larger ranges and batches use the
    // shared views, which need a mapping that covers them.
    if (tokens == 1 && bytes <= max_mib * 1048576 && enable && !disable)
        return keel_gpu_wrap_model_exact_range_impl(base, map_size, offset, bytes, inner, 0);
    return keel_gpu_wrap_model_range(base, map_size, offset, bytes, inner);
}

}  // namespace

std::shared_ptr<gpu::Buffer> keel_gpu_wrap_q8_decode_model_range(const void* base, std::uint64_t map_size, std::uint64_t offset,
                                                                 std::uint64_t bytes, std::uint32_t tokens, std::uint64_t* inner) {
    const base::Switches& s = base::switches();
    // The fallback size limit for this kind is 1024 MiB; the f32 variant below passes 64.
    return wrap_decode_range(base, map_size, offset, bytes, tokens, inner, s.keel_gpu_q8_decode_exact_views, s.keel_gpu_no_q8_decode_exact_views,
                             s.keel_gpu_q8_decode_exact_view_max_mib, 1024);
}

std::shared_ptr<gpu::Buffer> keel_gpu_wrap_f32_decode_model_range(const void* base, std::uint64_t map_size, std::uint64_t offset,
                                                                  std::uint64_t bytes, std::uint32_t tokens, std::uint64_t* inner) {
    const base::Switches& s = base::switches();
    return wrap_decode_range(base, map_size, offset, bytes, tokens, inner, s.keel_gpu_f32_decode_exact_views, s.keel_gpu_no_f32_decode_exact_views,
                             s.keel_gpu_f32_decode_exact_view_max_mib, 64);
}

int keel_gpu_set_model_fd(int fd) {
    // Only the number is stored, so the caller still has to close the descriptor.
    views.model_fd = fd;
    return 1;
}

// Accepts the call and ignores both arguments; the stored descriptor does not change.
int keel_gpu_set_model_fd_for_map(int, const void*) { return 1; }

int keel_gpu_model_fd() { return views.model_fd; }

std::uint64_t keel_gpu_exact_view_cache_limit_bytes() {
    // Worked out once on first use, so changing the switches later has no effect, not even after a
    // teardown.
    static const std::uint64_t limit = [] {
        auto complete = [](const std::optional<std::string>& text, unsigned long long& value) {
            const char* raw = base::textOf(text);
            if (raw == nullptr || *raw == '\0') return false;
            char* end = nullptr;
            value = std::strtoull(raw, &end, 10);
            // Requiring a leading digit rejects signs and spaces that strtoull would accept, so
            // "-1" is not read as a huge limit. The value is written even on rejection and may be
            // used only after a true result.
            return *end == '\0' && raw[0] >= '0' && raw[0] <= '9';
        };
        std::uint64_t bytes = 64ull << 30;
        unsigned long long v = 0;
        // Shifting 2^34 GiB or more would overflow 64 bits, so such values become UINT64_MAX; "2"
        // gives 2147483648.
        if (complete(base::switches().keel_gpu_exact_view_cache_gib, v)) bytes = v >= (1ull << 34) ? UINT64_MAX : v << 30;
        // Read second, so a valid MiB value replaces the GiB one. An explicit 0 in either turns
        // the limit off.
        if (complete(base::switches().keel_gpu_exact_view_cache_mib, v)) bytes = v >= (1ull << 44) ? UINT64_MAX : v << 20;
        return bytes;
    }();
    return limit;
}

// Takes effect at the next finish; a residency count already recorded stays as it is.
void keel_gpu_model_residency_skip(int skip) { views.skip_residency = skip != 0; }

// Resets only the count, so the views themselves stay in the table and can still be looked up.
void keel_gpu_model_residency_clear() { views.resident_views = 0; }

// Empties the whole exact cache instead of picking single entries, so ranges still in use are
// imported again at their next lookup. The reason appears only in the profile line and may be
// null.
void keel_gpu_exact_view_cache_trim(const char* reason) {
    if (!views.exact_trim) return;
    if (!views.exact.empty()) {
        if (base::switches().keel_gpu_exact_view_cache_profile) {
            std::fprintf(stderr, "keel: Metal exact model view cache evict reason=%s entries=%lu bytes=%.2f GiB limit=%.2f GiB\n",
                         reason != nullptr ? reason : "unknown", static_cast<unsigned long>(views.exact.size()),
                         static_cast<double>(views.exact_bytes) / gib, static_cast<double>(keel_gpu_exact_view_cache_limit_bytes()) / gib);
        }
        // Counted before the clear, while the map still knows its size.
        views.exact_evictions += views.exact.size();
        views.exact.clear();
    }
    views.exact_bytes = 0;
    views.exact_trim = false;
}

keel_gpu_model_view_stats keel_gpu_model_view_stats_read() {
    // Values are given by position, so their order must match the members of the struct.
    keel_gpu_model_view_stats stats{static_cast<std::uint32_t>(views.table.size()), views.resident_views, 0, 0, views.exact.size(), views.exact_bytes,
                                    views.exact_evictions};
    for (const ModelView& v : views.table) {
        // Overlapping bytes count once per view. Three views of 40 over a cover of 100 add up to
        // 120, so the total can be larger than the model.
        stats.view_bytes += v.length;
        stats.largest_view = std::max(stats.largest_view, v.length);
    }
    return stats;
}

std::vector<std::uint8_t> keel_gpu_model_warmup_bytes() {
    // Empty until a warm-up has completed. Otherwise the bytes are copied out, so the result stays
    // valid after a teardown.
    if (views.warmup_scratch == nullptr) return {};
    const auto* bytes = static_cast<const std::uint8_t*>(views.warmup_scratch->mapped);
    return {bytes, bytes + views.warmup_bytes};
}

// Assigning a fresh object drops every buffer reference, the counters and the stored mapping, and
// sets the descriptor back to -1 without closing it.
void keel_gpu_model_views_teardown() { views = Views{}; }

bool keel_gpu_use_model_residency_set(gpu::CommandBuffer& cb) {
    if (!base::switches().keel_q4_table_model_residency_set) return true;
    // With the switch on, an empty residency count is an error. That includes streaming mode and
    // disabled residency, where finish never sets the count.
    if (views.resident_views == 0) {
        std::fputs("keel: Metal Q4 table model residency set is not available\n", stderr);
        return false;
    }
    // Hands each resident view to the command buffer's retain. The second bound keeps the index
    // inside the table if the count is larger.
    for (std::uint32_t i = 0; i < views.resident_views && i < views.table.size(); ++i) cb.retain(views.table[i].buffer);
    return true;
}
