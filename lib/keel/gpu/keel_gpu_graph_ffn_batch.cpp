/*
 * Encodes the feed-forward half for n token rows through the workspace's batch tensors, narrowed
 * to n rows by a set of views that live for the whole call. The data runs from pre-mix and norm to
 * the router, whose picks select the routed experts, then joins the shared expert's output in the
 * post. Under streaming, the batch may be closed after the router so that the host can read the
 * picks and get the experts' pages moving; the shared expert may then run first to fill that time.
 * Helpers that close the batch open it again on success, because the next step encodes into it.
 */
#include "keel/gpu/keel_gpu_graph_ffn_batch.h"

#include <cstdio>
#include <vector>

#include "keel/cpu/keel_quants.h"
#include "keel/gpu/keel_gpu_commands.h"

#include "keel/gpu/keel_gpu_elementwise.h"
#include "keel/gpu/keel_gpu_graph.h"
#include "keel/gpu/keel_gpu_graph_attention_batch.h"
#include "keel/gpu/keel_gpu_graph_debug.h"
#include "keel/gpu/keel_gpu_graph_ffn.h"
#include "keel/gpu/keel_gpu_graph_ops.h"
#include "keel/gpu/keel_gpu_graph_stream.h"
#include "keel/gpu/keel_gpu_graph_stream_prefill.h"
#include "keel/gpu/keel_gpu_hc.h"
#include "keel/gpu/keel_gpu_moe_batch.h"
#include "keel/gpu/keel_gpu_router.h"
#include "keel/gpu/keel_gpu_tensor.h"
#include "keel/keel_variant.h"
#include "keel/keel_weights.h"

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

// Layer stage timing, as the attention half's.
struct Stages {
    bool on;
    u32 il, pos, n;
    // Carried from one mark to the next through the address given to the boundary call.
    double clock = 0.0;
    // Returns true at once when profiling is off, so a mark can stand in an && chain without
    // changing its result.
    bool mark(const char* label) { return !on || keel_gpu_graph_layer_stage_profile_boundary("ffn", label, il, pos, n, &clock) != 0; }
};

// Views of the first n rows of the tensors that set a kernel's row count.
struct Rows {
    // n rows of `width` four-byte values. n is widened first, so the product is formed in 64 bits.
    static u64 bytes(u32 n, u64 width) { return 4 * u64{n} * width; }
    // The workspace tensors are made for larger batches, so each view starts at 0 and is cut to n
    // rows. hc_split has H * (H + 2) floats per row: with 4 streams that is 24, and 5 rows give 4
    // * 5 * 24 = 480 bytes. The token ids are one four-byte value per row.
    Rows(const keel_gpu_graph_workspace& w, u32 n)
        : hc_in(w.batch_hc_attn_out, 0, bytes(n, u64{keel_active_variant.n_hc} * keel_active_variant.n_embd)),
          hc_next(w.batch_hc_next, 0, bytes(n, u64{keel_active_variant.n_hc} * keel_active_variant.n_embd)),
          hc_split(w.batch_hc_split, 0, bytes(n, u64{keel_active_variant.n_hc} * (keel_active_variant.n_hc + 2))),
          ffn_x(w.batch_ffn_x, 0, bytes(n, keel_active_variant.n_embd)),
          ffn_norm(w.batch_ffn_norm, 0, bytes(n, keel_active_variant.n_embd)),
          moe_out(w.batch_moe_out, 0, bytes(n, keel_active_variant.n_embd)),
          shexp_out(w.batch_shexp_out, 0, bytes(n, keel_active_variant.n_embd)),
          tokens(w.batch_tokens, 0, bytes(n, 1)) {}
    // The constructor has no way to report a view that could not be made, so the caller must ask
    // here before using one.
    bool ok() const {
        for (const keel_gpu_scoped_view* v : {&hc_in, &hc_next, &hc_split, &ffn_x, &ffn_norm, &moe_out, &shexp_out, &tokens}) {
            if (v->t == nullptr) return false;
        }
        return true;
    }
    // The views belong to this object; it must outlive the steps that are handed their tensors.
    keel_gpu_scoped_view hc_in, hc_next, hc_split, ffn_x, ffn_norm, moe_out, shexp_out, tokens;
};

