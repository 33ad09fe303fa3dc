/*
 * Decides for a streaming or very large layer how the host learns which experts a token uses, and
 * carries that out so their weights can load early. The predicates sort layers by tensor types,
 * sizes and switches; the order choice builds on them and settles which of the take-ids functions
 * the encoder calls. Picks come from the hash table, from a router run on the CPU, or from the
 * GPU's moe_topk once its work is done. They end up as the override for the routed kernel, mostly
 * with a cache load begun alongside. Override and load must be set before the routed experts are
 * encoded.
 */
#include "keel/gpu/keel_gpu_graph_ffn_stream.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>

#include "base/switches.h"
#include "keel/cpu/keel_matvec.h"
#include "keel/cpu/keel_routing.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_graph.h"
#include "keel/gpu/keel_gpu_graph_ffn.h"
#include "keel/gpu/keel_gpu_graph_hc.h"
#include "keel/gpu/keel_gpu_graph_stream.h"
#include "keel/gpu/keel_gpu_modes.h"
#include "keel/gpu/keel_gpu_q4_tables.h"
#include "keel/gpu/keel_gpu_router.h"
#include "keel/gpu/keel_gpu_stream_load.h"
#include "keel/gpu/keel_gpu_tensor.h"
#include "keel/keel_conventions.h"
#include "keel/keel_gguf.h"
#include "keel/keel_variant.h"
#include "keel/keel_weights.h"

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

