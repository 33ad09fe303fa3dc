/*
 * Chooses the experts of a mixture-of-experts layer for one token, computes their weights, and
 * runs those experts into an output vector. Router logits become probabilities first; a hash layer
 * then reads its ids from a table row, while the other layers rank the probabilities. The experts
 * run in two halves that share caller or heap scratch: the gate and up half fills the quantized
 * intermediates, and the down half reads them, so that order is fixed. Expert counts, widths and
 * the weight scale come from the global keel_active_variant, which must be set before any routing
 * call.
 */
#include "keel/cpu/keel_routing.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "keel/cpu/keel_experts.h"
#include "keel/cpu/keel_matvec.h"
#include "keel/keel_conventions.h"

namespace {

using u64 = std::uint64_t;

constexpr float kMinWeightSum = 6.103515625e-05f;  // 2^-14

// Normalises and scales the selected weights; a NaN sum counts as the floor.
void normaliseWeights(float* weights) {
    const std::uint32_t k = keel_active_variant.n_expert_used;
    float sum = 0.0f;
    for (std::uint32_t j = 0; j < k; ++j) sum += weights[j];
    // The floor keeps the division finite when the chosen weights are all zero or tiny. With
    // weights 0.6 and 0.2 and a scale of 1.5, the sum is 0.8, inv is 1.25, and the results 1.125
    // and 0.375 add up to the scale.
    const float d = sum > kMinWeightSum ? sum : kMinWeightSum;
    const float inv = 1.0f / d;
    for (std::uint32_t j = 0; j < k; ++j) weights[j] = (weights[j] * keel_active_variant.expert_weight_scale) * inv;
}

// probs[0 .. expert_count) of the router's logits; the rest of the 384 stay 0.
void routerProbabilities(float* probs, const float* logits) {
    // The callers pass uninitialised stack arrays, and the top-k copies all 384 entries, so the
    // tail past n_expert has to be given a value here.
    std::memset(probs, 0, KEEL_MAX_ROUTER_EXPERTS * sizeof(float));
    for (std::uint32_t i = 0; i < keel_active_variant.n_expert; ++i) probs[i] = keel_router_probability(logits[i]);
}

// The weights of ids (a hash layer's table row) among probs.
void hashWeights(float* weights, const float* probs, const std::int32_t* ids) {
    for (std::uint32_t j = 0; j < keel_active_variant.n_expert_used; ++j) {
        // The sign is tested before the cast, since -1 would otherwise become a huge unsigned
        // value. The limit is n_expert and not the array size: an id in the zeroed tail would
        // quietly get weight 0.
        if (ids[j] < 0 || static_cast<std::uint32_t>(ids[j]) >= keel_active_variant.n_expert)
            keel_die("hash-selected expert is outside router range");
        weights[j] = probs[ids[j]];
    }
    normaliseWeights(weights);
}

// Copies the token's row of expert ids out of the model mapping. The ids themselves are not
// range-checked here; hashWeights does that, so it must run before they are used.
void hashRoute(std::int32_t* ids, const keel_tensor* table, const keel_engine* engine, std::int32_t token) {
    const std::uint32_t k = keel_active_variant.n_expert_used;
    if (table->type != KEEL_TYPE_I32 || table->n_dims != 2 || table->dims[0] != k)
        keel_die("ffn_gate_tid2eid.weight has an unexpected layout");
    if (token < 0 || static_cast<u64>(token) >= table->dims[1]) keel_die("token id is outside the hash routing table");
    // Rows are k four-byte ids, packed by token: with k = 6, token 10 starts 240 bytes into the
    // table and 24 bytes are copied. The token is widened to 64 bits before the multiplication.
    std::memcpy(ids, engine->model.base + table->offset + static_cast<u64>(token) * k * 4, k * 4);
}

// One tensor of another type is enough to send the layer down the Q8_K path. Both halves and the
// allocating entry point ask this same question, which keeps them on the same set of buffers.
bool allQ8_0(const keel_layer_weights* layer) {
    return layer->ffn_gate_exps->type == KEEL_TYPE_Q8_0 && layer->ffn_up_exps->type == KEEL_TYPE_Q8_0 &&
           layer->ffn_down_exps->type == KEEL_TYPE_Q8_0;
}

// The path's layout checks: the gate width a whole number of blocks, the
// down width whole blocks and the expert width.
void checkPathLayout(const keel_layer_weights* layer, bool q8_0) {
    // The two forms differ in block size, so a width can suit one only: 4128 is 129 blocks of 32
    // but not a whole number of blocks of 256.
    const u64 block = q8_0 ? QK8_0 : QK_K;
    const u64 down_in = layer->ffn_down_exps->dims[0];
    if (layer->ffn_gate_exps->dims[0] % block != 0)
        keel_die(q8_0 ? "Q8_0 expert input is not QK8_0 aligned" : "routed expert input is not QK_K aligned");
    // The intermediates are laid out at a stride of n_ff_exp per expert, so the down tensor must
    // take exactly that width, and whole blocks make the offsets k * F / block exact.
    if (down_in % block != 0 || down_in != keel_active_variant.n_ff_exp)
        keel_die(q8_0 ? "Q8_0 expert input has an unexpected layout"
                      : "routed expert down input has an unexpected layout");
}

// The first half: the input quantized, the gate and up product and the
// intermediates quantized into the buffers of the layer's activation form.
void routedMid(const keel_engine* engine, const keel_layer_weights* layer, const float* x, const std::int32_t* ids,
               const float* weights, float* moe_mid, block_q8_K* moe_q8k_in, block_q8_K* moe_q8k_mid, float clamp,
               std::int8_t* moe_q8_0_in, float* moe_q8_0_in_scale, std::int8_t* moe_q8_0_mid,
               float* moe_q8_0_mid_scale) {
    const keel_model_variant& v = keel_active_variant;
    const bool q8_0 = allQ8_0(layer);
    checkPathLayout(layer, q8_0);
    // Only the buffers of the form in use are required; those of the other form may be null.
    if (q8_0 && (moe_mid == nullptr || moe_q8_0_in == nullptr || moe_q8_0_in_scale == nullptr ||
                 moe_q8_0_mid == nullptr || moe_q8_0_mid_scale == nullptr))
        keel_die("missing Q8_0 routed decode scratch");
    if (!q8_0 && (moe_mid == nullptr || moe_q8k_in == nullptr || moe_q8k_mid == nullptr))
        keel_die("missing routed decode scratch");
    const int count = static_cast<int>(v.n_expert_used);
    const u64 F = v.n_ff_exp;
    const keel_model* model = &engine->model;
    if (q8_0) {
        // The input is quantized once and shared by the gate and up products of all the selected
        // experts.
        keel_quantize_row_q8_0(x, moe_q8_0_in, moe_q8_0_in_scale, v.n_embd);
        // The expert weights enter here, in the intermediates. The down half receives no weights
        // and just sums, so they must not be applied again there.
        matvec_q8_0_experts_mid_prequant(moe_mid, model, layer->ffn_gate_exps, layer->ffn_up_exps, moe_q8_0_in,
                                         moe_q8_0_in_scale, ids, weights, clamp, count);
        // Each expert is quantized on its own into its slice. For k = 2 and F = 2048 the quants
        // start at 4096 and the scales at 4096 / 32 = 128.
        for (int k = 0; k < count; ++k)
            keel_quantize_row_q8_0(moe_mid + k * F, moe_q8_0_mid + k * F, moe_q8_0_mid_scale + k * F / QK8_0, F);
        return;
    }
    keel_quantize_row_q8_K(x, moe_q8k_in, v.n_embd);
    matvec_experts_mid_prequant(moe_mid, model, layer->ffn_gate_exps, layer->ffn_up_exps, moe_q8k_in, ids, weights,
                                count, clamp);
    // Here the destination counts in blocks: for k = 2 and F = 2048 the expert starts at block
    // 4096 / 256 = 16.
    for (int k = 0; k < count; ++k)
        keel_quantize_row_q8_K(moe_mid + k * F, moe_q8k_mid + k * F / QK_K, static_cast<std::int64_t>(F));
}

// The second half: the down accumulation from the intermediates into out (written).
void routedDown(float* out, const keel_engine* engine, const keel_layer_weights* layer, const std::int32_t* ids,
                const block_q8_K* moe_q8k_mid, const std::int8_t* moe_q8_0_mid, const float* moe_q8_0_mid_scale) {
    const keel_model_variant& v = keel_active_variant;
    // The products below add into out, so whatever the caller left there must be cleared first.
    std::memset(out, 0, u64{v.n_embd} * sizeof(float));
    const int count = static_cast<int>(v.n_expert_used);
    const keel_model* model = &engine->model;
    if (allQ8_0(layer)) {
        matvec_q8_0_experts_accum_prequant(out, model, layer->ffn_down_exps, moe_q8_0_mid, moe_q8_0_mid_scale, ids,
                                           count);
        return;
    }
    matvec_experts_down_accum_prequant(out, model, layer->ffn_down_exps, moe_q8k_mid, ids, count);
}

}  // namespace

