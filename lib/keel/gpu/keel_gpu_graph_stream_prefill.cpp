/*
 * Brings a prefill chunk's weights in from disk one layer at a time. The begin step maps the
 * embedding and fixes the plan, then each layer's before step joins its page-in job, installs its
 * spans and looks ahead, while its after step does the work that must wait for the GPU batch. The
 * chunk struct carries the queue, plan and profile between these steps, and the scope class wraps
 * them so that leaving early still joins the jobs. The second half handles the picked experts:
 * router picks are read back, merged into runs and turned into file ranges, which are then advised
 * or paged in.
 */
#include "keel/gpu/keel_gpu_graph_stream_prefill.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/switches.h"
#include "keel/gpu/keel_gpu_graph.h"
#include "keel/gpu/keel_gpu_graph_decode.h"
#include "keel/gpu/keel_gpu_graph_seed.h"
#include "keel/gpu/keel_gpu_graph_stream.h"
#include "keel/gpu/keel_gpu_model_views.h"
#include "keel/gpu/keel_gpu_modes.h"
#include "keel/gpu/keel_gpu_stream_install.h"
#include "keel/gpu/keel_gpu_stream_readahead.h"
#include "keel/gpu/keel_gpu_stream_setters.h"
#include "keel/gpu/keel_gpu_tensor.h"
#include "keel/keel_gguf.h"
#include "keel/keel_spans.h"
#include "keel/keel_variant.h"
#include "keel/keel_weights.h"

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

constexpr u32 kTypeQ2K = 10;
constexpr u32 kTypeIq2Xxs = 16;
// Upper bound on the experts a layer may have for its picks to be read back; a larger model makes
// the read fail.
constexpr u32 kMaxExperts = 384;
// Both gap settings are clamped to this, which limits how many unpicked experts in a row one run
// can bridge.
constexpr u32 kMaxGap = 8;
constexpr const char* kProfileLabel = "Metal streaming prefill selected profile";

// A span vector freed when it leaves scope.
struct Spans {
    // Zeroed at the start, so the destructor frees a null pointer, which does nothing, when a
    // query fails before it allocates.
    model_map_span_vec v{};
    ~Spans() { std::free(v.items); }
};

using SpanQuery = bool (*)(const keel_weights*, u32, model_map_span_vec*);

// Passes the layer as both first and last, a range of one, to fit the SpanQuery signature.
bool full_layer_spans(const keel_weights* w, u32 layer, model_map_span_vec* out) { return weights_model_map_spans(w, layer, layer, false, out); }
// Takes a layer to fit SpanQuery but ignores it, since the output head belongs to no layer.
bool output_spans(const keel_weights* w, u32, model_map_span_vec* out) { return weights_model_map_output_spans(w, out); }

// Has to pick the same kind of spans as readahead_layer and the page-in request: all three follow
// plan.selected_addr, so the bytes brought in ahead are the ones mapped here.
bool map_layer(const keel_gpu_stream_prefill_chunk& c, u32 layer) {
    if (c.plan.selected_addr) return keel_gpu_graph_stream_map_layer_decode(c.model, c.weights, layer);
    return keel_gpu_graph_stream_map_layer(c.model, c.weights, layer);
}

// Read-ahead advice over every span a query builds (the decode's advice:
// nothing unless switched on); false when the spans cannot be built.
bool readahead(const keel_model* model, const keel_weights* weights, u32 layer, SpanQuery query) {
    Spans s;
    if (!query(weights, layer, &s.v)) return false;
    keel_gpu_graph_stream_readahead_spans(model, &s.v);
    return true;
}

bool readahead_layer(const keel_gpu_stream_prefill_chunk& c, u32 layer) {
    return readahead(c.model, c.weights, layer, c.plan.selected_addr ? weights_model_map_decode_layer_spans : full_layer_spans);
}

// True at once when no logits are wanted, as the head is then not read. The 0 is a filler for the
// layer that output_spans ignores.
bool readahead_output(const keel_gpu_stream_prefill_chunk& c) { return !c.want_logits || readahead(c.model, c.weights, 0, output_spans); }