// Counts from an unspecified start, so just the difference of two readings means something; being
// steady, it does not jump with the wall clock.
double now_ms() { return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

const char* type_name(u32 type) {
    return type == keel_gguf_iq2_xxs ? "iq2_xxs" : type == keel_gguf_q2_k ? "q2_K" : type == keel_gguf_q4_k ? "q4_K" : "other";
}

bool all_q4(const keel_layer_weights* l) {
    const keel_tensor *gate = l->ffn_gate_exps, *up = l->ffn_up_exps, *down = l->ffn_down_exps;
    // A layer without one of the three expert tensors is not an error here, it simply does not
    // qualify.
    return gate != nullptr && up != nullptr && down != nullptr && gate->type == keel_gguf_q4_k && up->type == keel_gguf_q4_k &&
           down->type == keel_gguf_q4_k;
}

// The picks of a hash-routed layer on the CPU: the token's table row, each
// weighted by its score over the row's sum (times the routed scale).
void hash_picks(std::int32_t ids[8], float weights[8], const keel_model& file, const keel_tensor* table, const float* probs,
                std::int32_t token) {
    const keel_model_variant& v = keel_active_variant;
    // The table must hold one row of n_expert_used 32-bit ids per token; the pointer arithmetic
    // below depends on that shape.
    if (table->type != KEEL_TYPE_I32 || table->n_dims != 2 || table->dims[0] != v.n_expert_used) {
        keel_die("ffn_gate_tid2eid.weight has an unexpected layout");
    }
    if (token < 0 || static_cast<u64>(token) >= table->dims[1]) keel_die("token id is outside the hash routing table");
    // Rows lie one after another: with 6 picks, token 10 owns the ids 60 to 65 counted from the
    // table's start.
    const auto* row = reinterpret_cast<const std::int32_t*>(file.base + table->offset) +
                      u64{v.n_expert_used} * static_cast<u64>(token);
    float sum = 0.0f;
    for (u32 i = 0; i < v.n_expert_used; ++i) {
        // Each id is checked before it indexes probs.
        if (row[i] < 0 || static_cast<u32>(row[i]) >= v.n_expert) keel_die("hash-selected expert is outside router range");
        ids[i] = row[i];
        sum += probs[row[i]];
    }
    // A second loop, since the full sum is needed first. Two picks scoring 1 and 3 with a scale of
    // 1.5 get 1 * 1.5 / 4 = 0.375 and 3 * 1.5 / 4 = 1.125, which add up to the scale.
    for (u32 i = 0; i < v.n_expert_used; ++i) weights[i] = probs[ids[i]] * v.expert_weight_scale / sum;
}

// The picks as the override, with their early load started.
bool use_ids(const keel_gpu_stream_expert_layer& layer, const u32* ids, u32 n) {
    // Eight entries, as in the other pick arrays of these functions, so a model may use at most 8
    // experts per token here.
    std::int32_t signed_ids[8];
    for (u32 i = 0; i < n; ++i) signed_ids[i] = static_cast<std::int32_t>(ids[i]);
    // The kernel's override takes signed ids and the cache unsigned ones; the load is begun only
    // once the override is accepted.
    return keel_gpu_routed_moe_set_selected_override(signed_ids, n) != 0 &&
           keel_gpu_stream_expert_cache_begin_selected_load(&layer, ids, n) != 0;
}

// The router's picks read from its tensor, each checked against the layer's
// experts with the caller's line.
bool read_ids(const keel_gpu_graph* g, u32 il, const char* line, u32 ids[8]) {
    const keel_model_variant& v = keel_active_variant;
    std::int32_t read[8] = {};
    // The GPU work that writes moe_topk must have finished by now; the callers end the batch or
    // wait for the event first.
    if (keel_gpu_tensor_read(g->moe_topk, 0, read, 4ull * v.n_expert_used) == 0) return false;
    for (u32 i = 0; i < v.n_expert_used; ++i) {
        if (read[i] < 0 || static_cast<u32>(read[i]) >= v.n_expert) {
            // `line` is a format string and must take, in this order, the id as %d, the highest
            // valid id as %u and the layer as %u.
            std::fprintf(stderr, line, read[i], v.n_expert - 1, il);
            return false;
        }
        ids[i] = static_cast<u32>(read[i]);
    }
    return true;
}

// Read-ahead advice for the three ranges of expert `id`; false after the
// overflow line.
bool advise_expert(const keel_model& file, const keel_gpu_stream_expert_layer& l, u32 id) {
    constexpr u64 top = std::numeric_limits<u64>::max();
    // Divides before multiplying, so the test itself cannot wrap, and skips the division when a
    // size is 0. Gate and up share one expert size, so the larger of their offsets covers both.
    if ((l.gate_bytes != 0 && id > top / l.gate_bytes) || (l.down_bytes != 0 && id > top / l.down_bytes) ||
        u64{id} * l.gate_bytes > top - std::max(l.gate_offset, l.up_offset) || u64{id} * l.down_bytes > top - l.down_offset) {
        std::fputs("keel: Metal streaming selected readahead offset overflow\n", stderr);
        return false;
    }
    // Expert `id` starts id sizes behind the tensor's offset: with an offset of 5000 and 1000
    // bytes per expert, expert 3 is the range from 8000 up to 9000.
    keel_gpu_graph_stream_readahead_range(&file, l.gate_offset + id * l.gate_bytes, l.gate_bytes, true);
    keel_gpu_graph_stream_readahead_range(&file, l.up_offset + id * l.gate_bytes, l.gate_bytes, true);
    keel_gpu_graph_stream_readahead_range(&file, l.down_offset + id * l.down_bytes, l.down_bytes, true);
    return true;
}

}  // namespace

keel_gpu_stream_expert_layer keel_gpu_graph_stream_expert_layer(keel_gpu_model m, const keel_layer_weights* l, u32 il) {
    const keel_tensor *gate = l->ffn_gate_exps, *up = l->ffn_up_exps, *down = l->ffn_down_exps;
    // Bytes of one expert, its row bytes times its rows. The up tensor is not measured: the
    // descriptor has one size for gate and up, so the two must match.
    const u64 gate_bytes = keel_gpu_graph_expert_row_bytes(gate->type, gate->dims[0]) * gate->dims[1];
    const u64 down_bytes = keel_gpu_graph_expert_row_bytes(down->type, down->dims[0]) * down->dims[1];
    return {m.map, m.size, il, keel_active_variant.n_expert, gate->offset, up->offset, down->offset, gate_bytes, down_bytes};
}

