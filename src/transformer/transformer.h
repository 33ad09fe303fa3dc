#pragma once
// transformer::Transformer: a loaded native text model. Built once from a
// parsed configuration and a weight map (construction.cpp), run one step at a
// time through forwardWith (forward.cpp), warmed up and reset (warmup.cpp).
//
//   auto weights = model::loadWeightsOpt(folder, false);
//   model::resolveWeightPrefix(config, *weights);
//   auto model = transformer::Transformer::init(config, *weights);
//   transformer::ForwardCtx ctx{.cache = &cache};
//   auto logits = model->forwardWith(ctx, tokens);  // [B, L] int32 → [B, L, vocab]
//
// Arrays bound by name are references into the weight map's arrays; the
// model's own arrays (norms with one added, transposed copies, constants,
// tables, its KV cache) are released when the record is destroyed. The
// record is move-only.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kv/hybrid_state.h"
#include "kv/kv_cache.h"
#include "models/model.h"
#include "mx/array.h"
#include "mx/compile.h"
#include "mx/device.h"
#include "transformer/attention_blocks.h"
#include "transformer/quant_params.h"
#include "models/weight_map.h"

namespace deepseek_v4 {
struct Dsv4Model;
struct DecodeState;
}

namespace transformer {

// A linear layer: the weight and, for a quantized checkpoint, its scales and
// (affine) biases; those are empty arrays for a dense weight. Dense layer
// projections are held transposed ([in, out]) so products read them as
// x @ weight; `bias` is the optional linear bias (query, key, value).
struct Projection {
    mx::array weight, scales, biases;
    mx::array bias;