float keel_router_probability(float logit) {
    float softplus;
    // Above 20 the term log1p would add to the logit is about 2e-9, less than a float can hold at
    // that size, and skipping exp avoids its overflow for large logits. Below -20, log1p(e) and e
    // agree to float precision. A logit of 0 gives sqrt(0.6931), about 0.8326.
    if (logit > 20.0f) {
        softplus = logit;
    } else {
        const float e = std::exp(logit);
        softplus = logit >= -20.0f ? std::log1p(e) : e;
    }
    return std::sqrt(softplus);
}

// ids and weights must each have room for n_expert_used entries.
void layer_route_one(std::int32_t* ids, float* weights, const keel_engine* engine, const keel_layer_weights* layer,
                     const float* x, std::int32_t token) {
    float logits[KEEL_MAX_ROUTER_EXPERTS];
    matvec_any(logits, &engine->model, layer->ffn_gate_inp, x);
    layer_route_from_logits(ids, weights, engine, layer, logits, token);
}

void layer_route_from_logits(std::int32_t* ids, float* weights, const keel_engine* engine,
                             const keel_layer_weights* layer, const float* logits, std::int32_t token) {
    float probs[KEEL_MAX_ROUTER_EXPERTS];
    routerProbabilities(probs, logits);
    // A table decides the experts regardless of the logits, and such a layer's exp_probs_b is not
    // consulted. The probabilities are still needed for the weights.
    if (layer->ffn_gate_tid2eid != nullptr) {
        hashRoute(ids, layer->ffn_gate_tid2eid, engine, token);
        hashWeights(weights, probs, ids);
        return;
    }
    layer_topk_selected_experts_from_probs(ids, weights, engine, layer->exp_probs_b, probs);
}

