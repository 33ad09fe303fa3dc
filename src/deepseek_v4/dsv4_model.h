#pragma once
// Dsv4Model: a DeepSeek-V4 checkpoint prepared for the array runtime. The
// block records and global weights are handles of the weight map's arrays;
// everything else (float32, transposed and host copies, the dense output
// projection, the rotary tables, the decode state) is the model's own and
// goes with it. Made by initModel (model_init.h).
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "deepseek_v4/decode_state.h"
#include "deepseek_v4/host_arena.h"
#include "deepseek_v4/layer_weights.h"
#include "deepseek_v4/rotary.h"
#include "models/model.h"
#include "mx/array.h"

namespace deepseek_v4 {

// The host mixing tables hold this many hyper-connection streams.
inline constexpr std::uint32_t kMaxStreams = 8;

// The numbers of hyper-connection mixing: H streams of D values, Sinkhorn
// iterations, the RMS epsilon and the mixing epsilon.
struct HcShape {
    std::uint32_t streams = 0;
    std::uint32_t hidden = 0;
    std::uint32_t iters = 0;
    float rms_eps = 1e-6f;
    float hc_eps = 1e-6f;

    static HcShape fromConfig(const model::ModelConfig& config);
    std::uint32_t mixWidth() const { return (streams + 2) * streams; }
};

// What model construction binds and hands to initModel.
struct Dsv4Globals {
    Dsv4QuantLinear embed, head;
    mx::array norm, hc_head_fn, hc_head_base, hc_head_scale;
    // L transformer blocks, then S draft stages.
    std::vector<Dsv4Layer> blocks;
    // Draft-stage weights: the main projection and norm of stage 0, the head
    // of the last stage.
    Dsv4QuantLinear main_proj;
    mx::array main_norm, stage_norm, markov_w1, markov_w2, confidence_proj;
    mx::array stage_hc_head_fn, stage_hc_head_base, stage_hc_head_scale;
    std::uint32_t n_stages = 0;
    bool stages_loaded = false;
};

// The preparation of one block or stage record.
struct Dsv4LayerHost {
    mx::array hc_attn_rows, hc_ffn_rows;  // the mixing rows as hcMixRows lays them out
    mx::array gate_t;                      // [hidden, experts]
    mx::array sink_col;                    // [heads, 1]
    mx::array attn_norm_f32, ffn_norm_f32, q_norm_f32, kv_norm_f32;
    // The compressor projections side by side, [hidden, comp_in_width] (the
    // transposed view of [comp_in_width, hidden] rows); empty for a block
    // without compressor.
    mx::array comp_in;
    std::uint64_t comp_in_width = 0;
    mx::array index_proj_t;  // with an indexer
    // wq_a's rows above wkv's, and the shared expert's w1 above its w3: two
    // maps of one input as one product (empty records where the two differ
    // in mode, bits or group size).
    Dsv4QuantLinear query_kv_in, shared_gate_up;
    std::span<float> attn_norm, ffn_norm, q_norm, kv_norm;
    std::span<float> hc_attn_fn, hc_attn_base, hc_attn_scale;
    std::span<float> hc_ffn_fn, hc_ffn_base, hc_ffn_scale;
    std::span<float> attn_sink, gate_weight, gate_bias;
    std::span<std::int64_t> tid2eid;  // vocab × top-k expert ids of a hash layer
    std::optional<CompressorWeights> comp, index_comp;
    std::span<float> index_proj;
};

// The draft stages' preparation, present when DSpark is on.
struct DsparkStagePrep {
    mx::array main_norm_f32, stage_norm_f32;
    mx::array stage_hc_head_fn_t, markov_w2_t, confidence_t;
    std::span<float> stage_hc_head_base_host, stage_hc_head_scale_host;
};

// What one speculative round measured (nanoseconds) and counted.
struct DsparkRoundStats {
    std::uint64_t draft_ns = 0, head_phase_ns = 0, snapshot_ns = 0, verify_ns = 0, head_ns = 0, sync_ns = 0,
                  rollback_ns = 0;
    std::uint32_t accepted = 0, committed = 0, drafted = 0;
};

// The sums of every round's statistics for the model's life, kept while
// profiling (DSpark on and VANTOR_DSPARK_PROFILE set), and the timers the
// verification chunk writes for its round.
struct DsparkProfile {
    std::uint64_t rounds = 0;
    std::uint64_t draft_ns = 0, head_phase_ns = 0, snapshot_ns = 0, verify_ns = 0, head_ns = 0, sync_ns = 0,
                  rollback_ns = 0;
    std::uint64_t accepted = 0, committed = 0, drafted = 0;
    bool profiling = false;
    // The last verification chunk's trunk, head and compressor time.
    std::uint64_t chunk_trunk_ns = 0, chunk_head_ns = 0, chunk_comp_ns = 0;
};

struct Dsv4Model {
    model::ModelConfig config;
    HcShape hc;
    Dsv4Globals globals;
    std::vector<Dsv4LayerHost> layer_hosts;  // one per record of globals.blocks
    // wo_a per record as float32 [o_groups, in_per_group, o_lora_rank].
    std::vector<mx::array> wo_a_dense;
    std::span<float> embed_host;  // vocab × hidden, dequantized
    mx::array ones_hd;            // head_dim ones
    mx::array norm_f32;
    std::span<float> norm_host;
    mx::array hc_head_fn_t;  // [hc × hidden, hc]
    std::span<float> hc_head_fn_host, hc_head_base_host, hc_head_scale_host;
    mx::array hadamard;  // [index_head_dim, index_head_dim] ±1/sqrt(d); empty without indexer
    std::optional<DsparkStagePrep> dspark;
    float dspark_conf_logit = 0;
    DsparkProfile dspark_profile;
    std::uint32_t n_stages = 0;  // draft stages in use (0 while DSpark is off)
    RotaryTables rotary;
    std::optional<DecodeState> decode_state;  // of the model's own sequence (warm-up, benches)
    HostArena arena;  // every host slice above
};

}  // namespace deepseek_v4