    bool present() const { return weight.valid(); }
    bool quantized() const { return scales.valid(); }
};

// Quantized projections of one input stacked row-wise into one matrix, so a
// step multiplies its rows by them in one product (each output gets the sums
// its own product gives); each part becomes a view of its rows, so one copy
// of the weights stays resident. Empty when the parts differ in layout or
// carry a linear bias.
Projection stackRows(std::initializer_list<Projection*> parts);
// y [..., rows of the stack] (a product with stackRows(parts)) cut along its
// last axis into each part's output, in order.
std::vector<mx::array> stackedParts(const mx::array& y, const std::vector<const Projection*>& parts);

struct StandardLayer {
    mx::array input_norm, post_attn_norm;
    // Optional (empty when the configuration has none).
    mx::array pre_ffn_norm, post_ffn_norm, q_norm, k_norm;
    Projection q_proj, k_proj, v_proj, o_proj;  // k/v empty on shared-KV layers
    Projection attn_gate;                       // optional
    Projection mlp_gate, mlp_up, mlp_down;
    // Quantized q|k|v and gate|up stacked row-wise into one matrix each, so a
    // decode step multiplies its row by them in one product; the separate
    // projections above are then row ranges of these (empty when the parts
    // differ in layout or carry a linear bias).
    Projection qkv_proj, gate_up_proj;
    mx::array layer_scalar;  // optional
    // Per-layer input block (all optional).
    Projection ple_gate, ple_proj;
    mx::array post_ple_norm;
    // Earlier layer whose cache a shared-KV layer reads.
    std::optional<std::uint32_t> kv_source_layer;
    bool value_is_key = false;
};

// Layers of the hybrid state-space families ("lfm2", "nemotron_h"). A layer
// holds the weights of its own kind; the other kinds' fields stay empty.
enum class HybridKind : std::uint8_t { attention, conv, mamba, mlp };

struct HybridAttn {
    Projection q_proj, k_proj, v_proj, o_proj;
    mx::array q_norm, k_norm;  // per-head norm weights, empty when absent
};
// Gated short convolution: in_proj to 3 × hidden (b, c, v), a depthwise
// convolution [C, K, 1], out_proj.
struct HybridConv {
    Projection in_proj;
    mx::array conv_weight;
    Projection out_proj;
};
struct HybridMamba {
    Projection in_proj;
    mx::array conv1d_weight, conv1d_bias;  // the bias is optional
    mx::array a_log, d, dt_bias, norm_weight;
    Projection out_proj;
};
struct HybridMlp {
    Projection up_proj, down_proj;
};

struct HybridLayer {
    mx::array input_norm;
    mx::array ffn_norm;  // optional
    HybridKind kind = HybridKind::attention;
    HybridAttn attn;
    HybridConv conv;
    HybridMamba mamba;
    HybridMlp mlp;
    bool has_ffn = false;  // gated feed-forward after the mixer ("lfm2")
    Projection ffn_w1, ffn_w3, ffn_w2;  // gate, up, down
};

// Optional sentence-embedding projection pair "dense.0" / "dense.1".
struct DenseProjection {
    Projection first, second;
};

// Per-layer embedding inputs (Gemma-style).
struct PerLayerInputs {
    Projection embed;       // table [vocab, layers × width]
    Projection projection;  // hidden → layers × width
    mx::array norm;
    bool present = false;
};

// Diffusion canvas self-conditioning MLP.
struct SelfConditioning {
    mx::array pre_norm;
    Projection gate, up, down;
    bool present = false;
};

// Scalar constants of the activations: half, one (bf16) and eps (f32) always;
// sqrt(2/π), 0.044715 and 3 for GELU-tanh; −1 for SiLU; the rest empty.
struct GeluConsts {
    mx::array half, one, eps;
    mx::array sqrt_2_over_pi, coeff, three;
    mx::array minus_one;
};

// Closures compiled at load; an absent one means the plain expression runs.
struct CompiledClosures {
    std::optional<mx::Closure> gelu, geglu, softcap, moe_routing, gdn_gate, decode_forward;
};

// Laguna's fused query/key/value projection of one layer: the three
// projections concatenated along their outputs, and the three output widths.
struct FusedQkv {
    Projection proj;
    int q = 0, k = 0, v = 0;
    bool built = false;
};

// The coarse copy of a dense bf16 head for certified pruning: 8-bit codes
// [V, H] (uint8) and bf16 scales [V, H/32], one per group of 32 elements of
// a row (lm_head_prune_coarse.h), resident once built.
struct LmHeadPruneCopy {
    mx::array codes, scales;
    std::uint32_t rows = 0, cols = 0;
};

// Encoder stacks built elsewhere; a non-null pointer selects their forward.
struct BertEncoder;
// The layer stack of mixture-of-experts and linear-attention models (moe_layers.h).
struct MoeStack;
// The model's recorded decode steps (traced_decode.h).
struct TracedDecode;

// What one forward step reads and writes besides the model.
struct ForwardCtx {
    kv::KVCache* cache = nullptr;  // its length is the position of the step's first token
    // The sequence's recurrent state, one entry per layer, and its token count
    // (hybrid models: the KV cache only counts attention layers). Null: the
    // model's own table and count.
    std::vector<kv::HybridState>* hybrid_states = nullptr;
    std::uint64_t* position = nullptr;
    // A DeepSeek-V4 sequence's decode state (empty until its first step).
    // Null: the model's own.
    std::optional<deepseek_v4::DecodeState>* dsv4_state = nullptr;
    // Multimodal rotary tables of the sequence ([1, 1, L, rd] cos and sin of
    // the step's positions) and the rotary position delta of its text after
    // the media; absent for plain text.
    struct Mrope {
        mx::array cos, sin;
    };
    std::optional<Mrope> mrope;
    std::optional<std::int64_t> rope_position_delta;
    mx::array* last_hidden_out = nullptr;  // receives final-normed h[:, L-1:L, :]
    mx::array* hidden_out = nullptr;       // receives final-normed h [B, L, hidden]
    // After layer i every slot whose index equals i receives that layer's output.
    struct Capture {
        std::uint32_t layer = 0;
        mx::array* out = nullptr;
    };
    std::vector<Capture> layer_captures;
    mx::array attn_mask;  // additive mask of a prefill step
    bool use_attn_mask = false;
    mx::array vision_embeds;  // feature rows [n, m, C] for this step's placeholders
    bool has_vision_embeds = false;
    mx::array encoder_mask;
    bool use_encoder_mask = false;
    bool allow_fused_kv_attn = false;
    bool prune_lm_head = false;
    bool hidden_states_only = false;  // return the final-normed hidden states, skip the head
    // Set inside the recorded decode step (traced_decode.h): the step's
    // position as an int32 scalar array. The forward then takes every
    // position-dependent value from it and evaluates nothing.
    mx::array traced_position;
    // A diffusion model encoding its prompt (or a committed canvas) into the
    // cache: the layer tails take the encoder's layer scalars.
    bool prompt_encoding = false;
};

struct Transformer {
    // Construction context.
    model::ModelConfig config;
    mx::Stream stream;
    std::string weight_prefix;

