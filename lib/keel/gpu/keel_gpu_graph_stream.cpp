/*
 * Decodes one token on a graph whose weights are streamed from disk, and supplies the span mapping
 * and read-ahead steps this needs. The token runs either as one batch over a static map that is
 * kept between tokens, or as separate batches for the embedding, each layer and the head,
 * optionally installing each piece's spans just before it. The graph's static_decode_map_ready
 * flag says whether the static map is still installed, so code that installs other spans must
 * clear it. A failure while running the batches ends in a synchronise, because a batch may still
 * be open.
 */
#include "keel/gpu/keel_gpu_graph_stream.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "base/switches.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_dspark_capture.h"
#include "keel/gpu/keel_gpu_embed.h"
#include "keel/gpu/keel_gpu_graph.h"
#include "keel/gpu/keel_gpu_graph_decode.h"
#include "keel/gpu/keel_gpu_graph_head.h"
#include "keel/gpu/keel_gpu_graph_layer.h"
#include "keel/gpu/keel_gpu_model_views.h"
#include "keel/gpu/keel_gpu_power.h"
#include "keel/gpu/keel_gpu_stream_install.h"
#include "keel/gpu/keel_gpu_stream_readahead.h"
#include "keel/gpu/keel_gpu_tensor.h"
#include "keel/keel_expert_profile.h"
#include "keel/keel_gguf.h"
#include "keel/keel_spans.h"
#include "keel/keel_variant.h"
#include "keel/keel_weights.h"

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

// Monotonic seconds with an arbitrary origin, so only differences between two readings mean
// anything.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A span vector freed when it goes out of scope.
struct Spans {
    model_map_span_vec v{};
    Spans() = default;
    // Copying is disabled because two owners of the same items would free them twice.
    Spans(const Spans&) = delete;
    Spans& operator=(const Spans&) = delete;
    ~Spans() { std::free(v.items); }
};

// Builds with `build` and installs under `label`; `what` names the spans
// in the build failure's line.
template <typename Build>
bool build_and_install(const keel_model* model, const char* label, const char* what, Build&& build) {
    Spans spans;
    if (!build(&spans.v)) {
        std::fprintf(stderr, "keel: Metal SSD streaming could not build %s spans\n", what);
        return false;
    }
    // The label is the fixed name handed to the installer, while `what` can be more exact: layer 7
    // is installed as "decode layer" but reported as "decode layer 7" when its build fails.
    return keel_gpu_stream_install_model_spans(model, &spans.v, label);
}

// Always returns false, so a caller can return it directly. The message is printed only if the
// synchronise fails as well.
bool fail_after_sync(const char* also_failed) {
    if (keel_gpu_synchronize() == 0) std::fputs(also_failed, stderr);
    return false;
}

void advise_pages(const keel_model& m, u64 offset, u64 length) {
    const u64 page = static_cast<u64>(::sysconf(_SC_PAGESIZE));
    if (m.base == nullptr || length == 0 || offset >= m.size) return;
    // The start is rounded down to a page, as the advice call needs an aligned address. With
    // 16384-byte pages, offset 20000 and length 10000 give start 16384, end 30000 and 13616 bytes
    // advised.
    const u64 start = offset / page * page;
    // The length is clamped to what is left of the file before it is added, so a huge length can
    // neither overflow nor reach past the mapping.
    const u64 end = std::min(m.size, offset + std::min(length, m.size - offset));
    ::posix_madvise(const_cast<std::uint8_t*>(m.base) + start, end - start, POSIX_MADV_WILLNEED);
}

// t0 is a clock reading in seconds; the other three are durations in milliseconds. They stay zero
// when timing is off.
struct Times {
    double t0 = 0, encode = 0, execute = 0, read = 0;
};

// The static map, installed when the state cache is off or not ready.
bool install_static_map(keel_gpu_graph* g, const keel_model* file, const keel_weights* w) {
    const bool cache = !base::switches().keel_stream_no_static_map_state_cache;
    if (cache && g->static_decode_map_ready) return true;
    if (!keel_gpu_graph_stream_map_static(file, w)) return false;
    // With the cache switched off the flag is stored as false, so the map is installed again for
    // each token.
    g->static_decode_map_ready = cache;
    return true;
}