void layer_topk_selected_experts_from_probs(std::int32_t* ids, float* weights, const keel_engine* engine,
                                            const keel_tensor* bias, const float* probs) {
    layer_topk_selected_experts_from_probs(ids, weights, &engine->model, bias, probs);
}

void layer_topk_selected_experts_from_probs(std::int32_t* ids, float* weights, const keel_model* model,
                                            const keel_tensor* bias, const float* probs) {
    const std::uint32_t n = keel_active_variant.n_expert, k = keel_active_variant.n_expert_used;
    float score[KEEL_MAX_ROUTER_EXPERTS];
    // Copies the full 384 floats whatever n is, so probs must point to an array of that size.
    // Ranking works on this copy, which leaves probs free of the bias for the weights below.
    std::memcpy(score, probs, sizeof score);
    if (bias != nullptr) {
        const auto* b = reinterpret_cast<const float*>(model->base + bias->offset);
        for (std::uint32_t i = 0; i < n; ++i) score[i] += b[i];
    }
    // -1 marks an empty slot, which the next expert takes whatever its score.
    for (std::uint32_t j = 0; j < k; ++j) ids[j] = -1;
    // Insertion into a short sorted list. With k = 2 and scores 0.3, 0.9, 0.9, 0.5 the ids go from
    // [0, -1] to [1, 0], then [1, 2], because the second 0.9 does not beat the first but does beat
    // 0.3; the 0.5 finds no place.
    for (std::uint32_t i = 0; i < n; ++i) {
        for (std::uint32_t j = 0; j < k; ++j) {
            if (ids[j] >= 0 && !(score[i] > score[ids[j]])) continue;
            // Shifts from the end so that no id is overwritten before it has moved; the last one
            // drops out.
            for (std::uint32_t m = k - 1; m > j; --m) ids[m] = ids[m - 1];
            ids[j] = static_cast<std::int32_t>(i);
            // Without this the same expert would also be put into the following slots.
            break;
        }
    }
    // Relies on n being at least k, so that no slot still holds -1 and serves as an index.
    for (std::uint32_t j = 0; j < k; ++j) weights[j] = probs[ids[j]];
    normaliseWeights(weights);
}

void layer_hash_router_weights_one(float* weights, const keel_engine* engine, const keel_tensor* router, const float* x,
                                   const std::int32_t* ids) {
    float logits[KEEL_MAX_ROUTER_EXPERTS], probs[KEEL_MAX_ROUTER_EXPERTS];
    matvec_any(logits, &engine->model, router, x);
    routerProbabilities(probs, logits);
    hashWeights(weights, probs, ids);
}

void layer_routed_moe_one_prealloc(float* out, const keel_engine* engine, const keel_layer_weights* layer,
                                   const float* x, std::int32_t token, float* moe_mid, block_q8_K* moe_q8k_in,
                                   block_q8_K* moe_q8k_mid, float clamp, std::int8_t* moe_q8_0_in,
                                   float* moe_q8_0_in_scale, std::int8_t* moe_q8_0_mid, float* moe_q8_0_mid_scale) {
    // The slot arrays need n_expert_used to be no more than KEEL_MAX_SLOTS.
    std::int32_t ids[KEEL_MAX_SLOTS];
    float weights[KEEL_MAX_SLOTS];
    layer_route_one(ids, weights, engine, layer, x, token);
    layer_routed_experts_one_prealloc(out, engine, layer, x, ids, weights, moe_mid, moe_q8k_in, moe_q8k_mid, clamp,
                                      moe_q8_0_in, moe_q8_0_in_scale, moe_q8_0_mid, moe_q8_0_mid_scale);
}