// The router's ids, weights and probabilities of every row.
bool route(keel_gpu_graph* g, keel_gpu_model m, const keel_layer_weights* l, const Rows& rows, u32 il, u32 pos, u32 n) {
    const keel_model_variant& v = keel_active_variant;
    const keel_gpu_graph_workspace& w = g->workspace;
    // Gives n rows of n_expert logits, the row count matching the ffn_norm view.
    if (!keel_gpu_graph_matmul_plain_tensor(w.batch_router_logits, m, l->ffn_gate_inp, v.n_embd, v.n_expert, rows.ffn_norm.t, n)) {
        return false;
    }
    const keel_tensor *hash = l->ffn_gate_tid2eid, *bias = l->exp_probs_b;
    // Here the token ids come from a tensor, one per row, in place of the single id of the
    // one-token router. As there, offset 0 stands for a missing bias or table and the two booleans
    // decide.
    if (!keel_gpu_router_select_batch_tensor(w.batch_router_selected, w.batch_router_weights, w.batch_router_probs, m.map, m.size,
                                             bias != nullptr ? bias->offset : 0, hash != nullptr ? hash->offset : 0,
                                             hash != nullptr ? static_cast<u32>(hash->dims[1]) : 0, v.expert_weight_scale, 0, 0,
                                             bias != nullptr, hash != nullptr, w.batch_router_logits, rows.tokens.t, v.n_expert,
                                             v.n_expert_used, n)) {
        return false;
    }
    keel_gpu_graph_debug_dump_tensor("ffn_moe_logits", w.batch_router_logits, u64{n} * v.n_expert, il, pos);
    keel_gpu_graph_debug_dump_tensor("ffn_moe_probs", w.batch_router_probs, u64{n} * v.n_expert, il, pos);
    keel_gpu_graph_debug_dump_i32_tensor("ffn_moe_topk", w.batch_router_selected, u64{n} * v.n_expert_used, il, pos);
    keel_gpu_graph_debug_dump_tensor("ffn_moe_weights_scaled", w.batch_router_weights, u64{n} * v.n_expert_used, il, pos);
    return true;
}

// The weighted SwiGLU rows the grouped path left as F16, widened and
// written as the other dumps are, between two command batches.
void dump_f16_rows(const char* name, keel_gpu_tensor t, u64 count, u32 il, u32 pos) {
    const char* prefix = keel_gpu_graph_debug_prefix_for(name, il, pos);
    // Leaves before touching the batch, so a run without this dump is not split by it.
    if (prefix == nullptr || prefix[0] == '\0') return;
    // The rows can be read on the host only after the GPU has finished writing them, hence the end
    // of the batch before the read and a new one after it.
    if (!keel_gpu_end_commands()) {
        std::fprintf(stderr, "keel: failed to synchronize before dumping %s layer %u pos %u\n", name, il, pos);
        return;
    }
    // The tensor holds 2 bytes per value, while the file gets 4: each half is widened, so a reader
    // need not know which form the kernel used.
    std::vector<std::uint16_t> halves(count);
    if (keel_gpu_tensor_read(t, 0, halves.data(), 2 * count)) {
        std::vector<float> values(count);
        for (u64 i = 0; i < count; ++i) values[i] = keel_fp16_to_fp32(halves[i]);
        char path[1024];
        std::snprintf(path, sizeof path, "%s_%s-%u_pos%u.bin", prefix, name, il, pos);
        if (write_f32_binary_file(path, values.data(), count)) std::fprintf(stderr, "keel: dumped %s layer %u pos %u to %s\n", name, il, pos, path);
    }
    // Reached after a failed read too, because the caller goes on encoding and needs an open
    // batch.
    if (!keel_gpu_begin_commands()) {
        std::fprintf(stderr, "keel: failed to resume Metal command batch after dumping %s layer %u pos %u\n", name, il, pos);
    }
}