    // Embedding and head.
    mx::array embed_tokens, embed_scales, embed_biases;
    mx::array embed_scale;  // optional bf16 sqrt(hidden_size)
    mx::array embed_norm;   // optional
    mx::array final_norm;   // empty when the model has none
    // The head as stored, [vocab, hidden] (not transposed); the embedding
    // table's arrays when tied.
    mx::array lm_head, lm_head_scales, lm_head_biases;
    bool lm_head_untied = false;
    DenseProjection dense_proj;
    PerLayerInputs per_layer_inputs;
    SelfConditioning self_conditioning;
    mx::array unit_norm;        // optional ones [hidden_size]
    mx::array unit_head_norm;   // optional ones [head_dim]
    mx::array unit_global_head_norm;  // optional ones [global_head_dim]

    // Layer stacks: the standard decoder stack, the hybrid stack, or an encoder.
    std::shared_ptr<BertEncoder> bert;
    std::shared_ptr<MoeStack> moe;
    std::vector<HybridLayer> hybrid_layers;
    std::vector<StandardLayer> layers;
    // A DeepSeek-V4 checkpoint's model, which keeps its own layers and
    // sequence state (dsv4_binding.h); set for that family alone.
    std::shared_ptr<deepseek_v4::Dsv4Model> dsv4;

    // Derived constants.
    GeluConsts gelu_consts;
    mx::array softcap_scalar, output_multiplier_scalar;  // optional bf16
    mx::array rope_freqs;        // optional f32 frequencies (proportional or YaRN)
    mx::array yarn_scale;        // optional f32 per-dimension YaRN scale [head_dim]

    // Run-time state.
    kv::KVCache kv_cache;  // the model's own sequence state (warm-up)
    QuantParamsCache quant_params;
    std::vector<mx::array> owned_arrays;  // transposed copies made at load
    CompiledClosures compiled_closures;
    std::vector<kv::HybridState> hybrid_states;  // the model's own recurrent state
    std::uint64_t state_position = 0;
    bool return_hidden_states = false;
    bool spec_capture = false;
    // While set (speculative verify passes), each row of a product gets
    // exactly the sums of its own one-row product, so the drafts kept are the
    // tokens plain decoding gives (the few-row verify kernels split sums).
    bool exact_rows = false;
    std::uint32_t decode_async_ladder = 0;
    bool norms_owned = false;  // one was added to the stored norms
    // Lazily filled: constants of the gated delta net (1/Dk, sqrt(1/Dk) and
    // Dk ones, bf16), the rotary angle rows of the last decode position, and
    // lossy decode copies of dense attention projections.
    struct GdnConsts {
        mx::array inv_dk, inv_sqrt_dk, ones;
    } gdn_consts;
    // Keyed by position, width and base: layers of one step may rotate with
    // different bases.
    struct RopeRow {
        mx::array row;
        std::int64_t position = -1;
        int width = 0;
        std::optional<float> base;
    } rope_row_cache, yarn_rope_row_cache;  // plain rotary and YaRN
    AttnDqCopies attn_dq_copies;
    std::shared_ptr<TracedDecode> traced_decode;  // made at the first recorded decode step
    mx::array yarn_scale_cast;           // yarn_scale in the dtype last asked for
    std::vector<FusedQkv> fused_qkv;     // one entry per layer (VANTOR_FUSED_QKV)
    std::optional<LmHeadPruneCopy> lm_head_prune;
    bool lm_head_prune_checked = false;  // the head's eligibility was examined
    // Whether the model matches the checkpoint layout the tensor-op cost
    // profile of multi-token-prediction decoding was calibrated on: every
    // projection 4-bit / group 64 (uniform), or the calibrated per-layer bit
    // ladders (mixed); set at load by the layout check (calibrated_profile.h).
    bool nax_profile_uniform = false, nax_profile_mixed = false;