// Dereferences plan.mode, so call it only once the plan is set and a job mode chosen; callers test
// plan.mode first.
keel_stream_pagein_request request(const keel_gpu_stream_prefill_chunk& c) {
    return {c.model, c.weights, c.tokens, *c.plan.mode, c.plan.selected_addr};
}

u32 layer_count() { return keel_active_variant.n_layer; }

// Accepts plain decimal digits to the end of the text: "12x" stops at the x and gives nothing, as
// does an empty or unset value.
std::optional<u64> whole_number(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text->c_str(), &end, 10);
    // The sign test is needed because strtoull accepts a minus and wraps the result: "-1" would
    // otherwise become a huge number and be clamped to the largest gap instead of being ignored.
    if (*end != '\0' || (*text)[0] == '-' || (*text)[0] == '+') return std::nullopt;
    return v;
}

// Size of one expert's slice of a routed tensor: the bytes of a row times the rows an expert has.
// Expert e therefore starts e times this far into the tensor.
u64 expert_bytes(const keel_tensor* t) { return routed_expert_row_bytes(t) * t->dims[1]; }

// Steady clock, so only differences between two calls mean anything.
double now_ms() { return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

}  // namespace

bool keel_gpu_graph_stream_prefill_batch_selected_addr_enabled(const keel_gpu_graph* g, const keel_weights* weights, u32 tokens) {
    const keel_model_variant& v = keel_active_variant;
    if (g == nullptr || !g->ssd_streaming || tokens < 2 || weights == nullptr || keel_gpu_modes().quality_mode != 0) return false;
    const base::Switches& s = base::switches();
    // These switches are tested before the enabling one below, so any of them wins when both are
    // set.
    if (s.keel_stream_no_prefill_batch_addr || s.keel_stream_no_addr_table || s.keel_moe_write_clamped_act ||
        s.keel_disable_routed_pair_swiglu_fusion) {
        return false;
    }
    // Dense layers come first and have no routed experts, so the first layer after them is
    // inspected. If the dense lead covers the whole model the index falls back to 0, which keeps
    // it inside the layer array, and the tensor tests then decide.
    const u32 first = v.n_dense_lead < v.n_layer ? v.n_dense_lead : 0;
    const keel_layer_weights& l = weights->layers[first];
    const auto is = [](const keel_tensor* t, u32 type) { return t != nullptr && t->type == type; };
    if (!is(l.ffn_gate_exps, kTypeIq2Xxs) || !is(l.ffn_up_exps, kTypeIq2Xxs) || !is(l.ffn_down_exps, kTypeQ2K) || v.n_expert_used != 6) {
        return false;
    }
    // Applies even when the path is switched on explicitly; the switch below skips nothing but the
    // token bounds.
    if (keel_gpu_stream_expert_cache_configured_count() < v.n_expert) return false;
    if (s.keel_stream_prefill_batch_addr) return true;
    // A max of 0 turns the automatic choice off. Otherwise both bounds are inclusive: with a min
    // of 32 and a max of 512, chunks of 32 and of 512 tokens both qualify, and one of 513 does
    // not.
    const u32 max = keel_gpu_graph_stream_prefill_batch_selected_addr_auto_max();
    return max != 0 && keel_gpu_graph_stream_prefill_batch_selected_addr_auto_min() <= tokens && tokens <= max;
}

keel_gpu_stream_prefill_plan keel_gpu_graph_stream_prefill_plan(const keel_gpu_graph* g, const keel_weights* weights, u32 tokens) {
    keel_gpu_stream_prefill_plan p{};
    const bool streaming = g != nullptr && g->ssd_streaming;
    p.mode = keel_gpu_stream_pagein_chunk_mode(streaming);
    p.overlap = keel_gpu_stream_pagein_overlap();
    // Without overlap a single layer is fetched at a time, whatever depth is configured.
    p.depth = p.overlap ? keel_gpu_stream_pagein_depth() : 1;
    p.selected_addr = keel_gpu_graph_stream_prefill_batch_selected_addr_enabled(g, weights, tokens);
    return p;
}