// Under streaming with the selected read-ahead on (not its shared form):
// the batch so far committed, the router's picks read back and advised, the
// batch reopened.
bool advise_picks(keel_gpu_graph* g, keel_gpu_model m, const keel_layer_weights* l, u32 il, u32 n) {
    // Nothing to advise is a success, and the batch stays as it was.
    if (!keel_gpu_stream_prefill_selected_readahead_before_routed(g)) return true;
    const keel_model file = keel_gpu_graph_stream_file(m);
    // The order matters: ending the batch makes the picks readable, the advice uses them, and the
    // batch must be open again for routed().
    return keel_gpu_end_commands() != 0 && keel_gpu_graph_stream_readahead_selected_experts(g, &file, l, il, n) &&
           keel_gpu_begin_commands() != 0;
}

// batch_moe_out: every row's selected experts, weighted.
bool routed(keel_gpu_graph* g, keel_gpu_model m, const keel_layer_weights* l, const Rows& rows, u32 il, u32 pos, u32 n) {
    const keel_model_variant& v = keel_active_variant;
    keel_gpu_graph_workspace& w = g->workspace;
    const keel_tensor *gate = l->ffn_gate_exps, *up = l->ffn_up_exps, *down = l->ffn_down_exps;
    const u64 gate_row = keel_gpu_graph_expert_row_bytes(gate->type, gate->dims[0]);
    const u64 down_row = keel_gpu_graph_expert_row_bytes(down->type, down->dims[0]);
    // The widths are taken from the expert tensors themselves, and one expert's stride is its row
    // bytes times these row counts.
    const u32 n_ff = static_cast<u32>(gate->dims[1]), out_dim = static_cast<u32>(down->dims[1]);
    std::uint8_t mid_f16 = 0;
    // The call reports through mid_f16 whether it left the weighted rows in batch_moe_mid as half
    // floats; the choice is its own.
    if (!keel_gpu_routed_moe_batch_tensor(rows.moe_out.t, w.batch_moe_gate, w.batch_moe_up, w.batch_moe_mid, w.batch_moe_down, m.map, m.size,
                                          gate->offset, v.swiglu_clamp, up->offset, down->offset, gate->type, down->type,
                                          gate_row * n_ff, gate_row, down_row * out_dim, down_row, static_cast<u32>(gate->dims[0]), n_ff,
                                          out_dim, w.batch_router_selected, w.batch_router_weights, v.n_expert, v.n_expert_used,
                                          rows.ffn_norm.t, il, n, &mid_f16)) {
        return false;
    }
    // Kept in the workspace beside the tensor it describes, since the bytes alone do not show
    // their width.
    w.batch_moe_mid_f16 = mid_f16 != 0;
    // One slot for each pair of row and picked expert: 3 rows with 6 picks make 18 slots, each
    // n_ff values wide in the gate, up and mid tensors.
    const u64 slots = u64{n} * v.n_expert_used;
    keel_gpu_graph_debug_dump_tensor("ffn_moe_gate_clamped", w.batch_moe_gate, slots * n_ff, il, pos);
    keel_gpu_graph_debug_dump_tensor("ffn_moe_up_clamped", w.batch_moe_up, slots * n_ff, il, pos);
    // Read as floats, half rows would give wrong values and half the count, so they take the
    // widening dump.
    if (w.batch_moe_mid_f16) {
        dump_f16_rows("ffn_moe_weighted_swiglu", w.batch_moe_mid, slots * n_ff, il, pos);
    } else {
        keel_gpu_graph_debug_dump_tensor("ffn_moe_weighted_swiglu", w.batch_moe_mid, slots * n_ff, il, pos);
    }
    keel_gpu_graph_debug_dump_tensor("ffn_moe_down", w.batch_moe_down, slots * v.n_embd, il, pos);
    keel_gpu_graph_debug_dump_tensor("ffn_moe_out", rows.moe_out.t, u64{n} * v.n_embd, il, pos);
    return true;
}