    Transformer() = default;
    Transformer(Transformer&&) noexcept = default;
    Transformer& operator=(Transformer&&) noexcept = default;
    Transformer(const Transformer&) = delete;
    Transformer& operator=(const Transformer&) = delete;
    ~Transformer();

    // Builds the model. Errors: MissingWeight (logged as "MISSING WEIGHT:
    // <name>"), MlxError, and those of the cache.
    static base::Result<Transformer> init(const model::ModelConfig& config, const weight_map::WeightMap& weights);

    // One forward step: tokens [B, L] (int32) → logits [B, L, vocab] (or the
    // final-normed hidden states while return_hidden_states is set); the
    // context's cache grows by L positions.
    base::Result<mx::array> forwardWith(ForwardCtx& ctx, const mx::array& tokens);
    // The same without the recorded decode step (traced_decode.h): the forward of the model's family.
    base::Result<mx::array> forwardFamilyWith(ForwardCtx& ctx, const mx::array& tokens);
    base::Result<mx::array> forwardStandardWith(ForwardCtx& ctx, const mx::array& tokens);
    // One decode step of several sequences of a standard decoder in one pass:
    // row b feeds tokens[b] at position positions[b] and appends its key and
    // value to caches[b] (each cache of its own length and storage); attention
    // reads each row's own cache only (in place for the rows in_place marks,
    // when their cache is quantized, as their own decode reads it; in_place
    // empty or one flag a row). Returns one logits array [1, 1, vocab]
    // per row, in row order. Errors: InvalidBatch, UnsupportedModel (an
    // encoder or hybrid stack), MissingCache, InvalidTokenId, and those of the
    // caches and the runtime. A failed call may leave rows appended by earlier
    // layers in the caches.
    base::Result<std::vector<mx::array>> forwardBatchedDecode(std::span<const std::uint32_t> tokens,
                                                              std::span<kv::KVCache* const> caches,
                                                              std::span<const std::int32_t> positions,
                                                              std::span<const bool> in_place = {});
    // Token rows of the embedding table as bf16 [B, L, hidden].
    base::Result<mx::array> rawEmbedding(const mx::array& tokens);
    // The raw embedding, then the embedding norm or the embedding scale.
    base::Result<mx::array> embedding(const mx::array& tokens);
    // Replaces the rows of image (and audio) placeholder tokens of
    // embeddings [B, T, C] by the context's feature rows, the j-th
    // placeholder taking row j (rows repeat when there are fewer). Unchanged
    // for a one-token step, without features or without an image token id.
    base::Result<mx::array> applyVisionEmbeddingsWith(const ForwardCtx& ctx, const mx::array& embeddings,
                                                      const mx::array& tokens) const;