void layer_routed_experts_one_prealloc(float* out, const keel_engine* engine, const keel_layer_weights* layer,
                                       const float* x, const std::int32_t* ids, const float* weights, float* moe_mid,
                                       block_q8_K* moe_q8k_in, block_q8_K* moe_q8k_mid, float clamp,
                                       std::int8_t* moe_q8_0_in, float* moe_q8_0_in_scale, std::int8_t* moe_q8_0_mid,
                                       float* moe_q8_0_mid_scale) {
    routedMid(engine, layer, x, ids, weights, moe_mid, moe_q8k_in, moe_q8k_mid, clamp, moe_q8_0_in, moe_q8_0_in_scale,
              moe_q8_0_mid, moe_q8_0_mid_scale);
    // Reads the intermediates that routedMid has just filled; the scratch holds nothing needed
    // after this call.
    routedDown(out, engine, layer, ids, moe_q8k_mid, moe_q8_0_mid, moe_q8_0_mid_scale);
}

void layer_routed_moe_one(float* out, const keel_engine* engine, const keel_layer_weights* layer, const float* x,
                          std::int32_t token, float clamp) {
    std::int32_t ids[KEEL_MAX_SLOTS];
    float weights[KEEL_MAX_SLOTS];
    layer_route_one(ids, weights, engine, layer, x, token);
    layer_routed_experts_one(out, engine, layer, x, ids, weights, clamp);
}

void layer_routed_experts_one(float* out, const keel_engine* engine, const keel_layer_weights* layer, const float* x,
                              const std::int32_t* ids, const float* weights, float clamp) {
    const keel_model_variant& v = keel_active_variant;
    // For 6 experts of width 2048, KF is 12288: that many floats in mid, then either 12288 quants
    // with 384 scales or 48 Q8_K blocks.
    const u64 E = v.n_embd, KF = u64{v.n_expert_used} * v.n_ff_exp;
    auto* mid = static_cast<float*>(xmalloc(KF * sizeof(float)));
    if (allQ8_0(layer)) {
        auto* in = static_cast<std::int8_t*>(xmalloc(E));
        auto* in_scale = static_cast<float*>(xmalloc(E / QK8_0 * sizeof(float)));
        auto* mq = static_cast<std::int8_t*>(xmalloc(KF));
        auto* md = static_cast<float*>(xmalloc(KF / QK8_0 * sizeof(float)));
        // The null arguments belong to the Q8_K form, which the same allQ8_0 test rules out inside
        // the call.
        layer_routed_experts_one_prealloc(out, engine, layer, x, ids, weights, mid, nullptr, nullptr, clamp, in,
                                          in_scale, mq, md);
        for (void* p :
             {static_cast<void*>(in), static_cast<void*>(in_scale), static_cast<void*>(mq), static_cast<void*>(md)})
            std::free(p);
    } else {
        auto* in = static_cast<block_q8_K*>(xmalloc(E / QK_K * sizeof(block_q8_K)));
        auto* mq = static_cast<block_q8_K*>(xmalloc(KF / QK_K * sizeof(block_q8_K)));
        layer_routed_experts_one_prealloc(out, engine, layer, x, ids, weights, mid, in, mq, clamp, nullptr, nullptr,
                                          nullptr, nullptr);
        std::free(in);
        std::free(mq);
    }
    std::free(mid);
}

void tensor_expert_bytes(const keel_engine*, const keel_tensor* tensor, std::uint64_t expert, std::uint64_t* ne0_out,
                         std::uint64_t* ne1_out, std::uint64_t* row_bytes_out) {
    if (tensor->n_dims != 3) keel_die("expected a 3D expert tensor");
    // The third dimension counts experts, so 256 of them accept ids 0 to 255.
    if (tensor->dims[2] <= expert) keel_die("expert id is outside expert tensor");
    *ne0_out = tensor->dims[0];
    *ne1_out = tensor->dims[1];
    // The type is looked up before its row size is computed. One expert then takes ne1 times the
    // row bytes.
    if (tensor_type_info(tensor->type) == nullptr) keel_die("unsupported expert tensor type");
    *row_bytes_out = keel_row_bytes(tensor->type, tensor->dims[0]);
}