bool keel_gpu_graph_stream_iq2_layer(const keel_gpu_graph* g, const keel_layer_weights* l, bool hash_ok) {
    const base::Switches& s = base::switches();
    const keel_model_variant& v = keel_active_variant;
    // hash_ok says whether a hash-routed layer may qualify. Callers that need picks from a router
    // pass false; the host lookup of table rows passes true.
    if (g == nullptr || !g->ssd_streaming || keel_gpu_modes().quality_mode != 0 || (!hash_ok && l->ffn_gate_tid2eid != nullptr)) return false;
    const keel_tensor *gate = l->ffn_gate_exps, *up = l->ffn_up_exps, *down = l->ffn_down_exps;
    // All of this must hold together: IQ2_XXS gate and up, Q2_K down, 6 picks out of at least 128
    // experts, and none of the three switches that turn the selected-expert path off.
    return gate != nullptr && up != nullptr && down != nullptr && gate->type == keel_gguf_iq2_xxs && up->type == keel_gguf_iq2_xxs &&
           down->type == keel_gguf_q2_k && v.n_expert_used == 6 && v.n_expert >= 128 && !s.keel_moe_write_clamped_act &&
           !s.keel_disable_routed_pair_swiglu_fusion && !s.keel_disable_iq2_selected_expert_views;
}

bool keel_gpu_graph_hash_ids_on_host(const keel_gpu_graph* g, const keel_layer_weights* l) {
    // Both tests ask whether the selected-expert path is expected, for the two families of weight
    // types. The sizes passed are those of whole tensors, not of one expert.
    return keel_gpu_graph_stream_iq2_layer(g, l, true) ||
           keel_gpu_graph_decode_q4_selected_slots_expected(g, l, l->ffn_gate_exps->n_bytes, l->ffn_down_exps->n_bytes);
}

bool keel_gpu_graph_host_hash_ids(const keel_gpu_graph* g, keel_gpu_model m, const keel_layer_weights* l, u32 il, std::int32_t token) {
    const keel_model_variant& v = keel_active_variant;
    const keel_tensor* table = l->ffn_gate_tid2eid;
    const u32 n = v.n_expert_used;
    if (table->type != KEEL_TYPE_I32 || table->n_dims != 2 || table->dims[0] != n) keel_die("ffn_gate_tid2eid.weight has an unexpected layout");
    if (token < 0 || static_cast<u64>(token) >= table->dims[1]) keel_die("token id is outside the hash routing table");
    // The row is read from the mapped model file, so no GPU result is needed and the open batch
    // can stay open.
    const auto* row = reinterpret_cast<const std::int32_t*>(static_cast<const std::uint8_t*>(m.map) + table->offset) + u64{n} * token;
    std::int32_t ids[8];
    u32 load_ids[8];
    for (u32 i = 0; i < n; ++i) {
        if (row[i] < 0 || static_cast<u32>(row[i]) >= v.n_expert) keel_die("hash-selected expert is outside router range");
        // Kept in two forms, signed for the kernel's override and unsigned for the cache.
        ids[i] = row[i];
        load_ids[i] = static_cast<u32>(row[i]);
    }
    // The override is set whether or not a load follows; without streaming it is the whole job.
    if (keel_gpu_routed_moe_set_selected_override(ids, n) == 0) return false;
    // A tensor that does not divide evenly by the number of experts has no equal slices to load
    // one by one, so the early load is left out and the call still succeeds.
    const bool even = l->ffn_gate_exps->n_bytes % v.n_expert == 0 && l->ffn_down_exps->n_bytes % v.n_expert == 0;
    if (!g->ssd_streaming || !even) return true;
    const keel_gpu_stream_expert_layer layer = keel_gpu_graph_stream_expert_layer(m, l, il);
    return keel_gpu_stream_expert_cache_begin_selected_load(&layer, load_ids, n) != 0;
}