bool keel_gpu_stream_prefill_begin(keel_gpu_stream_prefill_chunk* c, keel_gpu_graph* g, const keel_model* model, const keel_weights* weights,
                                   u32 tokens, bool want_logits) {
    return keel_gpu_stream_prefill_begin_layers(c, g, model, weights, tokens, want_logits, {0, layer_count() - 1, true});
}

bool keel_gpu_stream_prefill_begin_layers(keel_gpu_stream_prefill_chunk* c, keel_gpu_graph* g, const keel_model* model,
                                          const keel_weights* weights, u32 tokens, bool want_logits, keel_gpu_stream_prefill_layers layers) {
    *c = {};
    c->graph = g;
    c->model = model;
    c->weights = weights;
    c->tokens = tokens;
    c->want_logits = want_logits;
    c->layers = layers;
    // Later steps compare against this clamped value to recognise the end of the range. In a model
    // of 43 layers, a requested last of 99 becomes 42; left at 99, the step for the final layer
    // would look ahead to a layer that does not exist.
    c->layers.last = std::min(layers.last, layer_count() - 1);
    keel_gpu_selected_profile_reset(&c->selected_profile);
    // The spans installed from here on replace the static decode map, so a later decode must not
    // take it as still in place.
    g->static_decode_map_ready = false;
    if (layers.embed && !keel_gpu_graph_stream_map_token(model, weights)) return false;
    // Must come before the job or read-ahead below, which both depend on the plan's mode and
    // selected_addr.
    c->plan = keel_gpu_graph_stream_prefill_plan(g, weights, tokens);
    const u32 first = c->layers.first;
    // Just the first layer is started here, even with a greater depth; its own before step joins
    // it and starts the ones that follow.
    if (c->plan.mode) return keel_gpu_stream_pagein_start_if_needed(&c->queue, request(*c), first, c->plan.depth);
    return readahead_layer(*c, first);
}

bool keel_gpu_stream_prefill_before_layer(keel_gpu_stream_prefill_chunk* c, u32 layer) {
    // The join comes before the mapping and the layer's encode, so the layer's job has ended by
    // the time the GPU work that reads its pages is set up.
    if (c->plan.mode && !keel_gpu_stream_pagein_join_layer(&c->queue, request(*c), layer)) return false;
    c->graph->static_decode_map_ready = false;
    if (!map_layer(*c, layer)) return false;
    const u32 end = c->layers.last;
    const bool last = layer == end;
    // With no job mode, all the looking ahead happens here: the next layer, or the output head
    // after the last one. The after step then has nothing to fetch.
    if (!c->plan.mode) return last ? readahead_output(*c) : readahead_layer(*c, layer + 1);
    // Without overlap the next job waits for keel_gpu_stream_prefill_after_layer, once this
    // layer's batch is done.
    if (!c->plan.overlap) return true;
    // Windows of successive layers overlap, so a layer is usually asked for more than once: with
    // depth 2, layer 4 asks for 5 and 6, then layer 5 asks for 6 and 7. The second bound stops the
    // window at the end of the range, so the last layer starts no job.
    for (u32 j = layer + 1; j <= layer + c->plan.depth && j <= end; ++j) {
        if (!keel_gpu_stream_pagein_start_if_needed(&c->queue, request(*c), j, c->plan.depth)) return false;
    }
    return !last || readahead_output(*c);
}

bool keel_gpu_stream_prefill_after_layer(keel_gpu_stream_prefill_chunk* c, u32 layer) {
    const base::Switches& s = base::switches();
    const keel_model_variant& v = keel_active_variant;
    // Reads the router picks out of the workspace buffer, which is why this belongs after the
    // batch has completed. A failed profile fails the step.
    if (s.keel_prefill_selected_profile && !s.keel_no_prefill_selected_profile &&
        !keel_gpu_selected_profile_layer(&c->selected_profile, c->graph->workspace.batch_router_selected, &c->weights->layers[layer], layer,
                                         c->tokens, v.n_expert, v.n_expert_used, kProfileLabel)) {
        return false;
    }
    // In these two cases the before step has already looked ahead.
    if (!c->plan.mode || c->plan.overlap) return true;
    if (layer < c->layers.last) return keel_gpu_stream_pagein_start_if_needed(&c->queue, request(*c), layer + 1, 1);
    return readahead_output(*c);
}

