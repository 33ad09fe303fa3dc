#include "base/switches.h"

#include <atomic>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace base {
namespace {

class Reader {
public:
    explicit Reader(const EnvironmentLookup& lookup) : lookup_(lookup) {}

    std::optional<std::string> text(const char* name) const {
        const char* v = lookup_(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    }
    bool is(const char* name, std::string_view value) const {
        const char* v = lookup_(name);
        return v != nullptr && std::string_view(v) == value;
    }
    bool startsWith(const char* name, char first) const {
        const char* v = lookup_(name);
        return v != nullptr && v[0] == first;
    }

private:
    const EnvironmentLookup& lookup_;
};

Switches& processRecord() {
    static Switches record = readSwitches([](const char* name) { return std::getenv(name); });
    return record;
}

}  // namespace

Switches readSwitches(const EnvironmentLookup& lookup) {
    const Reader env(lookup);
    Switches s;
    s.mx_eager = env.is("MX_EAGER", "1");
    s.mx_simd = env.text("MX_SIMD");
    s.mx_amx = !env.is("MX_AMX", "0");
    if (env.text("MX_ROW_DOTS")) s.mx_row_dots = !env.is("MX_ROW_DOTS", "0");

    s.fused_256 = !env.is("VANTOR_FUSED_256", "0");
    s.fused_256_causal = !env.is("VANTOR_FUSED_256_CAUSAL", "0");
    s.qk_norm_rope_fused = !env.is("VANTOR_QK_NORM_ROPE_FUSED", "0");
    s.swiglu_fused = !env.is("VANTOR_SWIGLU_FUSED", "0");
    s.gdn_blocked = !env.is("VANTOR_GDN_BLOCKED", "0");
    s.prefill_dq_gemm = !env.is("VANTOR_PREFILL_DQ_GEMM", "0");
    s.sliding_block_trim = !env.is("VANTOR_SLIDING_BLOCK_TRIM", "0");
    s.f16_narrow_1d = !env.is("VANTOR_F16_NARROW_1D", "0");
    s.loop_trim = !env.is("VANTOR_LOOP_TRIM", "0");
    s.kv_attn_fused = !env.is("VANTOR_KV_ATTN_FUSED", "0");
    s.kv_attn_kernel = !env.is("VANTOR_KV_ATTN_KERNEL", "0");
    s.traced_decode = !env.is("VANTOR_TRACED_DECODE", "0");

    s.verify_qmm = !env.startsWith("VANTOR_VERIFY_QMM", '0');
    s.verify_qmm_nax = !env.startsWith("VANTOR_VERIFY_QMM_NAX", '0');
    s.verify_qmm_nax_mixed = !env.startsWith("VANTOR_VERIFY_QMM_NAX_MIXED", '0');
    s.suppress_reserved = !env.startsWith("VANTOR_SUPPRESS_RESERVED", '0');

    s.force_gpu_family_fallback = env.startsWith("VANTOR_FORCE_GPU_FAMILY_FALLBACK", '1');
    s.prefill_trace = env.is("VANTOR_PREFILL_TRACE", "1");
    s.kv_grow_linear = env.is("VANTOR_KV_GROW", "linear");
    s.force_batched = env.is("VANTOR_FORCE_BATCHED", "1");
    s.compile_forward = env.is("VANTOR_COMPILE_FORWARD", "1");

    s.moe_gather_decode = env.text("VANTOR_MOE_GATHER_DECODE").has_value();
    s.moe_batched_decode = env.text("VANTOR_MOE_BATCHED_DECODE").has_value();
    s.moe_gateup_fused = !env.is("VANTOR_MOE_GATEUP_FUSED", "0");
    s.moe_down_reduce_fused = !env.is("VANTOR_MOE_DOWN_REDUCE_FUSED", "0");
    s.moe_gather_qmv_off = env.text("VANTOR_MOE_GATHER_QMV_OFF").has_value();
    s.moe_router_fused = !env.is("VANTOR_MOE_ROUTER_FUSED", "0");
    s.decode_profile = env.text("VANTOR_DECODE_PROFILE").has_value();
    s.add_rmsnorm_fused = env.is("VANTOR_ADD_RMSNORM_FUSED", "1");
    s.diffusion_trace = env.text("VANTOR_DIFFUSION_TRACE").has_value();
    s.fused_qkv = env.is("VANTOR_FUSED_QKV", "1");
    s.attn_gate_fused = env.is("VANTOR_ATTN_GATE_FUSED", "1");
    s.lmhead_prune = env.text("VANTOR_LMHEAD_PRUNE").has_value() && !env.is("VANTOR_LMHEAD_PRUNE", "0");
    s.lmhead_prune_trace = env.is("VANTOR_LMHEAD_PRUNE_TRACE", "1");

    s.mtp_adaptive = !env.startsWith("VANTOR_MTP_ADAPTIVE", '0');
    s.mtp_batch_corr = !env.startsWith("VANTOR_MTP_BATCH_CORR", '0');
    s.mtp_early_dispatch = !env.startsWith("VANTOR_MTP_EARLY_DISPATCH", '0');
    s.mtp_livecost = !env.startsWith("VANTOR_MTP_LIVECOST", '0');
    s.mtp_trace = env.is("VANTOR_MTP_TRACE", "1");
    s.mtp_draft_greedy = !env.startsWith("VANTOR_MTP_DRAFT_GREEDY", '0');
    s.mtp_predraft = !env.startsWith("VANTOR_MTP_PREDRAFT", '0');
    s.mtp_ext_dry = !env.startsWith("VANTOR_MTP_EXT_DRY", '0');
    s.mtp_ev_seed = !env.startsWith("VANTOR_MTP_EV_SEED", '0');
    s.mtp_ev_costs = env.text("VANTOR_MTP_EV_COSTS");
    s.mtp_draft_head_bits = env.text("VANTOR_MTP_DRAFT_HEAD_BITS");

    s.fused_256_budget = env.text("VANTOR_FUSED_256_BUDGET");
    s.decode_attn_quant = env.text("VANTOR_DECODE_ATTN_QUANT");
    s.kv_attn_min_tk = env.text("VANTOR_KV_ATTN_MIN_TK");
    s.decode_attn_quant_nvfp4_from = env.text("VANTOR_DECODE_ATTN_QUANT_NVFP4_FROM");
    s.decode_async_ladder = env.text("VANTOR_DECODE_ASYNC_LADDER");
    s.gdn_block_t = env.text("VANTOR_GDN_BLOCK_T");
    s.vqmm_bn = env.text("VANTOR_VQMM_BN");
    s.vqmm_kparts = env.text("VANTOR_VQMM_KPARTS");
    s.verify_qmm_nax_min_m = env.text("VANTOR_VERIFY_QMM_NAX_MIN_M");
    s.prefill_chunk = env.text("VANTOR_PREFILL_CHUNK");
    s.spec_gate_warmup = env.text("SPEC_GATE_WARMUP");
    s.spec_yield_warmup = env.text("SPEC_YIELD_WARMUP");
    s.minimax_h3_adaln_precompute = env.text("MINIMAX_H3_ADALN_PRECOMPUTE");
    s.ltx_gemma_dir = env.text("LTX_GEMMA_DIR");
    s.wired = env.text("VANTOR_WIRED");
    s.wired_slack_mb = env.text("VANTOR_WIRED_SLACK_MB");
    s.dsv4_prefill_sub = env.text("VANTOR_DSV4_PREFILL_SUB");
    s.raw_dump_file = env.text("VANTOR_RAW_DUMP_FILE");
    s.cache_limit = env.text("VANTOR_CACHE_LIMIT");
    s.dispatch_probe = env.text("VANTOR_DISPATCH_PROBE");
    s.layer_cap = env.text("VANTOR_LAYER_CAP");
    s.decode_fwd_ubench = env.text("VANTOR_DECODE_FWD_UBENCH");
    s.llama_threads = env.text("VANTOR_LLAMA_THREADS");

    s.dflash = !env.startsWith("VANTOR_DFLASH", '0');
    s.dflash_trace = env.is("VANTOR_DFLASH_TRACE", "1");
    s.dflash_sampled_drafts = env.startsWith("VANTOR_DFLASH_SAMPLED_DRAFTS", '1');
    s.dsv4_dspark = !env.startsWith("VANTOR_DSV4_DSPARK", '0');
    s.dsv4_dspark_stoch = !env.startsWith("VANTOR_DSV4_DSPARK_STOCH", '0');
    s.dspark_trace = env.text("VANTOR_DSPARK_TRACE").has_value();
    s.dflash_quant_bits = env.text("VANTOR_DFLASH_QUANT_BITS");
    s.dflash_draft_head_bits = env.text("VANTOR_DFLASH_DRAFT_HEAD_BITS");
    s.dflash_gate_warmup = env.text("DFLASH_GATE_WARMUP");
    return s;
}

const Switches& switches() { return processRecord(); }

namespace {
std::atomic<std::uint64_t> generation{0};
}  // namespace

std::uint64_t switchesGeneration() { return generation.load(); }

ScopedSwitches::ScopedSwitches(Switches replacement) : saved_(std::exchange(processRecord(), std::move(replacement))) {
    ++generation;
}

ScopedSwitches::~ScopedSwitches() {
    processRecord() = std::move(saved_);
    ++generation;
}

}  // namespace base