bool keel_gpu_graph_decode_q4_selected_slots_expected(const keel_gpu_graph* g, const keel_layer_weights* l, u64 gate_bytes, u64 down_bytes) {
    const base::Switches& s = base::switches();
    const keel_model_variant& v = keel_active_variant;
    constexpr u64 two_gib = u64{1} << 31;
    // A null graph makes this false, and the return below then comes before g is used.
    const bool paths = g != nullptr && keel_gpu_q4_selected_paths_allowed() != 0;
    if (keel_gpu_modes().quality_mode != 0 || !paths || !all_q4(l) || v.n_expert_used != 6 || s.keel_moe_write_clamped_act ||
        s.keel_disable_routed_pair_swiglu_fusion) {
        return false;
    }
    // Both tensors must reach 2,147,483,648 bytes; one large tensor is not enough.
    const bool big = gate_bytes >= two_gib && down_bytes >= two_gib;
    const bool table = (keel_gpu_pro_q4_expert_table_auto_available() != 0 || s.keel_q4_expert_table) && !s.keel_no_pro_q4_table_auto &&
                       !s.keel_no_q4_expert_table;
    // Such a layer is left to the expert table when that is available, so no selected slots are
    // expected. The two "no" switches override both ways of turning the table on.
    if (v.variant == KEEL_VARIANT_PRO && big && v.n_expert == 384 && table) return false;
    // Without streaming, size alone can qualify a layer; with streaming, smaller tensors do too.
    return v.n_expert >= 128 && (g->ssd_streaming || big) && !s.keel_no_q4_selected_expert_views;
}

bool keel_gpu_graph_decode_cpu_router_applicable(const keel_gpu_graph* g, const keel_layer_weights* l) {
    const base::Switches& s = base::switches();
    // This way in does not ask for streaming and admits hash layers, while the IQ2 way below needs
    // a streaming graph and refuses them.
    if (keel_active_variant.variant == KEEL_VARIANT_PRO && keel_gpu_graph_decode_switches().pro_q4_cpu_router && all_q4(l)) return true;
    return s.keel_stream_iq2_cpu_router && !s.keel_stream_no_iq2_cpu_router && keel_gpu_graph_stream_iq2_layer(g, l, false);
}

bool keel_gpu_graph_decode_cpu_route(keel_gpu_graph* g, keel_gpu_model m, const keel_layer_weights* l, u32 il, std::int32_t token) {
    const keel_model_variant& v = keel_active_variant;
    const double t0 = now_ms();
    // Ending the batch makes the GPU finish the pre-mix, so ffn_norm holds this token's row when
    // it is read.
    if (keel_gpu_end_commands() == 0) return false;
    const double t1 = now_ms();
    if (keel_gpu_tensor_read(g->ffn_norm, 0, g->host_embd, 4ull * v.n_embd) == 0) return false;
    const double t2 = now_ms();
    const keel_model file = keel_gpu_graph_stream_file(m);
    // Sized for the largest router, so n_expert may not exceed KEEL_MAX_ROUTER_EXPERTS; the pick
    // arrays hold 8.
    float logits[KEEL_MAX_ROUTER_EXPERTS] = {}, probs[KEEL_MAX_ROUTER_EXPERTS] = {}, weights[8] = {};
    std::int32_t ids[8] = {};
    matvec_any(logits, &file, l->ffn_gate_inp, g->host_embd);
    for (u32 i = 0; i < v.n_expert; ++i) probs[i] = keel_router_probability(logits[i]);
    // A hash layer takes its ids from the table but still needs the probabilities, which give the
    // weights of those ids.
    if (l->ffn_gate_tid2eid != nullptr) {
        hash_picks(ids, weights, file, l->ffn_gate_tid2eid, probs, token);
    } else {
        layer_topk_selected_experts_from_probs(ids, weights, &file, l->exp_probs_b, probs);
    }
    const double t3 = now_ms();
    const u64 used = 4ull * v.n_expert_used;
    // The results go into the same four tensors that the GPU router fills, so the later steps need
    // not know who routed. They are written while no batch is open.
    const bool written = keel_gpu_tensor_write(g->moe_logits, 0, logits, 4ull * v.n_expert) != 0 &&
                         keel_gpu_tensor_write(g->moe_probs, 0, probs, 4ull * v.n_expert) != 0 &&
                         keel_gpu_tensor_write(g->moe_topk, 0, ids, used) != 0 && keel_gpu_tensor_write(g->moe_weights, 0, weights, used) != 0;
    // The batch was closed above, so it is reopened here for the experts; on success the caller
    // finds it open again.
    if (!written || keel_gpu_begin_commands() == 0 || keel_gpu_routed_moe_set_selected_override(ids, v.n_expert_used) == 0) return false;
    const double t4 = now_ms();
    if (base::switches().keel_stream_iq2_cpu_router_profile || base::switches().keel_pro_q4_cpu_router_profile) {
        std::fprintf(stderr,
                     "keel: Metal CPU router layer=%u gate=%s down=%s sync=%.3f ms read=%.3f ms cpu=%.3f ms write=%.3f ms total=%.3f ms\n",
                     il, type_name(l->ffn_gate_exps->type), type_name(l->ffn_down_exps->type), t1 - t0, t2 - t1, t3 - t2, t4 - t3, t4 - t0);
    }
    return true;
}

