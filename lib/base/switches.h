#pragma once
// Environment switches: the VANTOR_* and MX_* variables that turn kernel paths,
// traces and tuning knobs on or off. The environment is read once, on first
// use, into one record; every reader asks the record, never the environment.
//
//   if (base::switches().swiglu_fused) ...
//
// An on/off switch is parsed here into a bool, with the rule its reader has
// always used (some turn off on exactly "0", some on any value starting with
// "0"). A switch that carries a value (a number, a path) keeps its text, and
// the module that uses it parses it. Tests replace the record in-process with
// ScopedSwitches instead of setting environment variables.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace base {

struct Switches {
    // The array runtime.
    bool mx_eager = false;               // MX_EAGER: "1" evaluates every operation when it is recorded
    std::optional<std::string> mx_simd;  // MX_SIMD: "scalar", "avx2" or "avx512" (no bfloat16 dot products) caps the kernel instruction set
    bool mx_amx = true;                  // MX_AMX: off when exactly "0" (many-row bfloat16 products keep the dot products)
    std::optional<bool> mx_row_dots;     // MX_ROW_DOTS: "0" puts few bfloat16 rows on the float kernels, anything else on the bfloat16 dot products or their matrix tiles (unset: the faster for one row here, or the tiles for a model's weights where a server of several requests prefers them)

    // Kernel paths of the decoder and the KV cache (each off when its variable is exactly "0").
    bool fused_256 = true;               // VANTOR_FUSED_256: fused head-dimension-256 attention
    bool fused_256_causal = true;        // VANTOR_FUSED_256_CAUSAL: its causal prefill path
    bool qk_norm_rope_fused = true;      // VANTOR_QK_NORM_ROPE_FUSED: fused decode query/key norm + rotary
    bool swiglu_fused = true;            // VANTOR_SWIGLU_FUSED
    bool gdn_blocked = true;             // VANTOR_GDN_BLOCKED: blocked gated-delta-net kernels
    bool prefill_dq_gemm = true;         // VANTOR_PREFILL_DQ_GEMM: dequantize-then-GEMM prefill products
    bool sliding_block_trim = true;      // VANTOR_SLIDING_BLOCK_TRIM
    bool f16_narrow_1d = true;           // VANTOR_F16_NARROW_1D: 1-D float16 weights become bfloat16
    bool loop_trim = true;               // VANTOR_LOOP_TRIM: the scheduler loop returns freed memory
    bool kv_attn_fused = true;           // VANTOR_KV_ATTN_FUSED: quantized caches read in place at decode
    bool kv_attn_kernel = true;          // VANTOR_KV_ATTN_KERNEL: the split-K decode kernel over packed rows
    bool traced_decode = true;           // VANTOR_TRACED_DECODE: one-token steps replay a recorded graph

    // Off when the variable's first character is '0'.
    bool verify_qmm = true;              // VANTOR_VERIFY_QMM
    bool verify_qmm_nax = true;          // VANTOR_VERIFY_QMM_NAX
    bool verify_qmm_nax_mixed = true;    // VANTOR_VERIFY_QMM_NAX_MIXED
    bool suppress_reserved = true;       // VANTOR_SUPPRESS_RESERVED: reserved-token suppression

    bool force_gpu_family_fallback = false;  // VANTOR_FORCE_GPU_FAMILY_FALLBACK: first character '1'
    bool prefill_trace = false;              // VANTOR_PREFILL_TRACE: exactly "1"
    bool kv_grow_linear = false;             // VANTOR_KV_GROW: exactly "linear"
    bool force_batched = false;              // VANTOR_FORCE_BATCHED: exactly "1" (one live slot decodes batched)
    bool compile_forward = false;            // VANTOR_COMPILE_FORWARD: exactly "1" (the loader compiles the forward)