// batch_shexp_out: the shared expert of every row.
bool shared(keel_gpu_graph* g, keel_gpu_model m, const keel_layer_weights* l, const Rows& rows, u32 il, u32 pos, u32 n, Stages& st) {
    const keel_model_variant& v = keel_active_variant;
    const keel_gpu_graph_workspace& w = g->workspace;
    const u32 E = v.n_embd, F = g->n_ff_sh;
    // The SwiGLU treats the n rows of F values as one run of n * F. It is encoded after the
    // "shared_gate_up" mark, so its time counts under "shared_down", unlike in the one-token path.
    if (!keel_gpu_graph_matmul_dense_quant_tensor(w.batch_shexp_gate, m, l->ffn_gate_shexp, E, F, rows.ffn_norm.t, n) ||
        !keel_gpu_graph_matmul_dense_quant_tensor(w.batch_shexp_up, m, l->ffn_up_shexp, E, F, rows.ffn_norm.t, n) ||
        !st.mark("shared_gate_up") ||
        !keel_gpu_swiglu_tensor(w.batch_shexp_mid, w.batch_shexp_gate, w.batch_shexp_up, n * F, v.swiglu_clamp, 1.0f) ||
        !keel_gpu_graph_matmul_dense_quant_tensor(rows.shexp_out.t, m, l->ffn_down_shexp, F, E, w.batch_shexp_mid, n) ||
        !st.mark("shared_down")) {
        return false;
    }
    keel_gpu_graph_debug_dump_tensor("ffn_shexp", rows.shexp_out.t, u64{n} * E, il, pos);
    return true;
}

// The shared expert in a command batch of its own while the picked
// experts' pages come in (advised, or a page-in job started before the
// batch and joined after it). The batch is open again on success.
bool shared_while_paging(keel_gpu_graph* g, keel_gpu_model m, const keel_layer_weights* l, const Rows& rows, u32 il, u32 pos, u32 n,
                         Stages& st, keel_gpu_stream_selected_form form) {
    const keel_model file = keel_gpu_graph_stream_file(m);
    // The router's picks must have reached memory before the host can advise or load their pages.
    if (keel_gpu_end_commands() == 0) return false;
    if (form == keel_gpu_stream_selected_form::readahead_shared) {
        // The shared expert gets a batch of its own, ended before the next begins; that wait gives
        // the advised pages time to arrive before the routed experts use them.
        return keel_gpu_graph_stream_readahead_selected_experts(g, &file, l, il, n) && keel_gpu_begin_commands() != 0 &&
               shared(g, m, l, rows, il, pos, n, st) && keel_gpu_end_commands() != 0 && keel_gpu_begin_commands() != 0;
    }
    keel_gpu_stream_selected_pagein pagein{};
    // A start that fails leaves before a new batch is opened.
    if (!keel_gpu_graph_stream_pagein_selected_start(g, &file, l, il, n, form, &pagein)) return false;
    // The result is kept, not returned at once, so that the join below also runs when the shared
    // batch failed; the job was started on a local object and may not outlive it.
    const bool computed = keel_gpu_begin_commands() != 0 && shared(g, m, l, rows, il, pos, n, st) && keel_gpu_end_commands() != 0;
    const bool paged = keel_gpu_graph_stream_pagein_selected_join(&pagein);
    // Both halves must have succeeded before the batch is reopened for the routed experts.
    return computed && paged && keel_gpu_begin_commands() != 0;
}

// batch_hc_next from the residual streams and the routed and shared sums;
// with FFN steering the sum is materialised and steered first.
bool post(keel_gpu_graph* g, const Rows& rows, u32 il, u32 pos, u32 n) {
    const keel_model_variant& v = keel_active_variant;
    const u32 E = v.n_embd, H = v.n_hc;
    const bool steer = g->steer_vectors != nullptr && g->steer_ffn_scale != 0.0f;
    // The sum exists as a tensor of its own only for steering or for a dump; otherwise the last
    // kernel adds and expands in one go.
    const bool want_out = steer || keel_gpu_graph_debug_prefix_for("ffn_out", il, pos) != nullptr;
    if (want_out) {
        if (!keel_gpu_graph_ensure_batch_ffn_out(g)) return false;
        // Fetched after the call above, which may be what creates the tensor.
        keel_gpu_tensor out = g->workspace.batch_ffn_out;
        if (!keel_gpu_add_tensor(out, rows.shexp_out.t, rows.moe_out.t, n * E)) return false;
        keel_gpu_graph_debug_dump_tensor("ffn_out", out, u64{n} * E, il, pos);
        if (steer) {
            // batch_ffn_out may be longer than this batch, so the steering and the expansion get a
            // view of n rows: n * E floats of 4 bytes.
            keel_gpu_scoped_view sum(out, 0, 4ull * n * E);
            return sum.t != nullptr && keel_gpu_directional_steering_project_tensor(sum.t, g->steer_vectors, il, E, n, g->steer_ffn_scale) &&
                   keel_gpu_hc_expand_split_tensor(rows.hc_next.t, sum.t, rows.hc_in.t, rows.hc_split.t, E, H);
        }
    }
    // Also taken when the sum was made just for the dump: the result comes from the two parts
    // again, so dumping does not change how hc_next is computed.
    return keel_gpu_hc_expand_add_split_tensor(rows.hc_next.t, rows.moe_out.t, rows.shexp_out.t, rows.hc_in.t, rows.hc_split.t, E, H) != 0;
}

}  // namespace