// The whole token in one batch over the static map.
bool batched_token(keel_gpu_graph* g, keel_gpu_model model, const keel_weights* w, std::int32_t token, u32 pos, float* logits,
                   bool timed, Times& t) {
    // A failed encode skips the end call below and leaves the batch open; the caller's synchronise
    // deals with it.
    bool ok = keel_gpu_begin_commands() != 0 && keel_gpu_graph_encode_token(g, model, w, token, pos, logits != nullptr, false) != 0;
    const double t1 = timed ? now_seconds() : 0.0;
    ok = ok && keel_gpu_end_commands() != 0;
    const double t2 = timed ? now_seconds() : 0.0;
    if (ok && logits != nullptr) ok = keel_gpu_tensor_read(g->logits, 0, logits, 4ull * keel_active_variant.n_vocab) != 0;
    // Encode is measured from t0, which was taken before the static map was installed, so a token
    // that had to install the map shows that cost here. The layered path counts mapping only in
    // the total.
    t.encode = (t1 - t.t0) * 1e3, t.execute = (t2 - t1) * 1e3, t.read = ((timed ? now_seconds() : 0.0) - t2) * 1e3;
    return ok;
}

// One batch of `encode`, its encode and execute times added to `t`.
template <typename Encode>
bool timed_batch(bool timed, Times& t, Encode&& encode) {
    const double a = timed ? now_seconds() : 0.0;
    // Returning here after a failed encode leaves the batch open and its time uncounted, so
    // callers must pass the failure up to the synchronise.
    if (keel_gpu_begin_commands() == 0 || !encode()) return false;
    const double b = timed ? now_seconds() : 0.0;
    const bool ok = keel_gpu_end_commands() != 0;
    t.encode += (b - a) * 1e3, t.execute += ((timed ? now_seconds() : 0.0) - b) * 1e3;
    return ok;
}

// Advice for the piece after layer `il`: the next layer's decode spans, or
// the head's when the last layer wants logits.
void advise_next(const keel_model* file, const keel_weights* w, u32 il, bool want_logits) {
    Spans next;
    // With 4 layers, il 2 advises layer 3, and il 3 advises the head or, without logits, nothing.
    // A failed build is simply skipped, since this is only a hint and the real mapping reports its
    // own errors.
    const bool built = il + 1 < keel_active_variant.n_layer ? weights_model_map_decode_layer_spans(w, il + 1, &next.v)
                       : want_logits                       ? weights_model_map_output_spans(w, &next.v)
                                                           : false;
    if (built) keel_gpu_graph_stream_readahead_spans(file, &next.v);
}