    // Mixture-of-experts paths.
    bool moe_gather_decode = false;      // VANTOR_MOE_GATHER_DECODE: any value sends one-token decode to the unsorted gather
    bool moe_batched_decode = false;     // VANTOR_MOE_BATCHED_DECODE: any value tries the kernels, then the batched product
    bool moe_gateup_fused = true;        // VANTOR_MOE_GATEUP_FUSED: off when exactly "0"
    bool moe_down_reduce_fused = true;   // VANTOR_MOE_DOWN_REDUCE_FUSED: off when exactly "0"
    bool moe_gather_qmv_off = false;     // VANTOR_MOE_GATHER_QMV_OFF: any value turns every gather kernel off
    bool moe_router_fused = true;        // VANTOR_MOE_ROUTER_FUSED: off when exactly "0"
    bool decode_profile = false;         // VANTOR_DECODE_PROFILE: any value times one-token passes
    bool add_rmsnorm_fused = false;      // VANTOR_ADD_RMSNORM_FUSED: exactly "1"

    // Block-diffusion text decoding.
    bool diffusion_trace = false;        // VANTOR_DIFFUSION_TRACE: any value, even empty, prints the canvas traces
    // Attention and head paths of the expert families.
    bool fused_qkv = false;              // VANTOR_FUSED_QKV: exactly "1" fuses Laguna's q|k|v projections
    bool attn_gate_fused = false;        // VANTOR_ATTN_GATE_FUSED: exactly "1" runs the output-gate kernel
    bool lmhead_prune = false;           // VANTOR_LMHEAD_PRUNE: set to anything but exactly "0"
    bool lmhead_prune_trace = false;     // VANTOR_LMHEAD_PRUNE_TRACE: exactly "1"
    // Multi-token-prediction decoding (on unless the value begins with "0";
    // the trace only for exactly "1").
    bool mtp_adaptive = true;            // VANTOR_MTP_ADAPTIVE: expected-value depth planning
    bool mtp_batch_corr = true;          // VANTOR_MTP_BATCH_CORR: one acceptance graph for every position
    bool mtp_early_dispatch = true;      // VANTOR_MTP_EARLY_DISPATCH: draft chains start evaluating when built
    bool mtp_livecost = true;            // VANTOR_MTP_LIVECOST: measured probe and round times steer the planner
    bool mtp_trace = false;              // VANTOR_MTP_TRACE: exactly "1" (MTP round phase times)
    bool mtp_draft_greedy = true;        // VANTOR_MTP_DRAFT_GREEDY: drafts by arg-max
    bool mtp_predraft = true;            // VANTOR_MTP_PREDRAFT: the next round's chain is drafted ahead
    bool mtp_ext_dry = true;             // VANTOR_MTP_EXT_DRY: failing extension probes are rested
    bool mtp_ev_seed = true;             // VANTOR_MTP_EV_SEED: learned rates carry over to the next request
    std::optional<std::string> mtp_ev_costs;         // VANTOR_MTP_EV_COSTS
    std::optional<std::string> mtp_draft_head_bits;  // VANTOR_MTP_DRAFT_HEAD_BITS