bool keel_gpu_graph_encode_layer_ffn_batch(keel_gpu_graph* g, keel_gpu_model m, const keel_layer_weights* l, u32 il, u32 pos, u32 n) {
    // The workspace is sized by the prefill chunk, so n may not exceed it.
    if (g == nullptr || l == nullptr || n == 0 || n > g->prefill_chunk) return false;
    const keel_model_variant& v = keel_active_variant;
    // Called for their checks, with the sizes thrown away: a type or row length that cannot be
    // handled ends the process before anything is encoded for this layer.
    keel_gpu_graph_expert_row_bytes(l->ffn_gate_exps->type, l->ffn_gate_exps->dims[0]);
    keel_gpu_graph_expert_row_bytes(l->ffn_down_exps->type, l->ffn_down_exps->dims[0]);
    Stages st{keel_gpu_graph_layer_stage_profile_enabled(il), il, pos, n};
    // A mark without a label opens the timing, ahead of the first labelled stage.
    if (st.on) st.mark(nullptr);
    const Rows rows(g->workspace, n);
    if (!rows.ok()) return false;
    // The views of the input streams, the mixed rows and the normed rows tie the three steps
    // together: the mix writes ffn_x and the norm turns it into ffn_norm.
    const keel_gpu_batch_premix premix{l->hc_ffn_fn, l->hc_ffn_scale, l->hc_ffn_base, l->ffn_norm, rows.hc_in.t, rows.ffn_x.t, rows.ffn_norm.t};
    bool normed = false;
    // The pre-mix may include the norm and says so in `normed`; the separate norm below is then
    // skipped, so it is applied once.
    if (!keel_gpu_graph_batch_hc_premix(g, m, premix, n, &normed)) return false;
    keel_gpu_graph_debug_dump_tensor("hc_ffn_pre", rows.ffn_x.t, u64{n} * v.n_embd, il, pos);
    if (!st.mark("hc_pre") || (!normed && !keel_gpu_graph_batch_hc_norm(m, premix, n))) return false;
    keel_gpu_graph_debug_dump_tensor("ffn_norm", rows.ffn_norm.t, u64{n} * v.n_embd, il, pos);
    // The advice has to follow the router because it reads the picks, and it precedes routed()
    // because that is what touches the pages.
    if (!st.mark("norm") || !route(g, m, l, rows, il, pos, n) || !st.mark("router") || !advise_picks(g, m, l, il, n)) return false;
    const keel_gpu_stream_selected_form form = keel_gpu_stream_prefill_selected_form(g);
    const bool shared_first = form != keel_gpu_stream_selected_form::none;
    if (shared_first && !shared_while_paging(g, m, l, rows, il, pos, n, st, form)) return false;
    // The shared expert runs once in either case: above when the streaming form asked for it
    // first, else here after the routed experts. The post needs both sums and therefore comes
    // last.
    if (!routed(g, m, l, rows, il, pos, n) || !st.mark("routed_moe") || (!shared_first && !shared(g, m, l, rows, il, pos, n, st)) ||
        !post(g, rows, il, pos, n) || !st.mark("hc_post")) {
        return false;
    }
    keel_gpu_graph_debug_dump_tensor("hc_ffn_post", rows.hc_next.t, u64{n} * v.n_hc * v.n_embd, il, pos);
    return true;
}
