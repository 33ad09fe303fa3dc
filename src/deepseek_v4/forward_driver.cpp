/*
 * Runs tokens through the layer stack in two forms: a chunk of rows [c, H, D] at once, or one
 * token as bare streams [H, D]. Both forms advance state.position first and carry the old position
 * on as the base, take rotary rows for it, embed the tokens and run the layers. Attention collects
 * deferred compressor rows on the way; they are processed once the layer loop has ended, and only
 * then are the captured stage rows flushed. A chunk does this before its output head, a single
 * token after it. The compression counter and the trace switch are shared by both.
 */
#include "deepseek_v4/forward_driver.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <string>

#include "base/logger.h"
#include "base/switches.h"
#include "deepseek_v4/dspark_stages.h"
#include "deepseek_v4/experts.h"
#include "deepseek_v4/hyper_connections.h"
#include "deepseek_v4/output_head.h"
#include "deepseek_v4/try.h"
#include "mx/fast.h"
#include "mx/memory.h"
#include "mx/ops.h"

namespace deepseek_v4 {
namespace {

using Clock = std::chrono::steady_clock;

// Cuts to whole milliseconds: a part that took 1.9 ms is logged as 1.
std::uint64_t millisSince(Clock::time_point start, Clock::time_point end) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
}

// A decimal whole number, or nothing.
std::optional<std::uint64_t> wholeNumber(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::uint64_t value = 0;
    const char* end = text->data() + text->size();
    auto [ptr, ec] = std::from_chars(text->data(), end, value);
    // Both tests are needed: from_chars reports empty text, a sign or a value past 64 bits through
    // ec, but "12x" parses as 12 and shows only in ptr stopping before the end.
    if (ec != std::errc{} || ptr != end) return std::nullopt;
    return value;
}

base::Result<mx::array> rmsNorm(const mx::array& x, const mx::array& weight, float eps) {
    return mx::capture([&] { return mx::fast::rms_norm(x, weight, eps); });
}

// The rotary data of one step or chunk for both kinds. The tables are borrowed pointers; the rows
// cover just the positions of the step. The whole compressed table is kept as well because
// attention and the deferred compressor work take it beside the rows.
struct StepRotary {
    const FreqTable* plain = nullptr;
    const FreqTable* compressed = nullptr;
    RotaryRows plain_rows, compressed_rows;
};

// Asks for tables of p0 + n + 2 positions before slicing them, so the n rows from p0 lie inside:
// p0 = 100 and n = 4 ask for 106 and read rows 100 to 103.
base::Result<StepRotary> stepRotary(Dsv4Model& model, std::uint64_t p0, std::uint64_t n) {
    StepRotary r;
    DSV4_ASSIGN(r.plain, freqsFor(model.rotary, RotaryKind::plain, p0 + n + 2));
    DSV4_ASSIGN(r.compressed, freqsFor(model.rotary, RotaryKind::compressed, p0 + n + 2));
    DSV4_ASSIGN(r.plain_rows, rotaryRows(*r.plain, p0, n));
    DSV4_ASSIGN(r.compressed_rows, rotaryRows(*r.compressed, p0, n));
    return r;
}

// A sub-layer's mixing weights.
struct MixWeights {
    // A reference and two spans into the model's layer hosts, so a value of this type must not
    // outlive the model.
    const mx::array& fn;
    std::span<const float> scale, base;
};

// One layer over a chunk's streams x [n, H, D].
base::Result<mx::array> chunkLayer(Dsv4Model& model, DecodeState& state, std::size_t i, const mx::array& x,
                                   std::span<const std::uint32_t> ids, std::uint64_t p0, const StepRotary& rot,
                                   std::vector<DeferredCompRow>& deferred) {
    const bool compressed = model.globals.blocks[i].compress_ratio != 0;
    // The lambda captures by reference, which holds because blockLayer calls it before it returns.
    // The layer's ratio picks the rows, while the compressed table goes to every layer.
    return blockLayer(model, i, x, ids, [&](const mx::array& y) {
        return attentionBatch(model, state, i, y, p0, compressed ? rot.compressed_rows : rot.plain_rows,
                              *rot.compressed, deferred);
    });
}

// The times of a chunk's parts, for its trace line.
struct ChunkTimes {
    Clock::time_point start, layers_end, defer_end;
};

// Absorbs the chunk's tokens through every layer, pushes its deferred
// compressor rows and fills the stage buffers: the final streams [c, H, D].
base::Result<mx::array> chunkStreams(Dsv4Model& model, DecodeState& state, std::span<const std::uint32_t> ids,
                                     ChunkTimes& times) {
    times.start = Clock::now();
    // The counter accumulates across calls, so it is zeroed here for the trace line to show this
    // chunk alone.
    if (base::switches().dsv4_trace) compressionNanos() = 0;
    const std::uint64_t p0 = state.position, c = ids.size();
    // From here on state.position is the end of the chunk, so the calls below take the base as p0:
    // with p0 = 512 and c = 512 the layers run while it already reads 1024.
    state.position = p0 + c;
    StepRotary rot;
    DSV4_ASSIGN(rot, stepRotary(model, p0, c));
    mx::array x;
    DSV4_ASSIGN(x, embedStreams(model, ids));
    std::vector<DeferredCompRow> deferred;
    StageCaptures captures;
    for (std::size_t i = 0; i < model.config.num_hidden_layers; ++i) {
        DSV4_ASSIGN(x, chunkLayer(model, state, i, x, ids, p0, rot, deferred));
        // Must follow the layer directly: it captures the streams as layer i left them, before the
        // next pass replaces x.
        DSV4_TRY(captures.add(model, state, i, x));
    }
    // Arrays are lazy, so this forces the layers' work to run now. Without it layers_end would
    // mostly time the building of the graph, and a failure would surface in a later call.
    DSV4_TRY(mx::capture([&] { x.eval(); }));
    times.layers_end = Clock::now();
    DSV4_TRY(processDeferredCompChunk(model, state, deferred, p0, c, *rot.compressed));
    times.defer_end = Clock::now();
    // The count and the plain rows must be those of the tokens the captures were taken from.
    DSV4_TRY(captures.flush(model, state, c, rot.plain_rows));
    return x;
}

// The head time ends at the moment of this call, so call it only once the logits have been
// computed.
void traceChunk(std::uint64_t p0, std::uint64_t c, const ChunkTimes& times) {
    base::logging::info("[dsv4-trace] chunk base={} C={} layers={}ms defer={}ms head={}ms comp={}ms", p0, c,
                        millisSince(times.start, times.layers_end), millisSince(times.layers_end, times.defer_end),
                        millisSince(times.defer_end, Clock::now()), compressionNanos() / 1'000'000);
}

// One sub-chunk of c tokens at the state's position.
base::Result<std::vector<float>> extendSubChunk(Dsv4Model& model, DecodeState& state,
                                                std::span<const std::uint32_t> ids) {
    const std::uint64_t p0 = state.position, c = ids.size();
    ChunkTimes times;
    mx::array x, last;
    DSV4_ASSIGN(x, chunkStreams(model, state, ids, times));
    // Only the last token's streams [H, D] go to the head, which spares the logits of the other
    // rows. It needs c of at least 1, which extendState's loop guarantees.
    DSV4_ASSIGN(last, mx::capture([&] { return mx::take(x, static_cast<int>(c) - 1, 0); }));
    std::vector<float> logits;
    DSV4_ASSIGN(logits, headLogitsGpu(model, last));
    if (base::switches().dsv4_trace) traceChunk(p0, c, times);
    // Gives the buffers cached for reuse back after larger chunks; chunks under 32 tokens keep
    // them for the next call.
    if (c >= 32) mx::clear_cache();
    return logits;
}

std::uint64_t nanosSince(Clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

}  // namespace

// The tables are flat with half values a position, so position p starts at p × half: first = 10
// with half = 16 reads from value 160. The table must already cover first + n positions.
base::Result<RotaryRows> rotaryRows(const FreqTable& table, std::uint64_t first, std::uint64_t n) {
    return mx::capture([&] {
        const int rows = static_cast<int>(n), half = static_cast<int>(table.half);
        return RotaryRows{mx::array(table.cos.data() + first * table.half, {rows, half}),
                          mx::array(table.sin.data() + first * table.half, {rows, half})};
    });
}

// Gathers the embedding rows on the host. Each token id must be below the number of rows in
// embed_host, since it is used directly as an offset.
base::Result<mx::array> embedStreams(const Dsv4Model& model, std::span<const std::uint32_t> tokens) {
    const std::size_t d = model.config.hidden_size;
    std::vector<float> rows(tokens.size() * d);
    for (std::size_t i = 0; i < tokens.size(); ++i)
        std::copy_n(model.embed_host.data() + std::size_t{tokens[i]} * d, d, rows.data() + i * d);
    return mx::capture([&] {
        const int n = static_cast<int>(tokens.size()), di = static_cast<int>(d);
        mx::array x = mx::array(rows.data(), {n, 1, di});
        // Every stream of a token starts as the same embedding row: [n, 1, D] is viewed as [n, H,
        // D].
        return mx::broadcast_to(x, {n, static_cast<int>(model.hc.streams), di});
    });
}

base::Result<void> StageCaptures::add(const Dsv4Model& model, const DecodeState& state, std::size_t layer,
                                      const mx::array& x) {
    // Captures cost nothing unless the state has a main_kv and the layer is a target; rows then
    // stays empty and flush does nothing.
    if (!state.main_kv || !isTargetLayer(model.config, layer)) return {};
    mx::array mean;
    // Counting the axis from the end lets one line average over the streams in both forms: [n, H,
    // D] gives [n, D], and a single token's [H, D] gives [D].
    DSV4_ASSIGN(mean, mx::capture([&] { return mx::mean(x, static_cast<int>(x.ndim()) - 2); }));
    rows.push_back(std::move(mean));
    return {};
}

base::Result<void> StageCaptures::flush(Dsv4Model& model, DecodeState& state, std::uint64_t n,
                                        const RotaryRows& plain) {
    if (rows.empty()) return {};
    mx::array joined;
    DSV4_ASSIGN(joined, mx::capture([&] {
                    std::vector<mx::array> flat;
                    // Brings both forms to [n, D], a single token's [D] becoming [1, D]. Joined on
                    // axis 1, three captured layers give [n, 3D] with the columns in the order of
                    // the add calls.
                    for (const mx::array& r : rows) flat.push_back(mx::reshape(r, {static_cast<int>(n), -1}));
                    return mx::concatenate(flat, 1);
                }));
    rows.clear();
    return appendDsparkMainKv(model, state, joined, n, plain);
}

bool isTargetLayer(const model::ModelConfig& config, std::size_t layer) {
    // Only the first dspark_target_layer_count entries count as ids; the rest of the list is
    // ignored. The count must not exceed the list's size.
    const auto ids = std::span(config.dspark_target_layer_ids).first(config.dspark_target_layer_count);
    return std::find(ids.begin(), ids.end(), layer) != ids.end();
}

// One layer: pre-mix, norm, attention, mix, norm, experts, post-mix. The attention is passed in,
// so callers choose how it treats state. The optional parts receive intermediate arrays.
base::Result<mx::array> blockLayer(Dsv4Model& model, std::size_t i, const mx::array& x,
                                   std::span<const std::uint32_t> ids, const AttentionFn& attend,
                                   BlockParts* parts) {
    const Dsv4LayerHost& host = model.layer_hosts[i];
    const float eps = model.config.rms_norm_eps;
    HcPre pre;
    HcPostPre mid;
    mx::array y, a, m;
    DSV4_ASSIGN(pre, hcPreBatch(model.hc, x, host.hc_attn_rows, host.hc_attn_scale, host.hc_attn_base));
    DSV4_ASSIGN(y, rmsNorm(pre.collapsed, host.attn_norm_f32, eps));
    if (parts != nullptr) parts->attn_post = pre.post;
    DSV4_ASSIGN(a, attend(y));
    // Applies the attention output to the streams and pre-mixes for the experts in one step. It
    // takes the layer's input x and the earlier pre, not the normed y.
    DSV4_ASSIGN(mid, hcPostPre(model.hc, x, a, pre, host.hc_ffn_rows, host.hc_ffn_scale, host.hc_ffn_base));
    DSV4_ASSIGN(y, rmsNorm(mid.next.collapsed, host.ffn_norm_f32, eps));
    // ids must hold one token per row of y, or this call fails; hash layers choose their experts
    // from them.
    DSV4_ASSIGN(m, moeGpuImpl(model, i, y, ids));
    if (parts != nullptr) parts->ffn_out = m, parts->ffn_in = mid.next.collapsed, parts->ffn_normed = y;
    return hcPostBatch(mid.streams, m, mid.next);
}

std::uint64_t prefillSubChunk() {
    const std::optional<std::uint64_t> value = wholeNumber(base::switches().dsv4_prefill_sub);
    // Unset, malformed and zero values all fall back to 512. Zero must not get through, as
    // extendState's loop steps by this value and would never advance.
    return value && *value != 0 ? *value : 512;
}

base::Result<std::vector<float>> extendState(Dsv4Model& model, DecodeState& state,
                                             std::span<const std::uint32_t> tokens) {
    const std::uint64_t sub = prefillSubChunk();
    std::vector<float> logits;
    // 1200 tokens at 512 run as 512, 512 and 176. Each pass overwrites logits, so the caller gets
    // those after the last token; with no tokens the result is empty and the state is untouched.
    for (std::size_t first = 0; first < tokens.size(); first += sub) {
        const std::size_t c = std::min<std::size_t>(sub, tokens.size() - first);
        DSV4_ASSIGN(logits, extendSubChunk(model, state, tokens.subspan(first, c)));
    }
    return logits;
}

// Takes all tokens as one chunk, without splitting, and hands the streams of every row to the head
// rather than the last row's alone.
base::Result<mx::array> extendChunk(Dsv4Model& model, DecodeState& state, std::span<const std::uint32_t> tokens) {
    DsparkProfile& prof = model.dspark_profile;
    prof.chunk_comp_ns = 0;
    const std::uint64_t p0 = state.position;
    ChunkTimes times;
    mx::array x, logits;
    DSV4_ASSIGN(x, chunkStreams(model, state, tokens, times));
    prof.chunk_trunk_ns = nanosSince(times.start);
    const auto head_start = Clock::now();
    DSV4_ASSIGN(logits, headLogitsRows(model, x));
    // Evaluated here so that chunk_head_ns and the trace cover the computation and not just the
    // building of its graph.
    DSV4_TRY(mx::capture([&] { logits.eval(); }));
    prof.chunk_head_ns = nanosSince(head_start);
    if (base::switches().dsv4_trace) traceChunk(p0, tokens.size(), times);
    return logits;
}

base::Result<mx::array> decodeLayers(Dsv4Model& model, DecodeState& state, const mx::array& x,
                                     std::uint32_t token, std::uint64_t p, const RotaryRows& plain,
                                     const RotaryRows& compressed, const FreqTable& table,
                                     std::vector<DeferredCompRow>& deferred, StageCaptures* captures) {
    const base::Switches& sw = base::switches();
    const std::uint64_t layers = model.config.num_hidden_layers;
    // The cap can only lower the count: a larger or unreadable value leaves all layers in, and 0
    // returns x unchanged.
    const std::uint64_t count = std::min(layers, wholeNumber(sw.dsv4_layer_cap).value_or(layers));
    const float eps = model.config.rms_norm_eps;
    const std::uint32_t ids[] = {token};
    // Each sub-layer's post-mixing and the next one's pre-mixing are one
    // node; the last post-mixing stands alone.
    const auto preOf = [&](std::size_t layer, bool ffn) {
        const Dsv4LayerHost& host = model.layer_hosts[layer];
        return ffn ? MixWeights{host.hc_ffn_rows, host.hc_ffn_scale, host.hc_ffn_base}
                   : MixWeights{host.hc_attn_rows, host.hc_attn_scale, host.hc_attn_base};
    };
    const auto postThenPre = [&](const mx::array& h, const mx::array& f, const HcPre& pre, std::size_t layer,
                                 bool ffn) -> base::Result<HcPostPre> {
        // Past the last layer run there is nothing to pre-mix for, so next stays default and only
        // the streams are used. Comparing with count rather than layers keeps this right under a
        // cap.
        if (layer == count) {
            HcPostPre last;
            DSV4_ASSIGN(last.streams, hcPostGpu(h, f, pre));
            return last;
        }
        const MixWeights w = preOf(layer, ffn);
        return hcPostPre(model.hc, h, f, pre, w.fn, w.scale, w.base);
    };
    // At the top of each pass, cur.streams are the streams entering layer i and cur.next is the
    // pre-mixing for its attention. The first one is made here; later ones come from the preceding
    // post-mixing.
    HcPostPre cur;
    cur.streams = x;
    if (count > 0) {
        const MixWeights w = preOf(0, false);
        DSV4_ASSIGN(cur.next, hcPreGpu(model.hc, x, w.fn, w.scale, w.base));
    }
    for (std::size_t i = 0; i < count; ++i) {
        const Dsv4LayerHost& host = model.layer_hosts[i];
        const bool comp = model.globals.blocks[i].compress_ratio != 0;
        mx::array y, a, m;
        DSV4_ASSIGN(y, rmsNorm(cur.next.collapsed, host.attn_norm_f32, eps));
        DSV4_ASSIGN(a, attentionBatch(model, state, i, y, p, comp ? compressed : plain, table, deferred));
        if (sw.dsv4_skip_moe) {
            // Without the experts, the attention's post-mixing leads straight to the next layer's
            // attention weights, which keeps the loop's invariant.
            DSV4_ASSIGN(cur, postThenPre(cur.streams, a, cur.next, i + 1, false));
        } else {
            DSV4_ASSIGN(cur, postThenPre(cur.streams, a, cur.next, i, true));
            DSV4_ASSIGN(y, rmsNorm(cur.next.collapsed, host.ffn_norm_f32, eps));
            DSV4_ASSIGN(m, moeGpuImpl(model, i, y, ids));
            // With count = 2, layer 0 ends by pre-mixing for layer 1, and layer 1 passes 2, which
            // takes the post-mixing-only branch.
            DSV4_ASSIGN(cur, postThenPre(cur.streams, m, cur.next, i + 1, false));
        }
        if (captures != nullptr) DSV4_TRY(captures->add(model, state, i, cur.streams));
    }
    return cur.streams;
}

base::Result<std::vector<float>> decodeToken(Dsv4Model& model, DecodeState& state, std::uint32_t token) {
    const bool trace = base::switches().dsv4_trace;
    const auto start = Clock::now();
    if (trace) compressionNanos() = 0;
    const std::uint64_t p = state.position;
    state.position = p + 1;
    StepRotary rot;
    DSV4_ASSIGN(rot, stepRotary(model, p, 1));
    mx::array x;
    const std::uint32_t ids[] = {token};
    DSV4_ASSIGN(x, embedStreams(model, ids));
    // Drops the token axis, [1, H, D] to [H, D], the form decodeLayers works on.
    DSV4_ASSIGN(x, mx::capture([&] { return mx::take(x, 0, 0); }));
    std::vector<DeferredCompRow> deferred;
    StageCaptures captures;
    DSV4_ASSIGN(x, decodeLayers(model, state, x, token, p, rot.plain_rows, rot.compressed_rows, *rot.compressed,
                                deferred, &captures));
    const auto build_end = Clock::now();
    std::vector<float> logits;
    // The logits come back as host floats before the deferred rows and captures are pushed, so
    // this token's logits do not depend on that work.
    DSV4_ASSIGN(logits, headLogitsGpu(model, x));
    const auto head_end = Clock::now();
    DSV4_TRY(processDeferredCompChunk(model, state, deferred, p, 1, *rot.compressed));
    DSV4_TRY(captures.flush(model, state, 1, rot.plain_rows));
    if (trace) {
        // The end of the previous traced decode step, for the gap between steps.
        static std::optional<Clock::time_point> previous_end;
        auto us = [](Clock::time_point a, Clock::time_point b) {
            return std::chrono::duration_cast<std::chrono::microseconds>(b - a).count();
        };
        // Taken after the flush, so defer covers both the compressor rows and the captures.
        const auto end = Clock::now();
        base::logging::info("[dsv4-trace] pos={} build={}us head={}us defer={}us comp={}us gap={}us", p,
                            us(start, build_end), us(build_end, head_end), us(head_end, end),
                            compressionNanos() / 1000, previous_end ? us(*previous_end, start) : 0);
        // Set only on traced steps and kept across calls and states; the first traced step prints
        // a gap of 0, and untraced steps in between count towards the next gap.
        previous_end = end;
    }
    return logits;
}

}  // namespace deepseek_v4