    // The whole forward as one compiled closure (compiled_closures.decode_forward):
    // token ids [B, L] in, the logits of forwardWith on the model's own cache
    // out. Logs "Forward pass compiled (Metal kernel fusion enabled)", or a
    // warning when compilation fails (nothing is stored then). The closure
    // refers to this record: the model must stay where it is.
    void compileForward();
    // The closure's body: outputs = {logits} of forwardWith on the model's own
    // cache for inputs[0]; 0 on success, -1 when the forward fails, 2 without
    // an input array.
    static int forwardClosureCallback(std::vector<mx::array>& outputs, const std::vector<mx::array>& inputs,
                                      Transformer& model);
    // Called by the layer loops after layer i with its output h and the
    // step's token count L: in a one-token step, every decode_async_ladder-th
    // layer output starts evaluating (mx::async_eval). The first dispatch
    // logs "[decode] async-eval ladder engaged: stride=<n>".
    void ladderStep(const mx::array& h, std::uint32_t i, int L) const;
    // A start-up diagnostic of mixture-of-experts models: the attention of
    // its dense-bf16 full-attention layers rebuilt rung by rung, each rung
    // timed and logged with its bandwidth ("[proj-bench] ..."). Any other
    // model returns at once. Appends to ctx's cache (rung "real_attn"): the
    // caller resets it after.
    void diagProjBench(ForwardCtx& ctx);
    // One pass of rung `rung` (mode 0 interleaved, 1 hoisted) over the
    // eligible layers, residual 2x in, evaluated to completion.
    base::Result<void> projRungOnce(std::span<const std::uint32_t> layers, const mx::array& x, int rung, int mode,
                                    ForwardCtx& ctx);

    // Two throw-away forward passes over the model's own cache; logs
    // "Warmup complete ({ms} ms).".
    base::Result<void> warmup();
    // Empties the model's own sequence state.
    base::Result<void> resetCache();
    // Releases everything the model owns (also run by the destructor).
    void deinit();
};

// Prints the label and the first values of `a` (as float32, evaluated) to
// standard error; a failure is printed in their place.
void debugTraceHead(std::string_view label, const mx::array& a);

// Whether layer i attends over the whole sequence: always without a sliding
// window; otherwise the per-layer table (first 128 layers) or every
// sliding_window_pattern-th layer (none for pattern 0).
bool layerIsGlobal(const model::ModelConfig& config, std::uint32_t layer);

// Whether the model runs the standard decoder stack (no encoder, hybrid,
// interleaved linear-attention or mixture-of-experts layers): the forward
// path that can run several sequences at once and hand out the hidden states
// after chosen layers.
bool runsStandardForward(const Transformer& model);

// x times a projection of the model: the quantization parameters of a packed
// weight come from the model's cache (x's last dimension as the input-width
// hint); a dense weight is held transposed. The linear bias is added when
// present.
// Token ids [B, L] that index the embedding table ("InvalidTokens",
// "InvalidTokenId" otherwise), checked before any work is queued.
base::Result<void> checkTokenIds(const Transformer& model, const mx::array& tokens);

// rows_apart: x's rows belong to different sequences (see qmatmulBits).
base::Result<mx::array> applyProjection(Transformer& model, const mx::array& x, const Projection& p,
                                        bool rows_apart = false);

// The projection of the attention layers: a single-token decode of one
// sequence multiplies a dense weight's lossy decode copy (layer `layer`)
// while the side copies are on; everything else is applyProjection.
base::Result<mx::array> attnProjectionStep(Transformer& model, const mx::array& x, const Projection& p,
                                           std::uint32_t layer);

// The rotary angle row (ropeAngleRow) of a decode position from a one-entry
// cache slot, rebuilt when the slot holds one of another position, width or
// base; nullopt when it cannot be built (the caller rotates unfused).
std::optional<mx::array> cachedAngleRow(Transformer::RopeRow& slot, int width, std::optional<float> base,
                                        const std::optional<mx::array>& freqs, std::int64_t position);

}  // namespace transformer