// The embedding, each layer and the head in batches of their own; with
// `per_layer` each installs its spans first.
bool layered_token(keel_gpu_graph* g, keel_gpu_model model, const keel_model* file, const keel_weights* w, std::int32_t token,
                   u32 pos, float* logits, bool per_layer, bool timed, Times& t) {
    const keel_model_variant& v = keel_active_variant;
    const keel_tensor* embd = w->token_embd;
    // The embedding gets a batch of its own because, with `per_layer`, the spans of layer 0 are
    // installed next and its commands must be finished by then.
    if (!timed_batch(timed, t, [&] {
            return keel_gpu_embed_token_hc_tensor(g->hc_cur, model.map, model.size, embd->offset, static_cast<u32>(embd->dims[1]),
                                                  token, v.n_embd, v.n_hc) != 0;
        })) {
        return false;
    }
    const u32 n_raw = keel_gpu_graph_decode_raw_rows(g->raw_window, pos, g->raw_cap);
    for (u32 il = 0; il < v.n_layer; ++il) {
        if (per_layer && !keel_gpu_graph_stream_map_layer_decode(file, w, il)) return false;
        // Advice for the next piece is given before this layer's batch is run, so the disk reads
        // can overlap the GPU work.
        advise_next(file, w, il, logits != nullptr);
        const bool ok = timed_batch(timed, t, [&] {
            const int encoded = keel_gpu_graph_encode_decode_layer(g, model, &w->layers[il], il, pos, n_raw, token);
            // Swapped even when encoding failed, and before the capture, so that the capture finds
            // this layer's output in hc_cur.
            std::swap(g->hc_cur, g->hc_next);
            return encoded != 0 && keel_gpu_graph_dspark_capture_decode_layer(g, il);
        });
        if (!ok) return false;
    }
    // Without logits the token's work ends with its layers, and neither the head's spans nor its
    // batch is needed.
    if (logits == nullptr) return true;
    if (per_layer && !keel_gpu_graph_stream_map_output(file, w)) return false;
    if (!timed_batch(timed, t, [&] { return keel_gpu_graph_encode_output_head(g, model.map, model.size, w, g->n_vocab_out); })) {
        return false;
    }
    const double a = timed ? now_seconds() : 0.0;
    const bool read = keel_gpu_tensor_read(g->logits, 0, logits, 4ull * v.n_vocab) != 0;
    t.read = ((timed ? now_seconds() : 0.0) - a) * 1e3;
    return read;
}

}  // namespace

// Only the descriptor, base and size are filled in, the rest stays zero. It suits span
// installation and read-ahead, not code that looks up tensors or metadata. The mapping is borrowed
// from `model`.
keel_model keel_gpu_graph_stream_file(keel_gpu_model model) {
    keel_model m{};
    m.fd = keel_gpu_model_fd();
    m.base = static_cast<const std::uint8_t*>(model.map);
    m.size = model.size;
    return m;
}

bool keel_gpu_graph_stream_map_token(const keel_model* model, const keel_weights* weights) {
    return build_and_install(model, "token embedding", "token embedding",
                             [&](model_map_span_vec* s) { return weights_model_map_token_spans(weights, s); });
}

bool keel_gpu_graph_stream_map_static(const keel_model* model, const keel_weights* weights) {
    return build_and_install(model, "static decode", "static decode",
                             [&](model_map_span_vec* s) { return weights_model_map_decode_static_spans(weights, s); });
}

bool keel_gpu_graph_stream_map_layer_decode(const keel_model* model, const keel_weights* weights, u32 layer) {
    const std::string what = "decode layer " + std::to_string(layer);
    return build_and_install(model, "decode layer", what.c_str(),
                             [&](model_map_span_vec* s) { return weights_model_map_decode_layer_spans(weights, layer, s); });
}

bool keel_gpu_graph_stream_map_output(const keel_model* model, const keel_weights* weights) {
    return build_and_install(model, "output head", "output head",
                             [&](model_map_span_vec* s) { return weights_model_map_output_spans(weights, s); });
}

// Builds the range layer..layer with the general span builder, unlike the decode variant above,
// which uses the builder for decode spans.
bool keel_gpu_graph_stream_map_layer(const keel_model* model, const keel_weights* weights, u32 layer) {
    const std::string what = "layer " + std::to_string(layer);
    return build_and_install(model, "layer", what.c_str(),
                             [&](model_map_span_vec* s) { return weights_model_map_spans(weights, layer, layer, false, s); });
}

void keel_gpu_graph_stream_readahead_spans(const keel_model* model, const model_map_span_vec* spans) {
    if (model == nullptr || spans == nullptr) return;
    const base::Switches& s = base::switches();
    // Each hint has an enabling and a disabling switch, and the disabling one wins when both are
    // set. The two hints are independent, so either can run without the other.
    const bool readahead = s.keel_stream_decode_readahead && !s.keel_stream_no_decode_readahead;
    const bool madvise = s.keel_stream_madvise_willneed && !s.keel_stream_no_madvise_willneed;
    for (u32 i = 0; i < spans->count; ++i) {
        const model_map_span& span = spans->items[i];
        keel_gpu_graph_stream_readahead_range(model, span.start, span.end - span.start, readahead);
        if (madvise) advise_pages(*model, span.start, span.end - span.start);
    }
}