keel_gpu_ffn_order keel_gpu_graph_decode_ffn_order(const keel_gpu_graph* g, const keel_layer_weights* l, bool routed_ok, bool cpu_router,
                                                   bool stage_profile) {
    const base::Switches& s = base::switches();
    // These cases gain nothing from waiting for the GPU's picks: a CPU router or a hash row
    // already gives them to the host, replayed ids come from a switch, and stage profiling needs
    // the order that marks its stages.
    if (stage_profile || cpu_router || s.keel_moe_replay_selected_ids.has_value() || l->ffn_gate_tid2eid != nullptr) {
        return keel_gpu_ffn_order::plain;
    }
    // The Q4 test stands before the IQ2 test because the line after it sends layers that are not
    // IQ2 to the plain order.
    if (routed_ok && keel_gpu_graph_decode_switches().q4_selected_overlap_shared &&
        keel_gpu_graph_decode_q4_selected_slots_expected(g, l, l->ffn_gate_exps->n_bytes, l->ffn_down_exps->n_bytes)) {
        return keel_gpu_ffn_order::overlapped;
    }
    if (!keel_gpu_graph_stream_iq2_layer(g, l, false)) return keel_gpu_ffn_order::plain;
    if (routed_ok && !s.keel_stream_no_selected_shared_overlap && !s.keel_no_iq2_selected_shared_overlap) return keel_gpu_ffn_order::overlapped;
    // Reached when the overlap is switched off or the router was skipped. It does not ask for
    // routed_ok, since it reads what moe_topk holds after closing the batch.
    if (s.keel_stream_selected_readahead_shared_delay && !s.keel_stream_no_selected_readahead_shared_delay) return keel_gpu_ffn_order::readahead;
    return keel_gpu_ffn_order::plain;
}

bool keel_gpu_graph_overlap_begin(keel_gpu_ffn_overlap* o, keel_gpu_graph* g, keel_gpu_model m, const keel_layer_weights* l, u32 il) {
    *o = keel_gpu_ffn_overlap{};
    // The event is signalled behind the router in the batch, so a waiter knows that the picks are
    // written without waiting for the shared expert.
    if (keel_gpu_signal_selected_readback_ready(&o->event) == 0) return false;
    const base::Switches& s = base::switches();
    // Returning true with no load started is a normal outcome: keel_gpu_graph_overlap_take_ids
    // then waits for the event itself.
    if (s.keel_stream_no_selected_async_load || !keel_gpu_graph_stream_iq2_layer(g, l, false)) return true;
    const keel_gpu_stream_expert_layer layer = keel_gpu_graph_stream_expert_layer(m, l, il);
    // A load that does not start is not a failure either; the later call looks at load.started to
    // choose its way.
    if (keel_gpu_selected_async_load_start(&o->load, g->moe_topk, layer, keel_active_variant.n_expert_used, o->event) &&
        !s.keel_stream_no_selected_async_early_commit) {
        // Commits the router now, so the GPU can produce the picks while the host is still
        // encoding the shared expert.
        return keel_gpu_flush_commands() != 0;
    }
    return true;
}