bool keel_gpu_stream_prefill_end(keel_gpu_stream_prefill_chunk* c) {
    keel_gpu_selected_profile_summary(c->selected_profile, kProfileLabel);
    // Clears the count so that a second call, which the scope's destructor may make after a
    // driver's own, does not report the same layers again.
    c->selected_profile.layers = 0;
    return keel_gpu_stream_pagein_join_all(&c->queue);
}

bool keel_gpu_stream_prefill_map_head(keel_gpu_stream_prefill_chunk* c) {
    if (!keel_gpu_graph_stream_map_static(c->model, c->weights)) return false;
    // Set only after the install succeeded; begin and each before step clear it again because they
    // install other spans.
    c->graph->static_decode_map_ready = true;
    return true;
}

keel_gpu_stream_prefill_scope::~keel_gpu_stream_prefill_scope() {
    // Reached when the driver left without calling finish, for example after a failed layer. The
    // result is dropped because a destructor has nobody to return it to.
    if (on_) keel_gpu_stream_prefill_end(&chunk_);
}

bool keel_gpu_stream_prefill_scope::begin(keel_gpu_model model, const keel_weights* weights, u32 tokens, bool want_logits,
                                          keel_gpu_stream_prefill_layers layers) {
    if (!graph_->ssd_streaming) return true;
    // Kept as a member because the chunk stores a pointer to it for as long as the jobs run.
    file_ = keel_gpu_graph_stream_file(model);
    // Set before begin runs, so that a begin that fails halfway still has its jobs joined by the
    // destructor.
    on_ = true;
    return keel_gpu_stream_prefill_begin_layers(&chunk_, graph_, &file_, weights, tokens, want_logits, layers);
}

bool keel_gpu_stream_prefill_scope::before(u32 layer) { return !on_ || keel_gpu_stream_prefill_before_layer(&chunk_, layer); }

bool keel_gpu_stream_prefill_scope::after(u32 layer) { return !on_ || keel_gpu_stream_prefill_after_layer(&chunk_, layer); }

bool keel_gpu_stream_prefill_scope::finish() {
    if (!on_) return true;
    // Cleared first, so the destructor does not end the chunk a second time, whatever the calls
    // below return.
    on_ = false;
    const keel_gpu_stream_prefill_layers& l = chunk_.layers;
    // The order matters: seeding starts only when every join succeeded, and the picks are seeded
    // only after the hotlist. A failure at one stage skips the rest.
    return keel_gpu_stream_prefill_end(&chunk_) && keel_gpu_graph_seed_from_hotlist(graph_, &file_, chunk_.weights) &&
           keel_gpu_graph_seed_from_prefill(graph_, &file_, chunk_.weights, l.first, l.last);
}

bool keel_gpu_stream_prefill_scope::map_head() {
    // Tests the graph and not on_, because finish has usually cleared on_ by the time the head is
    // mapped. The chunk's weights and layers are still set then, so begin must have run.
    if (!graph_->ssd_streaming) return true;
    const keel_gpu_stream_prefill_layers& l = chunk_.layers;
    // In a model of 43 layers, a chunk over layers 0 to 42 from the embeddings installs the static
    // map; a slice over 20 to 42, or one starting from hidden rows, maps just the head.
    if (l.embed && l.first == 0 && l.last + 1 == layer_count()) return keel_gpu_stream_prefill_map_head(&chunk_);
    return keel_gpu_graph_stream_map_output(&file_, chunk_.weights);
}