    // Switches with a value, parsed by the module that reads them.
    std::optional<std::string> fused_256_budget;             // VANTOR_FUSED_256_BUDGET
    std::optional<std::string> decode_attn_quant;            // VANTOR_DECODE_ATTN_QUANT
    std::optional<std::string> kv_attn_min_tk;               // VANTOR_KV_ATTN_MIN_TK
    std::optional<std::string> decode_attn_quant_nvfp4_from; // VANTOR_DECODE_ATTN_QUANT_NVFP4_FROM
    std::optional<std::string> decode_async_ladder;          // VANTOR_DECODE_ASYNC_LADDER
    std::optional<std::string> gdn_block_t;                  // VANTOR_GDN_BLOCK_T
    std::optional<std::string> vqmm_bn;                      // VANTOR_VQMM_BN
    std::optional<std::string> vqmm_kparts;                  // VANTOR_VQMM_KPARTS
    std::optional<std::string> verify_qmm_nax_min_m;         // VANTOR_VERIFY_QMM_NAX_MIN_M
    std::optional<std::string> prefill_chunk;                // VANTOR_PREFILL_CHUNK
    std::optional<std::string> wired;                        // VANTOR_WIRED
    std::optional<std::string> wired_slack_mb;               // VANTOR_WIRED_SLACK_MB
    std::optional<std::string> dsv4_prefill_sub;             // VANTOR_DSV4_PREFILL_SUB
    std::optional<std::string> raw_dump_file;                // VANTOR_RAW_DUMP_FILE
    std::optional<std::string> cache_limit;                  // VANTOR_CACHE_LIMIT
    std::optional<std::string> dispatch_probe;               // VANTOR_DISPATCH_PROBE
    std::optional<std::string> layer_cap;                    // VANTOR_LAYER_CAP
    std::optional<std::string> decode_fwd_ubench;            // VANTOR_DECODE_FWD_UBENCH: forwards of the loader's micro-benchmark
    std::optional<std::string> llama_threads;                // VANTOR_LLAMA_THREADS: llama.cpp's threads (default every physical core)
    // Warm-ups of the speculative decoders' runtime gates (no VANTOR_ prefix).
    std::optional<std::string> spec_gate_warmup;             // SPEC_GATE_WARMUP
    std::optional<std::string> spec_yield_warmup;            // SPEC_YIELD_WARMUP

    // Model-specific variables of the media packs.
    std::optional<std::string> minimax_h3_adaln_precompute;  // MINIMAX_H3_ADALN_PRECOMPUTE
    std::optional<std::string> ltx_gemma_dir;                // LTX_GEMMA_DIR

    // Block drafters and the DeepSeek-V4 draft stages.
    bool dflash = true;                  // VANTOR_DFLASH: off when the value begins with "0"
    bool dflash_trace = false;           // VANTOR_DFLASH_TRACE: exactly "1"
    bool dflash_sampled_drafts = false;  // VANTOR_DFLASH_SAMPLED_DRAFTS: the value begins with "1"
    bool dsv4_dspark = true;             // VANTOR_DSV4_DSPARK: off when the value begins with "0"
    bool dsv4_dspark_stoch = true;       // VANTOR_DSV4_DSPARK_STOCH: off when the value begins with "0"
    bool dspark_trace = false;           // VANTOR_DSPARK_TRACE: any value
    std::optional<std::string> dflash_quant_bits;       // VANTOR_DFLASH_QUANT_BITS
    std::optional<std::string> dflash_draft_head_bits;  // VANTOR_DFLASH_DRAFT_HEAD_BITS
    std::optional<std::string> dflash_gate_warmup;      // DFLASH_GATE_WARMUP
};

// Looks a variable up by name; nullptr when it is not set.
using EnvironmentLookup = std::function<const char*(const char* name)>;

// A record filled through `lookup` (std::getenv for the process record).
Switches readSwitches(const EnvironmentLookup& lookup);

// The process record, read from the environment on first use.
const Switches& switches();

// Changes whenever the process record is replaced (ScopedSwitches): what was
// decided from an earlier record and kept, a recorded graph, is stale then.
std::uint64_t switchesGeneration();

// The text of a value switch, or nullptr when it is not set, for parsers
// that take a C string.
inline const char* textOf(const std::optional<std::string>& value) { return value ? value->c_str() : nullptr; }

// Replaces the process record for its lifetime and restores the previous one
// afterwards. For tests, while no other thread reads the record.
class ScopedSwitches {
public:
    explicit ScopedSwitches(Switches replacement);
    ~ScopedSwitches();
    ScopedSwitches(const ScopedSwitches&) = delete;
    ScopedSwitches& operator=(const ScopedSwitches&) = delete;

private:
    Switches saved_;
};

}  // namespace base