bool keel_gpu_graph_overlap_take_ids(keel_gpu_ffn_overlap* o, keel_gpu_graph* g, keel_gpu_model m, const keel_layer_weights* l, u32 il) {
    const keel_gpu_stream_expert_layer layer = keel_gpu_graph_stream_expert_layer(m, l, il);
    const u32 n = keel_active_variant.n_expert_used;
    if (o->load.started) {
        // The load waits for an event that the GPU reaches only after the commit, so the flush
        // must come before the collect. Its result is tested afterwards, so the load is collected
        // even when the flush failed.
        const bool committed = keel_gpu_flush_commands() != 0;
        if (!keel_gpu_selected_async_load_collect(&o->load) || !committed || !o->load.ids_valid) return false;
        // The experts are already in, so the override is enough; otherwise the valid ids go
        // through use_ids, which begins the load as well.
        if (o->load.loaded) {
            std::int32_t ids[8];
            for (u32 i = 0; i < n; ++i) ids[i] = static_cast<std::int32_t>(o->load.ids[i]);
            return keel_gpu_routed_moe_set_selected_override(ids, n) != 0;
        }
        return use_ids(layer, o->load.ids, n);
    }
    u32 ids[8];
    // No load was started, so the host commits, waits for the event and reads the picks itself,
    // then begins the load from them.
    return keel_gpu_commit_and_wait_selected_readback(o->event, "selected-id shared-overlap") != 0 &&
           read_ids(g, il, "keel: Metal streaming selected expert id %d is outside 0..%u at layer %u\n", ids) && use_ids(layer, ids, n);
}

void keel_gpu_graph_overlap_abandon(keel_gpu_ffn_overlap* o) {
    // Collecting ends the use of the caller's overlap object; the result does not matter because
    // the layer has already failed.
    if (o->load.started) keel_gpu_selected_async_load_collect(&o->load);
}

bool keel_gpu_graph_readahead_take_ids(keel_gpu_graph* g, keel_gpu_model m, const keel_layer_weights* l, u32 il) {
    const keel_model_variant& v = keel_active_variant;
    // `seen` below has keel_stream_experts entries and is indexed by expert id, so a larger model
    // is refused.
    if (v.n_expert > keel_stream_experts) return false;
    const double t0 = now_ms();
    if (keel_gpu_end_commands() == 0) return false;
    const double t1 = now_ms();
    u32 ids[8];
    if (!read_ids(g, il, "keel: Metal streaming selected readahead expert id %d is outside 0..%u at layer %u\n", ids)) return false;
    const double t2 = now_ms();
    const keel_gpu_stream_expert_layer layer = keel_gpu_graph_stream_expert_layer(m, l, il);
    const keel_model file = keel_gpu_graph_stream_file(m);
    bool seen[keel_stream_experts] = {};
    u32 unique = 0;
    for (u32 i = 0; i < v.n_expert_used; ++i) {
        // Repeated picks are advised once: 4, 9, 4 gives two pieces of advice and unique = 2.
        // use_ids still gets the full list, one id per slot.
        if (seen[ids[i]]) continue;
        seen[ids[i]] = true;
        ++unique;
        if (!advise_expert(file, layer, ids[i])) return false;
    }
    const double t3 = now_ms();
    // The load begins before the batch is reopened, so it is under way while the caller encodes
    // the shared expert.
    if (!use_ids(layer, ids, v.n_expert_used) || keel_gpu_begin_commands() == 0) return false;
    const double t4 = now_ms();
    if (base::switches().keel_stream_selected_readahead_profile) {
        std::fprintf(stderr,
                     "keel: Metal streaming selected readahead layer=%u unique=%u sync=%.3f ms read=%.3f ms hint=%.3f ms resume=%.3f ms "
                     "total=%.3f ms\n",
                     il, unique, t1 - t0, t2 - t1, t3 - t2, t4 - t3, t4 - t0);
    }
    return true;
}