// With experts 1, 2 and 5 picked, a gap of 2 bridges 3 and 4 and gives one run {1, 5}; a gap of 1
// gives {1, 2} and {5, 1}. No picks give no runs.
std::vector<keel_gpu_expert_run> keel_gpu_stream_selected_runs(const std::vector<bool>& picked, u32 gap) {
    std::vector<keel_gpu_expert_run> runs;
    const u32 n = static_cast<u32>(picked.size());
    for (u32 e = 0; e < n;) {
        if (!picked[e]) {
            ++e;
            continue;
        }
        u32 last = e, holes = 0;
        for (u32 i = e + 1; i < n; ++i) {
            if (picked[i]) {
                last = i;
                holes = 0;
            } else if (holes++ == gap) {
                break;
            }
        }
        runs.push_back({e, last - e + 1});
        // Resumes right after the last pick, not where the scan stopped, so trailing holes never
        // become part of a run.
        e = last + 1;
    }
    return runs;
}

u32 keel_gpu_stream_prefill_selected_readahead_gap() {
    const std::optional<u64> v = whole_number(base::switches().keel_prefill_selected_readahead_gap);
    return v ? static_cast<u32>(std::min<u64>(*v, kMaxGap)) : 0;
}

u32 keel_gpu_stream_prefill_selected_prepare_gap() {
    const std::optional<u64> v = whole_number(base::switches().keel_prefill_selected_prepare_gap);
    return v ? static_cast<u32>(std::min<u64>(*v, kMaxGap)) : 0;
}

bool keel_gpu_stream_prefill_selected_readahead_enabled(const keel_gpu_graph* g) {
    const base::Switches& s = base::switches();
    // The shared switch alone is enough to enable read-ahead; the off switch overrides both.
    return g != nullptr && g->ssd_streaming && (s.keel_prefill_selected_readahead || s.keel_prefill_selected_readahead_shared) &&
           !s.keel_no_prefill_selected_readahead;
}

keel_gpu_stream_selected_form keel_gpu_stream_prefill_selected_form(const keel_gpu_graph* g) {
    using F = keel_gpu_stream_selected_form;
    const base::Switches& s = base::switches();
    if (g == nullptr || !g->ssd_streaming) return F::none;
    // Either off switch rules out the shared form, and the choice then falls through to madvise
    // and page-in. Those two do not look at the read-ahead switches, and madvise wins when both
    // are enabled.
    if (s.keel_prefill_selected_readahead_shared && !s.keel_no_prefill_selected_readahead_shared && !s.keel_no_prefill_selected_readahead) {
        return F::readahead_shared;
    }
    if (s.keel_prefill_selected_madvise && !s.keel_no_prefill_selected_madvise) return F::madvise;
    if (s.keel_prefill_selected_pagein && !s.keel_no_prefill_selected_pagein) return F::pagein;
    return F::none;
}

bool keel_gpu_stream_prefill_selected_readahead_before_routed(const keel_gpu_graph* g) {
    // Also true when the shared form was asked for but its own off switch is set: the read-ahead
    // stays enabled, and the picks are advised ahead of the routed experts instead.
    return keel_gpu_stream_prefill_selected_readahead_enabled(g) &&
           keel_gpu_stream_prefill_selected_form(g) != keel_gpu_stream_selected_form::readahead_shared;
}