void keel_gpu_graph_stream_readahead_range(const keel_model* model, u64 offset, u64 length, bool enabled) {
    // A range that runs past the end is dropped whole, not clamped: offset 90 and length 20 in a
    // 100-byte file queue nothing. Testing the offset first keeps the subtraction from wrapping.
    if (!enabled || model == nullptr || model->fd < 0 || model->base == nullptr || length == 0 || offset >= model->size ||
        length > model->size - offset) {
        return;
    }
    const keel_gpu_stream_readahead_range range{offset, length};
    keel_gpu_stream_readahead_queue(model->fd, &range, 1);
}

// One batch for the whole token is used only when nothing requires layers to run separately: an
// active expert profiler, the full address table, stage profiling and graph dumps each turn it
// off, as does the explicit switch.
bool keel_gpu_graph_stream_batched() {
    const base::Switches& s = base::switches();
    const bool full_table = s.keel_stream_full_addr_table && !s.keel_stream_no_full_addr_table;
    return keel_expert_profiler_current() == nullptr && !s.keel_stream_no_layer_batch && !full_table &&
           !s.keel_gpu_decode_stage_profile.has_value() && !s.keel_gpu_graph_dump_prefix.has_value();
}

bool keel_gpu_graph_eval_token_streaming(keel_gpu_graph* g, keel_gpu_model model, const keel_weights* w, std::int32_t token, u32 pos,
                                         float* logits) {
    if (g->raw_cap == 0) {
        std::fputs("keel: Metal graph raw KV cache is not allocated\n", stderr);
        return false;
    }
    const base::Switches& s = base::switches();
    const bool profile = s.keel_metal_graph_token_profile;
    // A power limit needs the token's duration even when no profile line is wanted. With neither,
    // the clock is not read and the total is 0.
    const bool timed = profile || keel_gpu_power_limited(g->power_percent);
    Times t;
    t.t0 = timed ? now_seconds() : 0.0;
    const keel_model file = keel_gpu_graph_stream_file(model);
    const bool per_layer = s.keel_stream_no_static_decode_map;
    const bool batched = !per_layer && keel_gpu_graph_stream_batched();
    keel_gpu_graph_dspark_capture_token_begin(g);
    if (per_layer) {
        // Installing single pieces replaces the static map, so the flag is dropped before the
        // first of them.
        g->static_decode_map_ready = false;
        if (!keel_gpu_graph_stream_map_token(&file, w)) return false;
        Spans first;
        // Layer 0 is hinted while the embedding is still to run. If its spans cannot be built
        // nothing is reported here; the mapping step before layer 0 builds them again and fails
        // the token.
        if (weights_model_map_decode_layer_spans(w, 0, &first.v)) keel_gpu_graph_stream_readahead_spans(&file, &first.v);
    } else if (!install_static_map(g, &file, w)) {
        return false;
    }
    const bool ok = batched ? batched_token(g, model, w, token, pos, logits, timed, t)
                            : layered_token(g, model, &file, w, token, pos, logits, per_layer, timed, t);
    const double total = ((timed ? now_seconds() : 0.0) - t.t0) * 1e3;
    // Printed for failed tokens too, which show logits=0 just as a token that asked for none does.
    if (profile) {
        std::fprintf(stderr, "keel: metal SSD streaming %stoken pos=%u encode=%.3f ms execute=%.3f ms read=%.3f ms total=%.3f ms logits=%d\n",
                     batched ? "batched " : "", pos, t.encode, t.execute, t.read, total, ok && logits != nullptr ? 1 : 0);
    }
    if (!ok) {
        return fail_after_sync(batched ? "keel: Metal synchronize after batched SSD streaming graph eval failure also failed\n"
                                       : "keel: Metal synchronize after SSD streaming graph eval failure also failed\n");
    }
    // Reached only by a token that succeeded, with its total turned from milliseconds back into
    // seconds.
    keel_gpu_graph_power_note_decode_token(g, total / 1e3);
    return true;
}