namespace {

// The batch's picks read back into one flag an expert; an id outside the
// layer's experts prints `bad_id` (id, experts, layer) and fails.
bool read_picks(const keel_gpu_graph* g, u32 il, u32 tokens, const char* bad_id, std::vector<bool>& picked, u32& unique) {
    const keel_model_variant& v = keel_active_variant;
    if (g->workspace.batch_router_selected == nullptr || v.n_expert > kMaxExperts) return false;
    // One row of n_expert_used ids a token: 512 tokens with 6 experts each make 3072 ids, or 12288
    // bytes to read.
    std::vector<std::int32_t> ids(u64{tokens} * v.n_expert_used);
    if (keel_gpu_tensor_read(g->workspace.batch_router_selected, 0, ids.data(), 4 * ids.size()) == 0) return false;
    picked.assign(v.n_expert, false);
    unique = 0;
    for (const std::int32_t id : ids) {
        // Checked before the id is used as an index. The negative test comes first because the
        // cast would turn a negative id into a large unsigned one.
        if (id < 0 || static_cast<u32>(id) >= v.n_expert) {
            // The caller's text is the format string, so it must take a signed id and then two
            // unsigned values, in this order.
            std::fprintf(stderr, bad_id, id, v.n_expert, il);
            return false;
        }
        // Tokens often pick the same expert; it is counted the first time and merely flagged again
        // afterwards.
        if (!picked[id]) ++unique;
        picked[id] = true;
    }
    return true;
}

bool has_experts(const keel_layer_weights* l) {
    return l != nullptr && l->ffn_gate_exps != nullptr && l->ffn_up_exps != nullptr && l->ffn_down_exps != nullptr;
}

// The gate, up and down bytes of each run, in that order a run; `total`
// their sum (saturating). False, after `overflow`, when an offset
// overflows.
bool run_ranges(const keel_layer_weights* l, const std::vector<keel_gpu_expert_run>& runs, const char* overflow,
                std::vector<keel_stream_pagein_range>& ranges, u64& total) {
    // The up tensor is taken to have the gate's size an expert, so the gate's figures serve for
    // both; only down, which may be of another type, is measured separately.
    const u64 gate = expert_bytes(l->ffn_gate_exps), down = expert_bytes(l->ffn_down_exps);
    total = 0;
    for (const keel_gpu_expert_run& r : runs) {
        u64 gate_at, gate_len, down_at, down_len, gate_off, up_off, down_off;
        // For a run {3, 2} with 1000 gate bytes and 1500 down bytes an expert, gate and up start
        // 3000 bytes into their tensors and run for 2000, down starts 4500 in and runs for 3000,
        // and the total grows by 7000.
        if (__builtin_mul_overflow(u64{r.first}, gate, &gate_at) || __builtin_mul_overflow(u64{r.count}, gate, &gate_len) ||
            __builtin_mul_overflow(u64{r.first}, down, &down_at) || __builtin_mul_overflow(u64{r.count}, down, &down_len) ||
            __builtin_add_overflow(l->ffn_gate_exps->offset, gate_at, &gate_off) ||
            __builtin_add_overflow(l->ffn_up_exps->offset, gate_at, &up_off) ||
            __builtin_add_overflow(l->ffn_down_exps->offset, down_at, &down_off)) {
            std::fputs(overflow, stderr);
            return false;
        }
        ranges.push_back({gate_off, gate_len});
        ranges.push_back({up_off, gate_len});
        ranges.push_back({down_off, down_len});
        // The sum is a figure for reports, so it sticks at the maximum on overflow instead of
        // failing as a bad offset does.
        for (const u64 add : {gate_len, gate_len, down_len}) {
            if (__builtin_add_overflow(total, add, &total)) total = ~u64{0};
        }
    }
    return true;
}

}  // namespace

bool keel_gpu_graph_stream_readahead_selected_experts(keel_gpu_graph* g, const keel_model* model, const keel_layer_weights* l, u32 il,
                                                      u32 tokens) {
    // Switched off counts as success, before the arguments are checked, so a driver can call this
    // unconditionally.
    if (!keel_gpu_stream_prefill_selected_readahead_enabled(g)) return true;
    if (model == nullptr || !has_experts(l)) return false;
    const double t0 = now_ms();
    std::vector<bool> picked;
    u32 unique = 0;
    if (!read_picks(g, il, tokens, "keel: Metal streaming prefill selected expert id %d is outside 0..%u at layer %u\n", picked, unique)) {
        return false;
    }
    const u32 gap = keel_gpu_stream_prefill_selected_readahead_gap();
    const std::vector<keel_gpu_expert_run> runs = keel_gpu_stream_selected_runs(picked, gap);
    std::vector<keel_stream_pagein_range> ranges;
    u64 hint = 0;
    if (!run_ranges(l, runs, "keel: Metal streaming prefill selected expert readahead overflow\n", ranges, hint)) return false;
    // Advice is optional: with no open descriptor or no picks it is skipped and the call still
    // succeeds.
    if (model->fd >= 0 && !ranges.empty()) {
        std::vector<keel_gpu_stream_readahead_range> advice;
        for (const keel_stream_pagein_range& r : ranges) advice.push_back({r.offset, r.length});
        keel_gpu_stream_readahead_queue(model->fd, advice.data(), advice.size());
    }
    if (base::switches().keel_prefill_selected_readahead_profile) {
        // The ranges printed here are runs, each standing for three byte ranges (gate, up and
        // down), while the selected page-in line counts the byte ranges themselves.
        std::fprintf(stderr, "keel: Metal streaming prefill selected readahead layer=%u tokens=%u unique=%u ranges=%zu gap=%u hint=%.2f GiB time=%.3f ms\n",
                     il, tokens, unique, runs.size(), gap, static_cast<double>(hint) / 1073741824.0, now_ms() - t0);
    }
    return true;
}

bool keel_gpu_graph_stream_pagein_selected_start(keel_gpu_graph* g, const keel_model* model, const keel_layer_weights* l, u32 il, u32 tokens,
                                                 keel_gpu_stream_selected_form form, keel_gpu_stream_selected_pagein* out) {
    *out = {};
    out->layer = il;
    out->tokens = tokens;
    // Any form but madvise is handled as a page-in.
    out->madvise = form == keel_gpu_stream_selected_form::madvise;
    const base::Switches& s = base::switches();
    out->profile = s.keel_prefill_selected_pagein_profile || s.keel_prefill_selected_madvise_profile;
    if (model == nullptr || !has_experts(l)) return false;
    const double t0 = now_ms();
    std::vector<bool> picked;
    if (!read_picks(g, il, tokens, "keel: Metal streaming prefill selected page-in expert id %d is outside 0..%u at layer %u\n", picked,
                    out->unique)) {
        return false;
    }
    // The page-in form reads its ranges in full, so bridging a gap would read experts nobody
    // picked; only the madvise form takes the prepare gap.
    const u32 gap = out->madvise ? keel_gpu_stream_prefill_selected_prepare_gap() : 0;
    std::vector<keel_stream_pagein_range> ranges;
    if (!run_ranges(l, keel_gpu_stream_selected_runs(picked, gap), "keel: Metal streaming prefill selected page-in offset overflow\n", ranges,
                    out->bytes)) {
        return false;
    }
    // Covers reading the picks back and building the ranges, but not the job itself.
    out->read_ms = now_ms() - t0;
    // Stays 0 when an earlier step fails, and the join prints no line for a batch with 0 ranges.
    out->ranges = static_cast<u32>(ranges.size());
    if (ranges.empty()) return true;
    const u32 threads = out->madvise ? keel_gpu_stream_pagein_selected_threads() : 1;
    const keel_stream_pagein_mode mode = out->madvise ? keel_stream_pagein_mode::madvise : keel_stream_pagein_mode::pread;
    return keel_gpu_stream_pagein_start_ranges(model, ranges.data(), out->ranges, il, tokens, mode, threads, out->profile, &out->job);
}

bool keel_gpu_graph_stream_pagein_selected_join(keel_gpu_stream_selected_pagein* p) {
    keel_stream_pagein_totals t{};
    const bool ok = keel_gpu_stream_pagein_join_quiet(&p->job, &t, "selected");
    // The profile line comes after the join because its times and byte count are known only then;
    // a failed join is printed too, with ok=0.
    if (p->profile && p->ranges != 0) {
        constexpr double gib = 1073741824.0;
        std::fprintf(stderr,
                     "keel: Metal streaming prefill selected %s layer=%u tokens=%u unique=%u ranges=%u bytes=%.2f GiB read=%.3f ms wait=%.3f "
                     "ms thread=%.3f ms %s=%.2f GiB ok=%d\n",
                     p->madvise ? "madvise" : "page-in", p->layer, p->tokens, p->unique, p->ranges, static_cast<double>(p->bytes) / gib,
                     p->read_ms, t.wait_ms, t.thread_ms, p->madvise ? "advised" : "touched", static_cast<double>(t.bytes_done) / gib,
                     ok ? 1 : 0);
    }
    // Recorded whether or not the join succeeded, so after a failure it can be less than the bytes
    // requested.
    p->done = t.bytes_done;
    return ok;
}
