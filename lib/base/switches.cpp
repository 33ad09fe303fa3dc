/*
 * Turns the process environment into one typed record of switches, driven by a single table whose
 * rows tie a variable to a record member, an on/off rule and its documentation. A lookup supplies
 * each variable's text, or null when it is unset, and the type of the row's member decides whether
 * that becomes a flag, a flag that can stay undecided, or raw text for the reader to parse. The
 * process record is built from the environment on first use and kept from then on. ScopedSwitches
 * exchanges the contents of that same record for its lifetime, and a counter tells holders of
 * derived values that it changed.
 */
#include "base/switches.h"

#include <atomic>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace base {
namespace {

// A row's field: the member's name for the documentation, and the member.
#define SWITCH_FIELD(name) #name, &Switches::name

using R = SwitchRule;

// The values of the keel GPU runtime's on/off words, read by keel_gpu_word_switch.
constexpr const char* kKeelWordOffUnset =
    "`0`, `false`, `no` or `off` (any case, blanks around): off; empty, `1`, `yes`, `true` or `on`: on; another value: "
    "on, with a message the first time; unset: off";
// Differs from the text above only in its last clause, the unset case; the rows of
// `KEEL_METAL_HC_STABLE` and `KEEL_METAL_NORM_RSQRT_DISABLE` use it. Both strings are
// documentation for rows with the text rule, so nothing here acts on them: editing one changes
// what is documented, not the default that the word reader applies.
constexpr const char* kKeelWordOnUnset =
    "`0`, `false`, `no` or `off` (any case, blanks around): off; empty, `1`, `yes`, `true` or `on`: on; another value: "
    "on, with a message the first time; unset: on";

// Every variable the process reads as a switch. `values` is written out for
// the rows whose reader parses the text (and for MX_ROW_DOTS, whose unset
// state means something of its own); the on/off rows are described by their
// rule.
constexpr SwitchRow kTable[] = {
    // The array runtime.
    {"MX_EAGER", SWITCH_FIELD(mx_eager), R::on_if_is, "1", "",
     "evaluates every operation when it is recorded, for debugging"},
    {"MX_SIMD", SWITCH_FIELD(mx_simd), R::text, "",
     "`scalar`, `avx2` or `avx512` (float32, without the bfloat16 dot products); unset or another word, or a set "
     "the processor lacks: the widest it has",
     "caps the instruction set of the array runtime's kernels"},
    {"MX_AMX", SWITCH_FIELD(mx_amx), R::off_if_is, "0", "",
     "many-row bfloat16 products go to the processor's matrix tiles (AMX) where it has them; off keeps the dot "
     "products"},
    {"MX_ROW_DOTS", SWITCH_FIELD(mx_row_dots), R::on_if_set_but, "0",
     "`0`: the float kernels; any other value: the bfloat16 dot products or their matrix tiles; unset: chosen per "
     "process (the faster for one row here, or the tiles for a model's weights where a server of several requests "
     "prefers them)",
     "where products of a few rows with bfloat16 or 4-bit weights run"},

    // Kernel paths of the decoder and the KV cache.
    {"VANTOR_FUSED_256", SWITCH_FIELD(fused_256), R::off_if_is, "0", "",
     "the fused attention kernel for head dimension 256"},
    {"VANTOR_FUSED_256_CAUSAL", SWITCH_FIELD(fused_256_causal), R::off_if_is, "0", "",
     "the causal prefill path of the fused head-dimension-256 kernel"},
    {"VANTOR_QK_NORM_ROPE_FUSED", SWITCH_FIELD(qk_norm_rope_fused), R::off_if_is, "0", "",
     "the fused query/key norm and rotary embedding of decode steps"},
    {"VANTOR_SWIGLU_FUSED", SWITCH_FIELD(swiglu_fused), R::off_if_is, "0", "",
     "the fused SwiGLU activation of the feed-forward block"},
    {"VANTOR_GDN_BLOCKED", SWITCH_FIELD(gdn_blocked), R::off_if_is, "0", "",
     "the blocked gated-delta-net kernels for chunks of 64 tokens or more"},
    {"VANTOR_PREFILL_DQ_GEMM", SWITCH_FIELD(prefill_dq_gemm), R::off_if_is, "0", "",
     "prefill products over quantized weights dequantize a tile and multiply it as floats"},
    {"VANTOR_SLIDING_BLOCK_TRIM", SWITCH_FIELD(sliding_block_trim), R::off_if_is, "0", "",
     "sliding-window layers read only the window's keys for blocks of several tokens too (one-token steps always "
     "do)"},
    {"VANTOR_F16_NARROW_1D", SWITCH_FIELD(f16_narrow_1d), R::off_if_is, "0", "",
     "one-dimensional float16 weights are loaded as bfloat16"},
    {"VANTOR_LOOP_TRIM", SWITCH_FIELD(loop_trim), R::off_if_is, "0", "",
     "the scheduler loop returns freed memory to the system"},
    {"VANTOR_KV_ATTN_FUSED", SWITCH_FIELD(kv_attn_fused), R::off_if_is, "0", "",
     "decode attention reads a quantized KV cache in place instead of dequantizing it"},
    {"VANTOR_KV_ATTN_KERNEL", SWITCH_FIELD(kv_attn_kernel), R::off_if_is, "0", "",
     "the split-K decode kernel over the quantized cache's packed rows"},
    {"VANTOR_TRACED_DECODE", SWITCH_FIELD(traced_decode), R::off_if_is, "0", "",
     "one-token decode steps replay a graph recorded once per shape of the sequence state; off builds every step "
     "anew"},

    // Verify-pass products, reserved tokens, traces and growth.
    {"VANTOR_VERIFY_QMM", SWITCH_FIELD(verify_qmm), R::off_if_begins, "0", "",
     "verify passes of 2 to 16 rows over 4-, 5- and 6-bit weights take their own product kernels"},
    {"VANTOR_VERIFY_QMM_NAX", SWITCH_FIELD(verify_qmm_nax), R::off_if_begins, "0", "",
     "the wide verify lane, where the device has it (no device here has it)"},
    {"VANTOR_VERIFY_QMM_NAX_MIXED", SWITCH_FIELD(verify_qmm_nax_mixed), R::off_if_begins, "0", "",
     "the wide verify lane also for mixed-bit weights (groups of 64, 5,120 columns or more)"},
    {"VANTOR_SUPPRESS_RESERVED", SWITCH_FIELD(suppress_reserved), R::off_if_begins, "0", "",
     "special tokens that are neither end tokens nor written by the chat template are masked from sampling"},
    {"VANTOR_FORCE_GPU_FAMILY_FALLBACK", SWITCH_FIELD(force_gpu_family_fallback), R::on_if_begins, "1", "",
     "takes the device to lack the wide verify lane"},
    {"VANTOR_PREFILL_TRACE", SWITCH_FIELD(prefill_trace), R::on_if_is, "1", "",
     "logs the prefill trace lines, as `--prefill-trace` and the debug level do"},
    {"VANTOR_KV_GROW", SWITCH_FIELD(kv_grow_linear), R::on_if_is, "linear", "",
     "a full KV cache grows to what is needed (in steps of 256) instead of by a quarter of its size"},
    {"VANTOR_FORCE_BATCHED", SWITCH_FIELD(force_batched), R::on_if_is, "1", "",
     "a lone request decodes through the shared batched step too"},
    {"VANTOR_COMPILE_FORWARD", SWITCH_FIELD(compile_forward), R::on_if_is, "1", "",
     "the loader compiles the whole forward"},

    // Mixture-of-experts paths.
    {"VANTOR_MOE_GATHER_DECODE", SWITCH_FIELD(moe_gather_decode), R::on_if_set, "", "",
     "one-token decode of an expert block takes the unsorted gather product"},
    {"VANTOR_MOE_BATCHED_DECODE", SWITCH_FIELD(moe_batched_decode), R::on_if_set, "", "",
     "one-token decode of an expert block tries the fused kernels, then the batched product (all experts "
     "quantized)"},
    {"VANTOR_MOE_GATEUP_FUSED", SWITCH_FIELD(moe_gateup_fused), R::off_if_is, "0", "",
     "the fused gate and up products of the experts"},
    {"VANTOR_MOE_DOWN_REDUCE_FUSED", SWITCH_FIELD(moe_down_reduce_fused), R::off_if_is, "0", "",
     "the fused down product and weighted sum of the experts"},
    {"VANTOR_MOE_GATHER_QMV_OFF", SWITCH_FIELD(moe_gather_qmv_off), R::on_if_set, "", "",
     "turns every gather kernel of the expert blocks off"},
    {"VANTOR_MOE_ROUTER_FUSED", SWITCH_FIELD(moe_router_fused), R::off_if_is, "0", "",
     "the fused top-k kernel of the expert router"},
    {"VANTOR_DECODE_PROFILE", SWITCH_FIELD(decode_profile), R::on_if_set, "", "",
     "times the phases of the one-token passes of expert models and logs them"},
    {"VANTOR_ADD_RMSNORM_FUSED", SWITCH_FIELD(add_rmsnorm_fused), R::on_if_is, "1", "",
     "one kernel adds the residual and takes the norm before an expert block"},

    // Block-diffusion text decoding.
    {"VANTOR_DIFFUSION_TRACE", SWITCH_FIELD(diffusion_trace), R::on_if_set, "", "",
     "logs every denoising step of block-diffusion decoding"},

    // Attention and head paths of the expert families.
    {"VANTOR_FUSED_QKV", SWITCH_FIELD(fused_qkv), R::on_if_is, "1", "",
     "fuses Laguna's query, key and value projections"},
    {"VANTOR_ATTN_GATE_FUSED", SWITCH_FIELD(attn_gate_fused), R::on_if_is, "1", "",
     "runs Laguna's attention output gate as one kernel"},
    {"VANTOR_LMHEAD_PRUNE", SWITCH_FIELD(lmhead_prune), R::on_if_set_but, "0", "",
     "greedy decoding computes exactly only the logits that can win (see LM-head pruning)"},
    {"VANTOR_LMHEAD_PRUNE_TRACE", SWITCH_FIELD(lmhead_prune_trace), R::on_if_is, "1", "",
     "logs the candidate count of each pruned head pass"},

    // Multi-token-prediction decoding.
    {"VANTOR_MTP_ADAPTIVE", SWITCH_FIELD(mtp_adaptive), R::off_if_begins, "0", "",
     "the draft depth is planned by expected value from the acceptance seen; off: a fixed depth (3 unless "
     "`--mtp-depth`)"},
    {"VANTOR_MTP_BATCH_CORR", SWITCH_FIELD(mtp_batch_corr), R::off_if_begins, "0", "",
     "a sampled request checks every drafted position in one acceptance graph"},
    {"VANTOR_MTP_EARLY_DISPATCH", SWITCH_FIELD(mtp_early_dispatch), R::off_if_begins, "0", "",
     "draft chains start evaluating as soon as they are built"},
    {"VANTOR_MTP_LIVECOST", SWITCH_FIELD(mtp_livecost), R::off_if_begins, "0", "",
     "measured probe and round times steer the depth planner (not for seeded requests)"},
    {"VANTOR_MTP_TRACE", SWITCH_FIELD(mtp_trace), R::on_if_is, "1", "",
     "logs the phase times of every MTP round"},
    {"VANTOR_MTP_DRAFT_GREEDY", SWITCH_FIELD(mtp_draft_greedy), R::off_if_begins, "0", "",
     "the head drafts by arg-max; off: sampled requests draft by sampling"},
    {"VANTOR_MTP_PREDRAFT", SWITCH_FIELD(mtp_predraft), R::off_if_begins, "0", "",
     "the next round's chain is drafted ahead"},
    {"VANTOR_MTP_EXT_DRY", SWITCH_FIELD(mtp_ext_dry), R::off_if_begins, "0", "",
     "extension probes that keep failing are rested"},
    {"VANTOR_MTP_EV_SEED", SWITCH_FIELD(mtp_ev_seed), R::off_if_begins, "0", "",
     "learned acceptance rates carry over to the next request (with the adaptive planner)"},
    {"VANTOR_MTP_EV_COSTS", SWITCH_FIELD(mtp_ev_costs), R::text, "",
     "four numbers separated by commas: the draft, verify and wide-verify costs (above 0) and a fourth of 0 or "
     "more, which is checked and not used; otherwise: the preset of the head's layout",
     "the cost model of the MTP depth planner"},
    {"VANTOR_MTP_DRAFT_HEAD_BITS", SWITCH_FIELD(mtp_draft_head_bits), R::text, "",
     "`2`, `3`, `4`, `6` or `8`; another value: no requantized head; unset: `3`",
     "bits of the requantized LM head MTP drafts use, when the trunk's head is quantized with more"},

    // Switches with a value, parsed by the module that reads them.
    {"VANTOR_FUSED_256_BUDGET", SWITCH_FIELD(fused_256_budget), R::text, "",
     "a whole number (0 or less: the keys in one chunk); unset or not a number: 250000000",
     "work budget of one fused head-dimension-256 dispatch, which sets its key chunk"},
    {"VANTOR_DECODE_ATTN_QUANT", SWITCH_FIELD(decode_attn_quant), R::text, "",
     "`1`: on; any other value: off; unset: as `--decode-attn-quant` or `--no-decode-attn-quant` say (on)",
     "dense attention projections get lossy 8-bit side copies that only decode steps use (not DeepSeek-V4's "
     "compressor projections: their copies need a GPU stream, which this build has not)"},
    {"VANTOR_KV_ATTN_MIN_TK", SWITCH_FIELD(kv_attn_min_tk), R::text, "",
     "a whole number; unset or not one: 1024",
     "fewest cached keys for which decode reads a quantized cache in place"},
    {"VANTOR_DECODE_ATTN_QUANT_NVFP4_FROM", SWITCH_FIELD(decode_attn_quant_nvfp4_from), R::text, "",
     "a layer number; `off` or a negative number: no layer; unset or not a number: four fifths of the layers",
     "first layer whose attention side copies are nvfp4 rather than 8-bit"},
    {"VANTOR_DECODE_ASYNC_LADDER", SWITCH_FIELD(decode_async_ladder), R::text, "",
     "`auto` (8) or a whole number n; `0`, `off`, empty or not a number: off",
     "evaluates every n-th layer of a decode step early"},
    {"VANTOR_GDN_BLOCK_T", SWITCH_FIELD(gdn_block_t), R::text, "",
     "`16` or `48`; anything else: 32",
     "tokens per block of the blocked gated-delta-net kernel for 16-bit inputs (others take 16)"},
    {"VANTOR_VQMM_BN", SWITCH_FIELD(vqmm_bn), R::text, "",
     "`2`, `4` or `8` (taken where it divides the columns and times the rows is at most 40); anything else: by shape",
     "output columns per block of the verify products"},
    {"VANTOR_VQMM_KPARTS", SWITCH_FIELD(vqmm_kparts), R::text, "",
     "1 to 8; anything else: 4 below 4,096 columns, else 2",
     "parts the verify products split the inner dimension into"},
    {"VANTOR_VERIFY_QMM_NAX_MIN_M", SWITCH_FIELD(verify_qmm_nax_min_m), R::text, "",
     "a whole number, held to 2..16; unset or not a number: 8",
     "fewest rows that take the wide verify lane"},
    {"VANTOR_PREFILL_CHUNK", SWITCH_FIELD(prefill_chunk), R::text, "",
     "a whole number from 1 to 2^32-1; otherwise: `--prefill-chunk` (8192), narrowed by the model's shape",
     "tokens per prefill chunk, whatever the model's shape"},
    {"VANTOR_WIRED", SWITCH_FIELD(wired), R::text, "",
     "`off` or `0`, `fit`; anything else or unset: `max`",
     "the wired-memory policy of a GPU device (none here: nothing is wired)"},
    {"VANTOR_WIRED_SLACK_MB", SWITCH_FIELD(wired_slack_mb), R::text, "",
     "a whole number of MiB; unset or not one: 64",
     "headroom over the active memory under `VANTOR_WIRED=fit`"},
    {"VANTOR_DSV4_PREFILL_SUB", SWITCH_FIELD(dsv4_prefill_sub), R::text, "",
     "a positive whole number; otherwise 512",
     "prefill sub-chunk the attention pre-flight of DeepSeek-V4 models assumes"},
    {"VANTOR_RAW_DUMP_FILE", SWITCH_FIELD(raw_dump_file), R::text, "",
     "a path",
     "at the debug level, the raw model text of replies to requests with tools is appended to this file"},
    {"VANTOR_CACHE_LIMIT", SWITCH_FIELD(cache_limit), R::text, "",
     "bytes (blanks around them allowed); `0`: no limit; unset or not a number: a sixteenth of the memory, between "
     "2 and 8 GiB; a limit above the runtime's present one is not taken",
     "the buffer-pool cache limit of the array runtime"},
    {"VANTOR_DISPATCH_PROBE", SWITCH_FIELD(dispatch_probe), R::text, "",
     "a whole number n; otherwise 0",
     "adds n no-op multiplies to every expert block, to measure the cost of a dispatch"},
    {"VANTOR_LAYER_CAP", SWITCH_FIELD(layer_cap), R::text, "",
     "a number of layers from 1 to one below the model's; otherwise all",
     "runs only the first n layers of an expert model, for profiling"},
    {"VANTOR_DECODE_FWD_UBENCH", SWITCH_FIELD(decode_fwd_ubench), R::text, "",
     "a positive whole number n; otherwise off",
     "at load, times n decode forwards (and the attention rungs of expert models) and logs them"},
    {"VANTOR_LLAMA_THREADS", SWITCH_FIELD(llama_threads), R::text, "",
     "a positive count; otherwise the physical cores the machine leaves free, counted again as its load changes",
     "threads llama.cpp runs GGUF files on"},
    {"SPEC_GATE_WARMUP", SWITCH_FIELD(spec_gate_warmup), R::text, "",
     "a whole number from 1 to 64 (a leading `+` and `_` between digits allowed); otherwise 5",
     "verify rounds before the runtime gate of prompt lookup or of an assistant drafter may turn it off"},
    {"SPEC_YIELD_WARMUP", SWITCH_FIELD(spec_yield_warmup), R::text, "",
     "a whole number from 1 to 256 (written as for `SPEC_GATE_WARMUP`); otherwise 8",
     "decode steps before prompt lookup's yield gate may park it on novel text"},

    // Model-specific variables of the media packs.
    {"MINIMAX_H3_ADALN_PRECOMPUTE", SWITCH_FIELD(minimax_h3_adaln_precompute), R::text, "",
     "`0`: off; anything else or unset: on",
     "the memory estimate of a MiniMax-H3 pack counts its transformer at 65 % (precomputed modulation tables)"},
    {"MINIMAX_H3_VISION_MROPE", SWITCH_FIELD(minimax_h3_vision_mrope), R::text, "",
     "`0`: off; anything else or unset: on",
     "MiniMax-H3's text encoder gives a picture's tokens three-axis (time, row, column) rotary positions"},
    {"MINIMAX_H3_VISION_DEEPSTACK", SWITCH_FIELD(minimax_h3_vision_deepstack), R::text, "",
     "`0`: off; anything else or unset: on",
     "MiniMax-H3's text encoder adds the vision tower's deep-stack features to a picture's rows after its first three layers"},
    {"MINIMAX_H3_VISION_BLOCKS", SWITCH_FIELD(minimax_h3_vision_blocks), R::text, "",
     "set to anything but `0` (the empty value included): on; unset or `0`: off",
     "MiniMax-H3's keyframes also reach the text encoder as numbered pictures before the references"},
    {"MINIMAX_H3_STEP_CACHE", SWITCH_FIELD(minimax_h3_step_cache), R::text, "",
     "a number; unset, empty or not a number: 0.05 (0 with turbo or `\"fast\": false`)",
     "the accumulated estimated change below which a MiniMax-H3 step reuses the last velocity (0: never)"},
    {"MINIMAX_H3_ATTN_BCAST", SWITCH_FIELD(minimax_h3_attn_bcast), R::text, "",
     "a base-10 whole number; unset, empty or not one: 2 (0 with turbo or `\"fast\": false`)",
     "MiniMax-H3 recomputes attention every k-th step of the middle of the schedule (k below 2: every step)"},
    {"MINIMAX_H3_ABLATE", SWITCH_FIELD(minimax_h3_ablate), R::text, "",
     "`ladder`, `none`, `sdpa`, `sdpa_dep`, `attn`, `mlp` or `adaln`; anything else warned of and off",
     "MiniMax-H3 runs a profiling arm on its steps and logs `[h3-prof]` lines instead of the step lines"},
    {"MINIMAX_H3_SPARSE_ATTN", SWITCH_FIELD(minimax_h3_sparse_attn), R::text, "",
     "`mix`, `spatial` or `temporal`; anything else: dense",
     "the sparse attention policy of MiniMax-H3's transformer blocks"},
    {"LTX_GEMMA_DIR", SWITCH_FIELD(ltx_gemma_dir), R::text, "",
     "an absolute path (a relative one is ignored with a warning); otherwise a 2.5 pack's own "
     "`gemma4-12b-ltx-v1`, else `~/.vantor/models/mlx-community/gemma-3-12b-it-4bit` or "
     "`~/.vantor/models/gemma-3-12b-it-4bit`",
     "the folder an LTX pack's Gemma text encoder and its tokenizer are read from, counted in the pack's memory "
     "estimate"},
    {"VANTOR_LTX_STAGED", SWITCH_FIELD(ltx_staged), R::on_if_begins, "1", "",
     "an LTX pack's text encoder and transformer never share memory: the transformer is released while a prompt "
     "is encoded and the connector while it denoises"},
    {"VANTOR_LTX_STREAM", SWITCH_FIELD(ltx_stream), R::on_if_begins, "1", "",
     "an LTX pack's transformer weights stream per block from its file while it denoises"},
    {"LTX_AUDIO_DIR", SWITCH_FIELD(ltx_audio_dir), R::text, "",
     "a folder; empty or unset: the pack's own",
     "the folder an LTX pack's audio_vae.safetensors and vocoder.safetensors are read from"},
    {"LTX_AUDIO_TRACE", SWITCH_FIELD(ltx_audio_trace), R::on_if_set, "", "",
     "an LTX pack's audio decoder writes the shape of each stage's result to standard error"},
    {"VANTOR_LTX_EMBED_CACHE", SWITCH_FIELD(ltx_embed_cache), R::text, "",
     "a folder (neither created nor checked); unset: no cache",
     "staged LTX requests keep their prompt embeddings there and skip the text encoder for a prompt seen before"},
    {"VANTOR_LTX_TILED_DECODE", SWITCH_FIELD(ltx_tiled_decode), R::on_if_begins, "1", "",
     "an LTX request's frames are decoded by the VAE in overlapping tiles"},
    {"VANTOR_LTX_DEBUG_GENAUDIO", SWITCH_FIELD(ltx_debug_genaudio), R::on_if_begins, "1", "",
     "an LTX request that carried a soundtrack answers with the generated one instead of its own"},
    {"VANTOR_LOWMEM", SWITCH_FIELD(lowmem), R::text, "",
     "`1`: on; `0`: off; anything else or unset: on when the machine has at most 17 GiB",
     "the text encoders of FLUX.2-klein and ACE-Step packs load for each request instead of with the model"},
    {"VANTOR_NSFW_THRESHOLD", SWITCH_FIELD(nsfw_threshold), R::text, "",
     "a number (no range check); otherwise 0.5",
     "generated images whose content-filter probability is above it are blocked"},
    {"VANTOR_TTS_SPK_CACHE", SWITCH_FIELD(tts_speaker_cache), R::off_if_is, "0", "",
     "Qwen3-TTS voices cache the speaker embedding of a reference recording"},
    {"VANTOR_TTS_GPU_PREDICT", SWITCH_FIELD(tts_gpu_predict), R::off_if_is, "0", "",
     "Qwen3-TTS builds each frame's code predictor as one graph with one read-back (off: one read-back a code)"},
    {"VANTOR_TTS_CP_CACHE", SWITCH_FIELD(tts_cp_cache), R::off_if_is, "0", "",
     "the Qwen3-TTS code predictor steps with a key/value cache (off: the compiled or the plain chain)"},
    {"VANTOR_TTS_COMPILE", SWITCH_FIELD(tts_compile), R::off_if_is, "0", "",
     "with the predictor cache off, the Qwen3-TTS code predictor runs as one compiled chain a frame"},
    {"VANTOR_TTS_ASYNC_STRIDE", SWITCH_FIELD(tts_async_stride), R::text, "",
     "an unsigned whole number; `0`: off; unset or other text: 1",
     "every how many predicted codes the Qwen3-TTS predictor starts evaluating them early"},
    {"TTS_TRACE", SWITCH_FIELD(tts_trace), R::on_if_set, "", "",
     "Qwen3-TTS writes code 0 of the first 60 frames of each utterance to standard error"},
    {"VANTOR_TTS_ADD_RMSNORM", SWITCH_FIELD(tts_add_rmsnorm), R::off_if_is, "0", "",
     "the Qwen3-TTS layers add the residual and normalise it in one fused kernel"},
    {"HY3D_PAINT_DIR", SWITCH_FIELD(hy3d_paint_dir), R::text, "",
     "an absolute folder holding config.json; any other value turns texture painting off; unset: `<pack>/paint`, "
     "then the sibling folder `hunyuan3d-2-1-paint-8bit`",
     "the texture-painting weights of image-to-3D packs"},
    {"VANTOR_MF_DQ_GEMM", SWITCH_FIELD(mf_dq_gemm), R::text, "",
     "`1`: from 2,048 rows; another whole number n: from n rows (`00`: every input); `0`, empty, other text or "
     "unset: off",
     "a quantized Riro-Zadu or MiniMax-H3 linear layer multiplies an input of that many rows or more with its "
     "weight dequantized for the call"},
    {"PICTREL_DISABLE_FUSED_KERNELS", SWITCH_FIELD(pictrel_disable_fused_kernels), R::on_if_is, "1", "",
     "Pictrel's FLUX.2 transformer rotates queries and keys with plain array operations instead of its fused "
     "rotary kernel"},
    {"VLM_DEBUG", SWITCH_FIELD(vlm_debug), R::on_if_set, "", "",
     "Pictrel's vision-language models write their shape, statistics and loading lines to standard output"},

    // Block drafters and the DeepSeek-V4 draft stages.
    {"VANTOR_DFLASH", SWITCH_FIELD(dflash), R::off_if_begins, "0", "",
     "block drafters are loaded"},
    {"VANTOR_DFLASH_TRACE", SWITCH_FIELD(dflash_trace), R::on_if_is, "1", "",
     "logs every block-drafter round"},
    {"VANTOR_DFLASH_SAMPLED_DRAFTS", SWITCH_FIELD(dflash_sampled_drafts), R::on_if_begins, "1", "",
     "a block drafter drafts by sampling for requests above temperature 0.01"},
    {"VANTOR_DSV4_DSPARK", SWITCH_FIELD(dsv4_dspark), R::text, "",
     "at load, a value beginning with `1`: on; with `f` (`force`): on without the working-set check; any other "
     "value or unset: off (`--dspark` sets `1`); the generator drafts with the stages a model has unless the value "
     "begins with `0`",
     "a DeepSeek-V4 model's draft stages are materialized at load and draft"},
    {"VANTOR_DSV4_DSPARK_CONF", SWITCH_FIELD(dsv4_dspark_conf), R::text, "",
     "a probability p: below 1 and above 0 the threshold is ln(p / (1 - p)); 1 or more: never draft; 0 or less, "
     "not a number or unset: no threshold",
     "the confidence a DeepSeek-V4 draft block needs to go on"},
    {"VANTOR_DSV4_DSPARK_STOCH", SWITCH_FIELD(dsv4_dspark_stoch), R::off_if_begins, "0", "",
     "the DeepSeek-V4 draft stages draft for sampled requests too"},
    {"VANTOR_DSV4_MOE_ROUTE_GPU", SWITCH_FIELD(dsv4_moe_route_gpu), R::off_if_begins, "0", "",
     "DeepSeek-V4 experts are chosen by array operations; off: on the host in double precision (the same "
     "choice)"},
    {"VANTOR_DSV4_COMP_DEFER", SWITCH_FIELD(dsv4_comp_defer), R::off_if_begins, "0", "",
     "a DeepSeek-V4 step that closes no compressor window pushes its compressor rows after the step's output "
     "head; off: within the step"},
    {"VANTOR_DSV4_TRACE", SWITCH_FIELD(dsv4_trace), R::on_if_begins, "1", "",
     "logs the timing of every DeepSeek-V4 step and prefill sub-chunk at the info level"},
    {"VANTOR_DSV4_LAYER_CAP", SWITCH_FIELD(dsv4_layer_cap), R::text, "",
     "a whole number; otherwise all layers",
     "a DeepSeek-V4 one-token step runs only this many layers (for measurements)"},
    {"VANTOR_DSV4_SKIP_MOE", SWITCH_FIELD(dsv4_skip_moe), R::on_if_set, "", "",
     "a DeepSeek-V4 one-token step skips the feed-forward half of every layer (for measurements)"},
    {"VANTOR_DSPARK_TRACE", SWITCH_FIELD(dspark_trace), R::on_if_set, "", "",
     "logs every round of the DeepSeek-V4 draft stages at the info level"},
    {"VANTOR_DSPARK_PROFILE", SWITCH_FIELD(dspark_profile), R::on_if_set, "", "",
     "times every round of a DeepSeek-V4 model's draft stages (DSpark on) and logs the averages every 16 rounds"},
    {"VANTOR_DFLASH_QUANT_BITS", SWITCH_FIELD(dflash_quant_bits), R::text, "",
     "`2`, `3`, `4`, `5`, `6` or `8`; another value: unquantized; unset: 8",
     "bits a block drafter's weights are quantized to at load"},
    {"VANTOR_DFLASH_DRAFT_HEAD_BITS", SWITCH_FIELD(dflash_draft_head_bits), R::text, "",
     "`2`, `3`, `4`, `6` or `8`; otherwise the trunk's head",
     "bits of the requantized LM head a block drafter drafts with, when the trunk's head is quantized with more"},
    {"DFLASH_GATE_WARMUP", SWITCH_FIELD(dflash_gate_warmup), R::text, "",
     "a whole number from 1 to 64 (written as for `SPEC_GATE_WARMUP`); otherwise 3",
     "rounds before a block drafter's runtime gate may turn it off"},

    // The keel engine.
    {"KEEL_THREADS", SWITCH_FIELD(keel_threads), R::text, "",
     "a whole number (leading digits, the rest ignored): above 0 it is taken, held to 32; otherwise the online "
     "processors, at most 12",
     "threads of the keel engine's CPU worker pool when the engine's CPU-threads option is not given"},
    {"KEEL_METAL_PREFILL_CHUNK", SWITCH_FIELD(keel_metal_prefill_chunk), R::text, "",
     "a positive whole number of tokens; another value: the context; unset or empty: the context up to 4,096, "
     "beyond it 8,192 for DeepSeek V4 Pro and 4,096 otherwise",
     "prefill chunk of the keel engine's DeepSeek-V4 graph, as its memory estimate counts it"},
    {"KEEL_METAL_GRAPH_RAW_CAP", SWITCH_FIELD(keel_metal_graph_raw_cap), R::text, "",
     "a positive whole number of rows (held to the context and 8,192, at least the window); otherwise the prefill "
     "chunk plus the window, rounded up to 256",
     "rows of each raw window cache of the keel engine's DeepSeek-V4 graph"},
    {"KEEL_METAL_Q4_PRO_MAP_GROUPS", SWITCH_FIELD(keel_metal_q4_pro_map_groups), R::text, "",
     "a whole number from 1 to 384 that divides 384; otherwise 1",
     "pieces a Q4_K expert tensor of 384 experts and 2 GiB or more is mapped in under expert streaming"},
    {"KEEL_GLM_MEMORY_GUARD", SWITCH_FIELD(keel_glm_memory_guard), R::text, "",
     "`0`, or `false`, `off` or `no` in any case: off; otherwise on",
     "the keel engine's check that a GLM model and its graph fit the machine's memory"},
    {"KEEL_GLM_MEMORY_GUARD_FRACTION", SWITCH_FIELD(keel_glm_memory_guard_fraction), R::text, "",
     "a number, held to 0.5 to 1; otherwise 0.99", "share of the machine's memory the GLM memory guard allows"},
    {"KEEL_GLM_MEMORY_GUARD_RESERVE_GB", SWITCH_FIELD(keel_glm_memory_guard_reserve_gb), R::text, "",
     "a number of GiB, held to 0 to 1024; otherwise 24 for a model of 80 % or more of a 480 to 640 GiB machine, "
     "else 32",
     "memory the GLM memory guard keeps free"},
    {"KEEL_GLM_MEMORY_GUARD_REPORT", SWITCH_FIELD(keel_glm_memory_guard_report), R::text, "",
     "any non-empty value: on; unset or empty: off", "the GLM memory guard prints its figures when it passes too"},
    {"KEEL_METAL_GLM_DISABLE_STREAMING_EXPERT_CACHE", SWITCH_FIELD(keel_glm_disable_streaming_expert_cache),
     R::on_if_set, "", "", "GLM layers under expert streaming map their experts instead of using the expert cache"},
    {"KEEL_METAL_MOE_WRITE_CLAMPED_ACT", SWITCH_FIELD(keel_moe_write_clamped_act), R::on_if_set, "", "",
     "the expert kernels write their clamped activations back (GLM layers then map their experts under streaming, "
     "and the fused gate/up SwiGLU kernels are not used)"},
    {"KEEL_METAL_DISABLE_ROUTED_PAIR_SWIGLU_FUSION", SWITCH_FIELD(keel_disable_routed_pair_swiglu_fusion),
     R::on_if_set, "", "",
     "turns off the fused routed gate and up SwiGLU (GLM layers then map their experts under streaming)"},
    {"KEEL_METAL_Q4_TABLE_MODEL_RESIDENCY_SET", SWITCH_FIELD(keel_q4_table_model_residency_set), R::on_if_set, "", "",
     "the Q4 expert table and address paths of the one-token routed MoE hold the model's resident views for their work"},
    {"KEEL_METAL_USE_QUEUE_RESIDENCY_SET", SWITCH_FIELD(keel_use_queue_residency_set), R::on_if_set, "", "",
     "counts as a residency choice for the Q4 expert table and address paths of the one-token routed MoE"},
    {"KEEL_METAL_Q4_SELECTED_SHARED_EVENT", SWITCH_FIELD(keel_q4_selected_shared_event), R::on_if_set, "", "",
     "the Q4 selected-expert views read the router's ids through the shared event and keep the command batch open"},
    {"KEEL_METAL_DISABLE_Q4_SELECTED_EXPERT_VIEWS", SWITCH_FIELD(keel_no_q4_selected_expert_views), R::on_if_set, "", "",
     "the one-token routed MoE never binds views of the selected Q4_K experts only"},
    {"KEEL_METAL_Q4_SELECTED_TRANSIENT_VIEWS", SWITCH_FIELD(keel_q4_selected_transient_views), R::on_if_set, "", "",
     "the Q4 selected-expert views are exact views not kept in the exact-view cache"},
    {"KEEL_METAL_Q4_SELECTED_USE_BASE_VIEWS", SWITCH_FIELD(keel_q4_selected_base_views), R::on_if_set, "", "",
     "the Q4 selected-expert views bind the ordinary model views (unless `KEEL_METAL_Q4_SELECTED_EXACT_VIEWS`)"},
    {"KEEL_METAL_Q4_SELECTED_EXACT_VIEWS", SWITCH_FIELD(keel_q4_selected_exact_views), R::on_if_set, "", "",
     "keeps exact views for the Q4 selected experts over `KEEL_METAL_Q4_SELECTED_USE_BASE_VIEWS`"},
    {"KEEL_METAL_ENABLE_Q4_GROUPED_EXPERTS", SWITCH_FIELD(keel_q4_grouped_experts), R::on_if_set, "", "",
     "the big-expert one-token routed MoE binds windows of `KEEL_METAL_Q4_EXPERT_GROUP_SIZE` experts"},
    {"KEEL_METAL_DISABLE_Q4_GROUPED_EXPERTS", SWITCH_FIELD(keel_no_q4_grouped_experts), R::on_if_set, "", "",
     "forbids `KEEL_METAL_ENABLE_Q4_GROUPED_EXPERTS`"},
    {"KEEL_METAL_Q4_GROUPED_CACHE_VIEWS", SWITCH_FIELD(keel_q4_grouped_cache_views), R::on_if_set, "", "",
     "the grouped windows are kept in the exact-view cache"},
    {"KEEL_METAL_DISABLE_Q4_GROUPED_BOUNDARY", SWITCH_FIELD(keel_no_q4_grouped_boundary), R::on_if_set, "", "",
     "the grouped path does not end and reopen the command batch around its work"},
    {"KEEL_METAL_ENABLE_Q4_GROUP6_EXPERT_TABLE", SWITCH_FIELD(keel_q4_group6), R::on_if_set, "", "",
     "the big 384-expert one-token routed MoE binds 6 windows of 64 experts"},
    {"KEEL_METAL_DISABLE_Q4_GROUP6_EXPERT_TABLE", SWITCH_FIELD(keel_no_q4_group6), R::on_if_set, "", "",
     "forbids `KEEL_METAL_ENABLE_Q4_GROUP6_EXPERT_TABLE`"},
    {"KEEL_METAL_ENABLE_Q4_GROUP8_EXPERT_TABLE", SWITCH_FIELD(keel_q4_group8), R::on_if_set, "", "",
     "the big 384-expert one-token routed MoE binds 8 windows of 48 experts"},
    {"KEEL_METAL_DISABLE_Q4_GROUP8_EXPERT_TABLE", SWITCH_FIELD(keel_no_q4_group8), R::on_if_set, "", "",
     "forbids `KEEL_METAL_ENABLE_Q4_GROUP8_EXPERT_TABLE`"},
    {"KEEL_METAL_ENABLE_Q4_GROUP24_EXPERT_TABLE", SWITCH_FIELD(keel_q4_group24), R::on_if_set, "", "",
     "the big 384-expert one-token routed MoE binds 24 windows of 16 experts (gate and up apart)"},
    {"KEEL_METAL_DISABLE_Q4_GROUP24_EXPERT_TABLE", SWITCH_FIELD(keel_no_q4_group24), R::on_if_set, "", "",
     "forbids `KEEL_METAL_ENABLE_Q4_GROUP24_EXPERT_TABLE`"},
    {"KEEL_METAL_Q4_GROUP24_EXACT_VIEWS", SWITCH_FIELD(keel_q4_group24_exact_views), R::on_if_set, "", "",
     "the 24 windows are exact views (unless `KEEL_METAL_Q4_GROUP24_BASE_VIEWS`)"},
    {"KEEL_METAL_Q4_GROUP24_BASE_VIEWS", SWITCH_FIELD(keel_q4_group24_base_views), R::on_if_set, "", "",
     "keeps ordinary model views for the 24 windows"},
    {"KEEL_METAL_ENABLE_Q4_EXACT_TENSOR_ID", SWITCH_FIELD(keel_q4_exact_tensor_id), R::on_if_set, "", "",
     "the big 384-expert one-token routed MoE binds one exact view per expert tensor"},
    {"KEEL_METAL_DISABLE_Q4_EXACT_TENSOR_ID", SWITCH_FIELD(keel_no_q4_exact_tensor_id), R::on_if_set, "", "",
     "forbids `KEEL_METAL_ENABLE_Q4_EXACT_TENSOR_ID`"},
    {"KEEL_METAL_DISABLE_Q4_EXACT_BOUNDARY", SWITCH_FIELD(keel_no_q4_exact_boundary), R::on_if_set, "", "",
     "the exact-view path does not end and reopen the command batch around its work"},
    {"KEEL_METAL_DISABLE_Q4_TABLE_BOUNDARY", SWITCH_FIELD(keel_no_q4_table_boundary), R::on_if_set, "", "",
     "the argument-table path does not end and reopen the command batch around its work"},
    {"KEEL_METAL_ENABLE_Q4_GATHER_SLOTS", SWITCH_FIELD(keel_q4_gather_slots), R::on_if_set, "", "",
     "the big 384-expert one-token routed MoE copies its six experts into slot buffers first"},
    {"KEEL_METAL_DISABLE_Q4_GATHER_SLOTS", SWITCH_FIELD(keel_no_q4_gather_slots), R::on_if_set, "", "",
     "forbids `KEEL_METAL_ENABLE_Q4_GATHER_SLOTS`"},
    {"KEEL_GLM_TP_DEBUG", SWITCH_FIELD(keel_glm_tp_debug), R::on_if_set, "", "",
     "the one-token routed MoE names the check of each silent refusal"},
    {"KEEL_METAL_SELECTED_PROFILE", SWITCH_FIELD(keel_selected_profile), R::on_if_set, "", "",
     "the host-selected paths of the one-token routed MoE print one line per call: path, binding mode, id source, experts, times and cache counts"},
    {"KEEL_METAL_Q4_SELECTED_PROFILE", SWITCH_FIELD(keel_q4_selected_profile), R::on_if_set, "", "",
     "as `KEEL_METAL_SELECTED_PROFILE`"},
    {"KEEL_METAL_SELECTED_PROFILE_LAYER", SWITCH_FIELD(keel_selected_profile_layer), R::text, "", "a decimal layer number",
     "the layer whose selected-views lines print: unset or empty every layer, a decimal number that layer, other text none"},
    {"KEEL_METAL_Q4_SELECTED_PROFILE_LAYER", SWITCH_FIELD(keel_q4_selected_profile_layer), R::text, "", "a decimal layer number",
     "as `KEEL_METAL_SELECTED_PROFILE_LAYER`, when that is unset"},
    {"KEEL_METAL_MOE_ONE_STAGE_PROFILE", SWITCH_FIELD(keel_moe_one_stage_profile), R::text, "", "any text",
     "the blob paths of the one-token routed MoE end and begin the command batch after each stage and print its time (this also turns off the streaming split)"},
    {"KEEL_METAL_MOE_ONE_STAGE_PROFILE_LAYER", SWITCH_FIELD(keel_moe_one_stage_profile_layer), R::text, "", "any text",
     "the layers `KEEL_METAL_MOE_ONE_STAGE_PROFILE` profiles: a list such as 3,10-12, or all"},
    {"KEEL_METAL_MOE_STAGE_PROFILE_FILTER", SWITCH_FIELD(keel_moe_stage_profile_filter), R::text, "", "any text",
     "prints only the routed MoE stage lines whose stage name holds this text"},
    {"KEEL_METAL_STREAMING_EXPERT_SPLIT_PROFILE", SWITCH_FIELD(keel_stream_split_profile), R::on_if_set, "", "",
     "each streaming split of the one-token routed MoE prints its resident and missing slots and its times"},
    {"KEEL_METAL_DISABLE_ROUTER_SELECT_FUSION", SWITCH_FIELD(keel_no_router_select_fusion), R::on_if_set, "", "",
     "the GPU router picks its experts by the generic top-k (its probability and weight kernels stay fused) and "
     "batches take the generic weight chain"},
    {"KEEL_METAL_ENABLE_ROUTER_SIMD_FINALIZE", SWITCH_FIELD(keel_router_simd_finalize), R::on_if_set, "", "",
     "the GPU router's one-token selection keeps its sort in registers on any device"},
    {"KEEL_METAL_ENABLE_ROUTER_SIMD_WEIGHTS_FUSION", SWITCH_FIELD(keel_router_simd_weights), R::on_if_set, "", "",
     "the GPU router's one-token selection also writes the weights, on any device (two dispatches)"},
    {"KEEL_METAL_DISABLE_M3_ROUTER_SIMD_FINALIZE", SWITCH_FIELD(keel_no_m3_router_simd_finalize), R::on_if_set, "", "",
     "forbids the register sort of `KEEL_METAL_ENABLE_ROUTER_SIMD_FINALIZE`"},
    {"KEEL_METAL_DISABLE_M3_ROUTER_SIMD_WEIGHTS_FUSION", SWITCH_FIELD(keel_no_m3_router_simd_weights), R::on_if_set, "",
     "", "forbids the fused weights of `KEEL_METAL_ENABLE_ROUTER_SIMD_WEIGHTS_FUSION`"},
    {"KEEL_METAL_ENABLE_ROUTER_WEIGHTS_BATCH_FUSION", SWITCH_FIELD(keel_router_weights_batch), R::on_if_set, "", "",
     "the GPU router's batch weights take one kernel on any device"},
    {"KEEL_METAL_DISABLE_M3_ROUTER_WEIGHTS_BATCH_FUSION", SWITCH_FIELD(keel_no_m3_router_weights_batch), R::on_if_set,
     "", "", "forbids the batch weight kernel of `KEEL_METAL_ENABLE_ROUTER_WEIGHTS_BATCH_FUSION`"},
    {"KEEL_METAL_DISABLE_IQ2_SELECTED_EXPERT_VIEWS", SWITCH_FIELD(keel_disable_iq2_selected_expert_views),
     R::on_if_set, "", "", "GLM layers with IQ2_XXS gate and up and Q2_K down experts map them under streaming"},
    {"KEEL_METAL_DISABLE_IQ2_STREAM_ADDR_TABLE", SWITCH_FIELD(keel_disable_iq2_stream_addr_table), R::on_if_set,
     "", "", "GLM layers with IQ2_XXS experts throughout map them under streaming"},
    {"KEEL_DECODE_PROFILE_DETAIL", SWITCH_FIELD(keel_decode_profile_detail), R::on_if_set, "", "",
     "each feed-forward half of the keel engine's CPU path prints the milliseconds of its phases"},
    {"KEEL_NO_BATCHED_ATTN", SWITCH_FIELD(keel_no_batched_attn), R::on_if_set, "", "",
     "the keel engine's CPU prefill runs each position's attention one token at a time instead of its attention stage over the prompt"},
    {"KEEL_NO_SHARED_BATCH_FFN", SWITCH_FIELD(keel_no_shared_batch_ffn), R::on_if_set, "", "",
     "the keel engine's CPU prefill runs the feed-forward half one position at a time instead of its expert-grouped stage"},
    {"KEEL_PARALLEL_FFN", SWITCH_FIELD(keel_parallel_ffn), R::on_if_set, "", "",
     "with `KEEL_NO_SHARED_BATCH_FFN`: those positions are spread over the CPU pool from 512 positions"},
    {"KEEL_PREFILL_BATCH", SWITCH_FIELD(keel_prefill_batch), R::text, "",
     "a whole number (leading blanks and a sign accepted, trailing text ignored) from 1 to 4,095; otherwise 128",
     "positions per chunk of the keel engine's expert-grouped prefill feed-forward"},
    {"KEEL_PREFILL_PROFILE_DETAIL", SWITCH_FIELD(keel_prefill_profile_detail), R::on_if_set, "", "",
     "the keel engine's CPU prefill prints the seconds of each layer's attention and feed-forward steps (a feed-forward line per chunk)"},
    {"KEEL_PREFILL_PROFILE_TOKEN", SWITCH_FIELD(keel_prefill_profile_token), R::on_if_set, "", "",
     "with `KEEL_PREFILL_PROFILE_DETAIL`: also the seconds of the steps inside the attention stage's position loop"},
    {"KEEL_PARALLEL_ATTN_ROWS", SWITCH_FIELD(keel_parallel_attn_rows), R::on_if_set, "", "",
     "the keel engine's CPU prefill attends over the K/V rows before their half rounding (on a fresh cache only; every position and head attends on the pool in either mode)"},
    {"KEEL_NO_PARALLEL_ATTN_ROWS", SWITCH_FIELD(keel_no_parallel_attn_rows), R::on_if_set, "", "",
     "forbids `KEEL_PARALLEL_ATTN_ROWS`"},
    {"KEEL_BATCHED_ROPE_MAX", SWITCH_FIELD(keel_batched_rope_max), R::text, "",
     "a whole number (written as for `KEEL_PREFILL_BATCH`) up to 65,536; otherwise 4,096",
     "the most positions the keel CPU prefill's attention stage rotates in one pool pass"},
    {"KEEL_NO_BATCHED_ROPE", SWITCH_FIELD(keel_no_batched_rope), R::on_if_set, "", "",
     "the keel CPU prefill's attention stage rotates position by position"},
    {"KEEL_METAL_ENABLE_MOE_MM_ID_PAIR_SWIGLU", SWITCH_FIELD(keel_moe_mm_id_pair_swiglu), R::on_if_set, "", "",
     "a GPU batch of 32 or more tokens with IQ2_XXS gate and up and Q2_K down experts computes gate, up and their SwiGLU "
     "in one grouped pass (Q4_K experts do so unless turned off)"},
    {"KEEL_METAL_DISABLE_MOE_MM_ID_PAIR_SWIGLU", SWITCH_FIELD(keel_no_moe_mm_id_pair_swiglu), R::on_if_set, "", "",
     "a GPU batch of 32 or more tokens computes gate and up as two grouped passes and their SwiGLU as a third"},
    {"KEEL_METAL_DISABLE_TINY_PAIR_SWIGLU_FUSION", SWITCH_FIELD(keel_no_tiny_pair_swiglu_fusion), R::on_if_set, "", "",
     "a GPU batch of up to 5 tokens computes its routed gate and up in one pass and their SwiGLU in another"},
    {"KEEL_METAL_ENABLE_Q4_BATCH_EXPERT_TABLE", SWITCH_FIELD(keel_q4_batch_expert_table), R::on_if_set, "", "",
     "a GPU token batch of the Pro model's 384 big Q4_K experts reads them through the Q4 expert tables"},
    {"KEEL_METAL_DISABLE_Q4_BATCH_EXPERT_TABLE", SWITCH_FIELD(keel_no_q4_batch_expert_table), R::on_if_set, "", "",
     "a GPU token batch never reads its Q4_K experts through the Q4 expert tables"},
    {"KEEL_METAL_MOE_STAGE_PROFILE", SWITCH_FIELD(keel_moe_stage_profile), R::text, "",
     "unset, 0, no, off or false: off; empty, 1, true, yes, on or all: every layer; otherwise a list of layers",
     "a GPU token batch's routed experts end and reopen the command batch after each stage and print its time"},
    {"KEEL_METAL_MOE_STAGE_PROFILE_LAYER", SWITCH_FIELD(keel_moe_stage_profile_layer), R::text, "",
     "a list of layers; unset or empty: as KEEL_METAL_MOE_STAGE_PROFILE says",
     "the layers whose routed-expert stages are profiled"},
    {"KEEL_LOCK_FILE", SWITCH_FIELD(keel_lock_file), R::text, "", "a path; unset or empty: `/tmp/keel.lock`",
     "the keel engine's instance lock file (one open engine per machine)"},
    {"KEEL_EXPERT_PROFILE", SWITCH_FIELD(keel_expert_profile), R::text, "",
     "a path; unset or empty: none (the engine's profile option comes first)",
     "where the keel engine writes its expert locality profile at close (Metal only)"},
    {"KEEL_EXPERT_HOTLIST", SWITCH_FIELD(keel_expert_hotlist), R::text, "", "a path; unset or empty: none",
     "where the keel engine writes its expert hotlist at close (Metal only)"},
    {"KEEL_SSD_AUTO_CACHE_PCT", SWITCH_FIELD(keel_ssd_auto_cache_pct), R::text, "",
     "a whole number from 50 to 95; another value: 80, with a message; unset or empty: 80",
     "percent of the GPU working set the keel engine's automatic streaming cache plans for model and experts"},
    {"KEEL_DIST_SOCKET_BUFFER_MB", SWITCH_FIELD(keel_dist_socket_buffer_mb), R::text, "",
     "a whole number of MiB up to 512; `0`: the system's buffers; otherwise 128",
     "send and receive buffers of the keel engine's distributed connections"},
    {"KEEL_DIST_SOCKET_TIMEOUT_SEC", SWITCH_FIELD(keel_dist_socket_timeout_sec), R::text, "",
     "a whole number from 1 to 3,600; otherwise 60", "send timeout in seconds of the keel engine's distributed connections"},
    {"KEEL_DIST_HOP_DEADLINE_MS", SWITCH_FIELD(keel_dist_hop_deadline_ms), R::text, "",
     "a whole number from 1 to 3,600,000; otherwise 60,000",
     "how many milliseconds each hop of a keel distributed step waits for the bytes of its result before the step "
     "fails"},
    {"KEEL_DIST_PREFILL_CHUNK", SWITCH_FIELD(keel_dist_prefill_chunk), R::text, "",
     "a whole number from 1 to 4,294,967,295, at most the session's prefill cap; empty: the cap; another value fails",
     "tokens per distributed prefill chunk when the coordinator's chunk option is 0"},
    {"KEEL_DIST_PREFILL_WINDOW", SWITCH_FIELD(keel_dist_prefill_window), R::text, "",
     "a whole number up to 64; empty: route hops + 2 held to 2..8; another value fails",
     "distributed prefill chunks in flight beyond the last result when the coordinator's window option is 0"},
    {"KEEL_DIST_PREFILL_SEND_DEPTH", SWITCH_FIELD(keel_dist_prefill_send_depth), R::text, "",
     "a whole number from 1 to 8; otherwise 2", "distributed prefill chunks evaluated ahead of the sender"},
    {"KEEL_DIST_DISABLE_PREFILL_PIPELINE", SWITCH_FIELD(keel_dist_disable_prefill_pipeline), R::on_if_set, "", "",
     "distributed prefill sends its chunks one after another, waiting for each result"},
    {"KEEL_DIST_DISABLE_PREFILL_ACK_ONLY", SWITCH_FIELD(keel_dist_disable_prefill_ack_only), R::on_if_set, "", "",
     "a pipelined distributed prefill asks every chunk for its full result instead of an acknowledgement"},
    {"KEEL_DIST_DECODE_PROFILE", SWITCH_FIELD(keel_dist_decode_profile), R::on_if_set, "", "",
     "prints the timing of every one-token distributed span to standard error"},

    // The keel GPU runtime's expert streaming.
    {"KEEL_METAL_STREAMING_EXPERT_PREAD_THREADS", SWITCH_FIELD(keel_stream_pread_threads), R::text, "",
     "digits only: 0 or 1 give 1, above 18 give 18; unset, empty or another value: 9",
     "read threads of the keel GPU runtime's expert loads (the pool's size)"},
    {"KEEL_METAL_STREAMING_EXPERT_PREAD_POOL", SWITCH_FIELD(keel_stream_pread_pool), R::off_if_is, "0", "",
     "expert loads read on a persistent pool of threads; off: on threads of each load's own"},
    {"KEEL_METAL_DISABLE_STREAMING_EXPERT_READAHEAD", SWITCH_FIELD(keel_stream_no_readahead), R::on_if_set, "", "",
     "expert loads give no read-ahead advice for the ranges they read"},
    {"KEEL_METAL_DISABLE_STREAMING_EXPERT_EARLY_LOAD", SWITCH_FIELD(keel_stream_no_early_load), R::on_if_set, "", "",
     "early expert loads (started while the GPU is busy) do nothing; the synchronous load reads what is missing"},
    {"KEEL_METAL_DISABLE_GLM_STREAMING_EXPERT_EARLY_LOAD", SWITCH_FIELD(keel_glm_stream_no_early_load), R::on_if_set, "",
     "", "the GLM form of the early expert load (ids read from a GPU tensor) does nothing"},
    {"KEEL_METAL_STREAMING_EXPERT_EARLY_LOAD_PROFILE", SWITCH_FIELD(keel_stream_early_load_profile), R::on_if_set, "", "",
     "early expert loads print a line when they begin and when they finish"},
    {"KEEL_METAL_STREAMING_EXPERT_PREAD_PROFILE", SWITCH_FIELD(keel_stream_pread_profile), R::on_if_set, "", "",
     "each synchronous expert read batch (loads, seeding, batched prefill) prints a line"},
    {"KEEL_METAL_STREAMING_EXPERT_SLAB_MB", SWITCH_FIELD(keel_stream_slab_mb), R::text, "",
     "a positive whole number of MiB (2^44 or more: no limit); unset or another value: 4,096",
     "size of a slab of streamed expert slots"},
    {"KEEL_METAL_DISABLE_STREAMING_EXPERT_SLABS", SWITCH_FIELD(keel_stream_no_slabs), R::on_if_set, "", "",
     "every new streamed expert gets one buffer of its own instead of a slab slot"},
    {"KEEL_METAL_DISABLE_STREAMING_EXPERT_COMBINED_BUFFER", SWITCH_FIELD(keel_stream_no_combined_buffer), R::on_if_set,
     "", "", "every new streamed expert gets three buffers (gate, up, down) instead of a slab slot or one buffer"},
    {"KEEL_METAL_ENABLE_STREAMING_EXPERT_EVICT_DONTNEED", SWITCH_FIELD(keel_stream_evict_dontneed), R::on_if_set, "", "",
     "an evicted streamed expert's file pages are advised away"},
    {"KEEL_METAL_DISABLE_STREAMING_EXPERT_EVICT_DONTNEED", SWITCH_FIELD(keel_stream_no_evict_dontneed), R::on_if_set, "",
     "", "forbids `KEEL_METAL_ENABLE_STREAMING_EXPERT_EVICT_DONTNEED`"},
    {"KEEL_METAL_STREAMING_EXPERT_EVICT_DONTNEED_PROFILE", SWITCH_FIELD(keel_stream_evict_dontneed_profile),
     R::on_if_set, "", "", "a failed page advice for an evicted expert prints a line"},
    {"KEEL_METAL_ENABLE_STREAMING_EXPERT_ADDR_TABLE", SWITCH_FIELD(keel_stream_addr_table), R::on_if_set, "", "",
     "routed-expert kernels read streamed experts through the address tables from the start (otherwise once 4 "
     "decode tokens have passed and the cache holds half its budget, at most 1,024 experts)"},
    {"KEEL_METAL_DISABLE_STREAMING_EXPERT_ADDR_TABLE", SWITCH_FIELD(keel_stream_no_addr_table), R::on_if_set, "", "",
     "no streamed-expert address tables: no table path, compact tables or batched prefill path"},
    {"KEEL_METAL_ENABLE_STREAMING_EXPERT_MASKED_ADDR", SWITCH_FIELD(keel_stream_masked_addr), R::on_if_set, "", "",
     "the masked routed-expert path (cached experts through the tables, the missing ones loaded) from the start"},
    {"KEEL_METAL_DISABLE_STREAMING_EXPERT_MASKED_ADDR", SWITCH_FIELD(keel_stream_no_masked_addr), R::on_if_set, "", "",
     "never the masked routed-expert path"},
    {"KEEL_METAL_ENABLE_STREAMING_EXPERT_HIT_VALIDATOR", SWITCH_FIELD(keel_stream_hit_validator), R::on_if_set, "", "",
     "a kernel checks the selected experts' table slots on the GPU (and the table path is on)"},
    {"KEEL_METAL_DISABLE_STREAMING_EXPERT_HIT_VALIDATOR", SWITCH_FIELD(keel_stream_no_hit_validator), R::on_if_set, "",
     "", "forbids `KEEL_METAL_ENABLE_STREAMING_EXPERT_HIT_VALIDATOR`"},
    {"KEEL_METAL_ENABLE_STREAMING_COMPACT_ADDR", SWITCH_FIELD(keel_stream_compact_addr), R::on_if_set, "", "",
     "routed-expert kernels read the selected experts through compact per-layer tables of the selection"},
    {"KEEL_METAL_DISABLE_STREAMING_COMPACT_ADDR", SWITCH_FIELD(keel_stream_no_compact_addr), R::on_if_set, "", "",
     "forbids `KEEL_METAL_ENABLE_STREAMING_COMPACT_ADDR`"},
    {"KEEL_METAL_ENABLE_STREAMING_FULL_EXPERT_ADDR_TABLE", SWITCH_FIELD(keel_stream_full_addr_table), R::on_if_set, "",
     "", "full per-layer address tables of the mapped model's experts (model views) beside the cache's"},
    {"KEEL_METAL_DISABLE_STREAMING_FULL_EXPERT_ADDR_TABLE", SWITCH_FIELD(keel_stream_no_full_addr_table), R::on_if_set,
     "", "", "forbids `KEEL_METAL_ENABLE_STREAMING_FULL_EXPERT_ADDR_TABLE`"},
    {"KEEL_METAL_ENABLE_STREAMING_PREFILL_BATCH_SELECTED_ADDR", SWITCH_FIELD(keel_stream_prefill_batch_addr),
     R::on_if_set, "", "", "the batched streaming prefill path at any prompt length of two tokens or more"},
    {"KEEL_METAL_DISABLE_STREAMING_PREFILL_BATCH_SELECTED_ADDR", SWITCH_FIELD(keel_stream_no_prefill_batch_addr),
     R::on_if_set, "", "", "never the batched streaming prefill path"},
    {"KEEL_METAL_STREAMING_PREFILL_BATCH_SELECTED_ADDR_MIN", SWITCH_FIELD(keel_stream_prefill_batch_addr_min), R::text,
     "", "a signed decimal prefix, held to 0 to 2^32 - 1; unset or without digits: 2 on 384- and 256-expert layers, "
     "0 on others",
     "fewest prompt tokens the batched streaming prefill path takes by itself"},
    {"KEEL_METAL_STREAMING_PREFILL_BATCH_SELECTED_ADDR_MAX", SWITCH_FIELD(keel_stream_prefill_batch_addr_max), R::text,
     "", "a signed decimal prefix, held to 0 to 2^32 - 1; unset or without digits: 800 on 384-expert layers, 760 on "
     "256, 0 on others",
     "most prompt tokens the batched streaming prefill path takes by itself"},
    {"KEEL_METAL_STREAMING_PREFILL_BATCH_SELECTED_ADDR_PROFILE", SWITCH_FIELD(keel_stream_prefill_batch_addr_profile),
     R::on_if_set, "", "", "the batched streaming prefill path prints its timing"},
    {"KEEL_METAL_STREAMING_EXPERT_TIMING_SUMMARY", SWITCH_FIELD(keel_stream_timing_summary), R::on_if_set, "", "",
     "expert streaming keeps its timing totals and the engine's close prints the memory report"},
    {"KEEL_METAL_STREAMING_EXPERT_PROFILE_SUMMARY", SWITCH_FIELD(keel_stream_profile_summary), R::on_if_set, "", "",
     "as `KEEL_METAL_STREAMING_EXPERT_TIMING_SUMMARY`"},
    {"KEEL_METAL_DISABLE_STREAMING_EXPERT_TIMING_SUMMARY", SWITCH_FIELD(keel_stream_no_timing_summary), R::on_if_set, "",
     "", "forbids the two timing-summary switches"},

    // The keel GPU runtime.
    {"KEEL_GPU_DEVICE", SWITCH_FIELD(keel_gpu_device), R::text, "",
     "an index, part of a device's name, or `none` (no device); unset or empty: a discrete GPU first, a CPU device "
     "last",
     "the Vulkan device the keel GPU runtime opens"},
    {"KEEL_GPU_VALIDATION", SWITCH_FIELD(keel_gpu_validation), R::text, "", kKeelWordOffUnset,
     "the Khronos validation layer runs under the keel GPU runtime, each message printed as \"keel: Vulkan "
     "validation: …\""},
    {"KEEL_METAL_MATH_SAFE", SWITCH_FIELD(keel_metal_math_safe), R::text, "", kKeelWordOffUnset,
     "the keel kernel library is compiled in safe (strict IEEE-754) math mode, with a line saying so (the drift-patch "
     "line's math_safe)"},
    {"KEEL_METAL_HC_STABLE", SWITCH_FIELD(keel_metal_hc_stable), R::text, "", kKeelWordOnUnset,
     "defines `KEEL_METAL_HC_STABLE` for the keel kernel library (the drift-patch line's hc_stable)"},
    {"KEEL_METAL_NORM_RSQRT_DISABLE", SWITCH_FIELD(keel_metal_norm_rsqrt_disable), R::text, "", kKeelWordOnUnset,
     "defines `KEEL_METAL_NORM_RSQRT_DISABLE` for the keel kernel library (the drift-patch line's norm_unify)"},
    {"KEEL_METAL_KV_RAW_F32", SWITCH_FIELD(keel_metal_kv_raw_f32), R::text, "", kKeelWordOffUnset,
     "defines `KEEL_METAL_KV_RAW_F32` for the keel kernel library (the drift-patch line's kv_raw_f32)"},
    {"KEEL_METAL_ROPE_EXP2_LOG2", SWITCH_FIELD(keel_metal_rope_exp2_log2), R::text, "", kKeelWordOffUnset,
     "defines `KEEL_METAL_ROPE_EXP2_LOG2` for the keel kernel library (the drift-patch line's rope_exp2_log2)"},
    {"KEEL_METAL_DISABLE_GLM_DECODE_KV_GROUP4", SWITCH_FIELD(keel_glm_no_decode_kv_group4), R::text, "", kKeelWordOffUnset,
     "a GLM decode token builds its KV cache rows one head a threadgroup instead of four"},
    {"KEEL_METAL_DISABLE_DECODE_ROUTER_BIAS_EXACT_VIEWS", SWITCH_FIELD(keel_glm_router_no_exact_bias_view), R::on_if_set, "", "",
     "the one-token GLM router reads its selection bias through an ordinary model view instead of an exact view of its pages"},
    {"KEEL_METAL_GLM_STREAMING_PREFILL_FULL_LAYER", SWITCH_FIELD(keel_glm_prefill_full_layer), R::text, "", kKeelWordOffUnset,
     "GLM's batched routed experts take the grouped matrix products even while the experts are streamed"},
    {"KEEL_METAL_DISABLE_GLM_STREAMING_EXPERT_SPLIT", SWITCH_FIELD(keel_glm_no_stream_split), R::on_if_set, "", "",
     "a GLM decode token with missing streamed experts loads them all before computing any, instead of computing the resident ones meanwhile"},
    {"KEEL_METAL_GLM_DISABLE_STREAMING_GROUPED_ADDR_PREFILL", SWITCH_FIELD(keel_glm_no_stream_grouped_addr), R::on_if_set, "", "",
     "a streamed GLM prefill batch runs its routed experts with the per-slot address kernels instead of the grouped address products"},
    {"KEEL_METAL_DISABLE_HOT_PIPELINE_STATICS", SWITCH_FIELD(keel_gpu_no_hot_pipeline_statics), R::on_if_set, "", "",
     "the keel GPU runtime's hot kernels take their pipelines from the pipeline cache at each use instead of their "
     "start-up slots"},
    {"KEEL_METAL_GPU_BUSY_PROFILE", SWITCH_FIELD(keel_gpu_busy_profile), R::on_if_set, "", "",
     "each keel command buffer is timed with timestamp queries; every 64th prints the GPU busy total"},
    {"KEEL_METAL_DISABLE_CONTIG_F32_F16_COPY", SWITCH_FIELD(keel_gpu_no_contig_f16_copy), R::text, "",
     kKeelWordOffUnset, "float32 to float16 and float16 to float32 copies on the keel GPU runtime take the strided "
     "kernel instead of the contiguous 4-wide one"},
    {"KEEL_METAL_DISABLE_CONTIG_F16_F16_COPY", SWITCH_FIELD(keel_gpu_no_contig_f16_f16_copy), R::text, "",
     kKeelWordOffUnset, "float16 to float16 copies on the keel GPU runtime take a buffer copy instead of the 4-wide "
     "bit-moving kernel"},
    {"KEEL_METAL_DISABLE_TOKEN_EMBED_EXACT_VIEW", SWITCH_FIELD(keel_gpu_no_token_embed_exact_view), R::on_if_set, "", "",
     "a one-token Q8_0 embedding on the keel GPU runtime binds the whole table instead of a view of just the token's "
     "row"},
    {"KEEL_METAL_TRACE_ALLOCS", SWITCH_FIELD(keel_gpu_trace_allocs), R::on_if_set, "", "",
     "each owning keel GPU tensor prints a line when allocated and when freed, with the live and peak totals"},
    {"KEEL_METAL_MODEL_VIEW_MAX_GIB", SWITCH_FIELD(keel_gpu_model_view_max_gib), R::text, "",
     "a positive number of GiB (a decimal prefix, fractions allowed), at most the device's buffer limit; unset, empty "
     "or not positive: the buffer limit (for span maps beyond it, at most 128 GiB)",
     "largest model view the keel GPU runtime maps the model file in"},
    {"KEEL_METAL_MODEL_WARMUP_STRIDE_MB", SWITCH_FIELD(keel_gpu_warmup_stride_mb), R::text, "",
     "a whole number (leading blanks and a sign accepted) from 1 to 1,024; otherwise 1",
     "MiB between the bytes the warm-up of the keel model views reads"},
    {"KEEL_METAL_MODEL_WARMUP_STRIDE_KB", SWITCH_FIELD(keel_gpu_warmup_stride_kb), R::text, "",
     "a whole number (leading blanks and a sign accepted) from 1 to 1,048,576, at least a page; otherwise "
     "`KEEL_METAL_MODEL_WARMUP_STRIDE_MB` counts",
     "KiB between the bytes the warm-up of the keel model views reads (comes before the MiB switch)"},
    {"KEEL_METAL_NO_RESIDENCY", SWITCH_FIELD(keel_gpu_no_residency), R::on_if_set, "", "",
     "the keel model views are neither recorded as resident nor warmed (the memory report says residency is "
     "disabled)"},
    {"KEEL_METAL_NO_MODEL_WARMUP", SWITCH_FIELD(keel_gpu_no_model_warmup), R::on_if_set, "", "",
     "the keel model views are not warmed after they are mapped"},
    {"KEEL_METAL_STREAMING_MAP_TRACE", SWITCH_FIELD(keel_gpu_stream_map_trace), R::text, "",
     "any value but empty or `0`: on; otherwise off",
     "under expert streaming the keel model-view lines are printed too"},
    {"KEEL_METAL_ENABLE_Q8_DECODE_EXACT_VIEWS", SWITCH_FIELD(keel_gpu_q8_decode_exact_views), R::on_if_set, "", "",
     "single-token Q8_0 products read their weights through a cached exact view of the tensor's pages (tensors up "
     "to `KEEL_METAL_Q8_DECODE_EXACT_VIEW_MAX_MIB`)"},
    {"KEEL_METAL_DISABLE_Q8_DECODE_EXACT_VIEWS", SWITCH_FIELD(keel_gpu_no_q8_decode_exact_views), R::on_if_set, "", "",
     "forbids `KEEL_METAL_ENABLE_Q8_DECODE_EXACT_VIEWS`"},
    {"KEEL_METAL_Q8_DECODE_EXACT_VIEW_MAX_MIB", SWITCH_FIELD(keel_gpu_q8_decode_exact_view_max_mib), R::text, "",
     "a whole number (blanks around and a sign accepted) from 1, above 4,096 held to 4,096; otherwise 1,024",
     "largest tensor in MiB a single-token Q8_0 product reads through an exact view"},
    {"KEEL_METAL_Q8_MV_NSG", SWITCH_FIELD(keel_gpu_q8_mv_nsg), R::text, "",
     "a whole number (leading blanks accepted) from 1, above 8 held to 8; otherwise 4",
     "simdgroups per threadgroup of the keel GPU Q8_0 matrix-vector products (8 for outputs above 65,536 rows)"},
    {"KEEL_METAL_Q8_MV_ROWS", SWITCH_FIELD(keel_gpu_q8_mv_rows), R::text, "",
     "a whole number (leading blanks accepted) from 2, above 4 held to 4; otherwise 2",
     "output rows per threadgroup of the keel GPU Q8_0 matrix-vector products: 4 takes the four-row kernel, 2 or 3 the "
     "two-row one"},
    {"KEEL_METAL_Q8_MV_EXT_MAX_TOKENS", SWITCH_FIELD(keel_gpu_q8_mv_ext_max_tokens), R::text, "",
     "a whole number (leading blanks accepted) from 2, above 128 held to 128; otherwise 16",
     "most activation rows a keel GPU Q8_0 product takes through the small-batch kernels before the tiles"},
    {"KEEL_METAL_ENABLE_OUTPUT_Q8_NR4", SWITCH_FIELD(keel_gpu_output_q8_nr4), R::on_if_set, "", "",
     "every one-row keel GPU Q8_0 product with outputs a multiple of 4 takes the four-row output-head kernel (not in "
     "quality mode)"},
    {"KEEL_METAL_DISABLE_M3_OUTPUT_Q8_NR4", SWITCH_FIELD(keel_gpu_no_m3_output_q8_nr4), R::on_if_set, "", "",
     "the keel GPU output head never takes the four-row Q8_0 kernel (otherwise chosen on M3 devices)"},
    {"KEEL_METAL_Q8_DECODE_MPP", SWITCH_FIELD(keel_gpu_q8_decode_mpp), R::on_if_set, "", "",
     "one-row keel GPU Q8_0 products ask for the tensor-unit kernel (devices without tensor operations run the "
     "matrix-vector kernel)"},
    {"KEEL_METAL_DISABLE_Q8_DECODE_MPP", SWITCH_FIELD(keel_gpu_no_q8_decode_mpp), R::on_if_set, "", "",
     "forbids the tensor-unit kernel of one-row keel GPU Q8_0 products"},
    {"KEEL_METAL_DISABLE_Q4_MV_CLASSIC", SWITCH_FIELD(keel_gpu_no_q4_mv_classic), R::on_if_set, "", "",
     "keel GPU Q4_K products of up to 8 rows take the small-batch kernels instead of the classic row kernel (and "
     "Q4_K k-slices fail)"},
    {"KEEL_METAL_COMPRESSOR_PAIR_NR4", SWITCH_FIELD(keel_gpu_compressor_pair_nr4), R::on_if_set, "", "",
     "the keel GPU paired F16 product takes four rows per threadgroup for 512 or 1,024 outputs of at least 4,096 "
     "inputs (read once)"},
    {"KEEL_METAL_DISABLE_COMPRESSOR_STORE_ONE", SWITCH_FIELD(keel_gpu_no_compressor_store_one), R::on_if_set, "", "",
     "the keel GPU compressor's decode update stores its token through the batch store (APE gather, add and row "
     "scatter) instead of the one-row kernel"},
    {"KEEL_METAL_ENABLE_COMPRESSOR_APE_ADD", SWITCH_FIELD(keel_gpu_compressor_ape_add), R::on_if_set, "", "",
     "the keel GPU compressor adds its APE rows to the scores with the fused kernel on any device (failing when the "
     "kernel is missing)"},
    {"KEEL_METAL_DISABLE_M3_COMPRESSOR_APE_ADD", SWITCH_FIELD(keel_gpu_no_m3_compressor_ape_add), R::on_if_set, "", "",
     "forbids the keel GPU compressor's fused APE-add kernel (M3 devices gather the rows and add them instead)"},
    {"KEEL_METAL_ENABLE_COMPRESSOR_PAIR_STATE_STORE", SWITCH_FIELD(keel_gpu_compressor_pair_store), R::on_if_set, "", "",
     "the keel GPU compressor's paired F16 projection stores both rows into the compressor state in the same "
     "dispatch on any device (M3 and M5 devices do by default)"},
    {"KEEL_METAL_DISABLE_M3_COMPRESSOR_PAIR_STATE_STORE", SWITCH_FIELD(keel_gpu_no_m3_compressor_pair_store), R::on_if_set, "",
     "", "forbids the keel GPU compressor's fused projection and state store"},
    {"KEEL_METAL_DISABLE_COMPRESSOR_PAIR_PROJ", SWITCH_FIELD(keel_gpu_no_compressor_pair_proj), R::on_if_set, "", "",
     "forbids the keel GPU compressor's fused projection and state store (the caller's separate product and store "
     "run)"},
    {"KEEL_METAL_ENABLE_COMPRESSOR_RATIO4_DIRECT_POOL", SWITCH_FIELD(keel_gpu_compressor_direct_pool), R::on_if_set, "", "",
     "a keel GPU ratio-4 compressor prefill of two or more rows pools its windows in place with the direct kernel on "
     "any device (failing when the kernel is missing)"},
    {"KEEL_METAL_DISABLE_M3_COMPRESSOR_RATIO4_DIRECT_POOL", SWITCH_FIELD(keel_gpu_no_m3_compressor_direct_pool), R::on_if_set,
     "", "", "forbids the keel GPU ratio-4 compressor prefill's direct pool kernel"},
    {"KEEL_METAL_ENABLE_COMPRESSOR_RATIO4_PACK_FUSION", SWITCH_FIELD(keel_gpu_compressor_pack_fusion), R::on_if_set, "", "",
     "a keel GPU ratio-4 compressor prefill builds its pooling planes with the packing kernel on any device (failing "
     "when the kernel is missing)"},
    {"KEEL_METAL_DISABLE_M3_COMPRESSOR_RATIO4_PACK_FUSION", SWITCH_FIELD(keel_gpu_no_m3_compressor_pack_fusion), R::on_if_set,
     "", "", "forbids the keel GPU ratio-4 compressor prefill's packing kernel (the planes are filled and copied)"},
    {"KEEL_METAL_ENABLE_DECODE_NORM_EXACT_VIEWS", SWITCH_FIELD(keel_gpu_decode_norm_exact_views), R::on_if_set, "", "",
     "a one-row weighted RMS norm on the keel GPU runtime (up to 262,144 values) reads its weight through an exact "
     "view"},
    {"KEEL_METAL_DISABLE_DECODE_NORM_EXACT_VIEWS", SWITCH_FIELD(keel_gpu_no_decode_norm_exact_views), R::on_if_set, "", "",
     "forbids `KEEL_METAL_ENABLE_DECODE_NORM_EXACT_VIEWS`"},
    {"KEEL_METAL_DISABLE_GLM_QKLOW_SG", SWITCH_FIELD(keel_gpu_no_glm_qklow_sg), R::on_if_set, "", "",
     "a GLM one-token low-rank query at GLM 5.2's shape takes the staged kernel (Q8_0) or the generic one instead of "
     "the simdgroup kernel"},
    {"KEEL_METAL_ENABLE_HC_RMS_SCALE_PROJ", SWITCH_FIELD(keel_gpu_hc_rms_scale_proj), R::on_if_set, "", "",
     "the keel GPU hyper-connection projection of more than 8 rows folds the norm's scale into the F16 tiles on any "
     "device (otherwise on M3 devices); fails when that kernel is missing"},
    {"KEEL_METAL_DISABLE_M3_HC_RMS_SCALE_PROJ", SWITCH_FIELD(keel_gpu_no_m3_hc_rms_scale_proj), R::on_if_set, "", "",
     "the keel GPU hyper-connection projection always normalises the rows first, then multiplies (comes before "
     "`KEEL_METAL_ENABLE_HC_RMS_SCALE_PROJ`)"},
    {"KEEL_METAL_ENABLE_ZERO_PREFIX_PREFILL_MASK_CACHE", SWITCH_FIELD(keel_gpu_zero_prefix_mask_cache), R::on_if_set, "", "",
     "keel GPU prefill attention keeps a filled mask and its block map between same-shape chunks on any device "
     "(otherwise on M3 devices)"},
    {"KEEL_METAL_DISABLE_M3_ZERO_PREFIX_PREFILL_MASK_CACHE", SWITCH_FIELD(keel_gpu_no_m3_zero_prefix_mask_cache), R::on_if_set, "",
     "", "keel GPU prefill attention fills its mask for every chunk (comes before "
     "`KEEL_METAL_ENABLE_ZERO_PREFIX_PREFILL_MASK_CACHE`)"},
    {"KEEL_METAL_ENABLE_GATHERED_KV_STAGE", SWITCH_FIELD(keel_gpu_gathered_kv_stage), R::on_if_set, "", "",
     "keel GPU decode attention of one token stages its raw and F16 compressed rows (and the pad of a final partial "
     "chunk) in one dispatch on any device (otherwise on M3 and M5 devices)"},
    {"KEEL_METAL_DISABLE_M3_GATHERED_KV_STAGE", SWITCH_FIELD(keel_gpu_no_m3_gathered_kv_stage), R::on_if_set, "", "",
     "keel GPU decode attention of one token stages its rows by separate copies (comes before "
     "`KEEL_METAL_ENABLE_GATHERED_KV_STAGE`)"},
    {"KEEL_METAL_REQUIRE_GATHERED_KV_STAGE", SWITCH_FIELD(keel_gpu_require_gathered_kv_stage), R::on_if_set, "", "",
     "keel GPU decode attention fails instead of staging by separate copies when its rows could take the one-dispatch "
     "staging"},
    {"KEEL_METAL_DISABLE_M3_GATHERED_KV_PAD_FUSION", SWITCH_FIELD(keel_gpu_no_m3_gathered_kv_pad_fusion), R::on_if_set, "", "",
     "the one-dispatch staging of keel GPU decode attention leaves the pad of a final partial chunk to its own dispatch"},
    {"KEEL_METAL_ENABLE_SHARED_KV_PAD", SWITCH_FIELD(keel_gpu_shared_kv_pad), R::on_if_set, "", "",
     "keel GPU decode attention of one token reads a final partial chunk's values from its key pad on any device "
     "(otherwise on M3 devices)"},
    {"KEEL_METAL_DISABLE_M3_SHARED_KV_PAD", SWITCH_FIELD(keel_gpu_no_m3_shared_kv_pad), R::on_if_set, "", "",
     "keel GPU decode attention of one token writes a separate value pad (comes before `KEEL_METAL_ENABLE_SHARED_KV_PAD`)"},
    {"KEEL_METAL_ENABLE_PERSISTENT_ZERO_ATTN_MASK", SWITCH_FIELD(keel_gpu_persistent_zero_attn_mask), R::on_if_set, "", "",
     "keel GPU decode attention of one token over raw and compressed rows without a row mask reads the persistent "
     "all-zero mask on any device (otherwise on M3 devices) instead of zeroing a mask row"},
    {"KEEL_METAL_DISABLE_M3_PERSISTENT_ZERO_ATTN_MASK", SWITCH_FIELD(keel_gpu_no_m3_persistent_zero_attn_mask), R::on_if_set, "", "",
     "keel GPU decode attention of one token always zeroes its mask row (comes before "
     "`KEEL_METAL_ENABLE_PERSISTENT_ZERO_ATTN_MASK`)"},
    {"KEEL_METAL_FLASH_ATTN_STAGE_PROFILE", SWITCH_FIELD(keel_gpu_flash_attn_stage_profile), R::on_if_set, "", "",
     "keel GPU prefill attention inside a command batch commits and waits after each of its steps and prints a timing "
     "line per step (and never keeps masks between chunks)"},
    {"KEEL_METAL_FLASH_ATTN_STAGE_PROFILE_FILTER", SWITCH_FIELD(keel_gpu_flash_attn_stage_profile_filter), R::text, "",
     "any text", "only the prefill attention timing lines whose step or mode contains this text are printed (empty: all)"},
    {"KEEL_METAL_Q4_EXPERT_GROUP_SIZE", SWITCH_FIELD(keel_gpu_q4_expert_group_size), R::text, "",
     "a whole number from 1 (leading blanks accepted, nothing after it); otherwise, unset or empty 32; at most the "
     "layer's experts",
     "experts per window of the keel GPU grouped Q4_K expert products"},
    {"KEEL_METAL_DISABLE_ATTN_OUT_LOW_DIRECT", SWITCH_FIELD(keel_gpu_no_attn_out_low_direct), R::on_if_set, "", "",
     "the keel GPU attention output's low projection of fewer than 32 tokens takes the id matrix-vector kernel "
     "instead of the grouped one"},
    {"KEEL_METAL_ATTN_OUT_STAGE_PROFILE", SWITCH_FIELD(keel_gpu_attn_out_stage_profile), R::on_if_set, "", "",
     "the keel GPU Q8_0 attention output batch runs its low projection and its second stage each in a batch of its "
     "own and prints the milliseconds of each"},
    {"KEEL_METAL_Q8_PREFILL_PROFILE", SWITCH_FIELD(keel_gpu_q8_prefill_profile), R::text, "", kKeelWordOffUnset,
     "every keel GPU Q8_0 product of more than 8 rows runs in a batch of its own and prints its shape and "
     "milliseconds"},
    {"KEEL_METAL_Q8_PREFILL_PROFILE_FILTER", SWITCH_FIELD(keel_gpu_q8_prefill_profile_filter), R::text, "",
     "any text; unset or empty: every product",
     "only the Q8_0 products whose profile label (\"q8 weight_off=... in=... out=... tok=...\") holds this text are "
     "profiled by `KEEL_METAL_Q8_PREFILL_PROFILE`"},
    {"KEEL_METAL_ENABLE_F32_DECODE_EXACT_VIEWS", SWITCH_FIELD(keel_gpu_f32_decode_exact_views), R::on_if_set, "", "",
     "single-token F16 and F32 products read their weights through a cached exact view of the tensor's pages "
     "(tensors up to `KEEL_METAL_F32_DECODE_EXACT_VIEW_MAX_MIB`)"},
    {"KEEL_METAL_DISABLE_F32_DECODE_EXACT_VIEWS", SWITCH_FIELD(keel_gpu_no_f32_decode_exact_views), R::on_if_set, "", "",
     "forbids `KEEL_METAL_ENABLE_F32_DECODE_EXACT_VIEWS`"},
    {"KEEL_METAL_F32_DECODE_EXACT_VIEW_MAX_MIB", SWITCH_FIELD(keel_gpu_f32_decode_exact_view_max_mib), R::text, "",
     "a whole number (blanks around and a sign accepted) from 1, above 4,096 held to 4,096; otherwise 64",
     "largest tensor in MiB a single-token F16 or F32 product reads through an exact view"},
    {"KEEL_METAL_EXACT_VIEW_CACHE_GIB", SWITCH_FIELD(keel_gpu_exact_view_cache_gib), R::text, "",
     "digits only (`0` or 2^34 or more: no limit); otherwise 64 GiB; `KEEL_METAL_EXACT_VIEW_CACHE_MIB` comes first",
     "bytes of cached exact model views past which the next completed wait drops them all"},
    {"KEEL_METAL_EXACT_VIEW_CACHE_MIB", SWITCH_FIELD(keel_gpu_exact_view_cache_mib), R::text, "",
     "digits only (`0` or 2^44 or more: no limit); otherwise the limit of `KEEL_METAL_EXACT_VIEW_CACHE_GIB`",
     "as `KEEL_METAL_EXACT_VIEW_CACHE_GIB`, in MiB"},
    {"KEEL_METAL_EXACT_VIEW_CACHE_PROFILE", SWITCH_FIELD(keel_gpu_exact_view_cache_profile), R::on_if_set, "", "",
     "dropping the cached exact model views prints a line with the reason, count and bytes"},
    {"KEEL_METAL_MEMORY_REPORT", SWITCH_FIELD(keel_gpu_memory_report), R::on_if_set, "", "",
     "the keel engine's close leaves out the memory report the timing-summary switches ask for"},
    {"KEEL_METAL_STREAMING_EXPERT_LAYER_STATS", SWITCH_FIELD(keel_stream_layer_stats), R::on_if_set, "", "",
     "the keel GPU memory report adds per-layer expert cache figures"},
    {"KEEL_METAL_STREAMING_EXPERT_LAYER_STATS_DELTA", SWITCH_FIELD(keel_stream_layer_stats_delta), R::on_if_set, "",
     "", "the keel GPU memory report adds each layer's expert cache change since the last report"},

    // The keel GPU operation encoders.
    {"KEEL_METAL_ENABLE_AFFINE_ROPE_PAIR", SWITCH_FIELD(keel_gpu_rope_affine_pair), R::on_if_set, "", "",
     "the keel GPU rotary tail takes the pair kernel that computes its positions itself, on any device and for any "
     "token count; a missing pipeline then fails the rotation"},
    {"KEEL_METAL_ENABLE_INPLACE_ROPE_PAIR", SWITCH_FIELD(keel_gpu_rope_inplace_pair), R::on_if_set, "", "",
     "the keel GPU rotary tail takes the pair kernel (the shared-angle one for 32 tokens or more, 4 heads or more and "
     "64 rotated values) on any device"},
    {"KEEL_METAL_DISABLE_M3_INPLACE_ROPE_PAIR", SWITCH_FIELD(keel_gpu_no_m3_rope_inplace_pair), R::on_if_set, "", "",
     "the keel GPU rotary tail always takes the generic kernel"},
    {"KEEL_METAL_DISABLE_M3_SHARED_ROPE_COEFF", SWITCH_FIELD(keel_gpu_no_m3_rope_shared_coeff), R::on_if_set, "", "",
     "the keel GPU rotary tail never takes the shared-angle pair kernel"},
    {"KEEL_METAL_DISABLE_M3_AFFINE_ROPE_PAIR", SWITCH_FIELD(keel_gpu_no_m3_rope_affine_pair), R::on_if_set, "", "",
     "the keel GPU rotary tail never takes the pair kernel that computes its positions"},
    {"KEEL_METAL_ENABLE_OUTPUT_HC_WEIGHTS4", SWITCH_FIELD(keel_gpu_output_hc_weights4), R::on_if_set, "", "",
     "the keel GPU output head's four-stream weights of one row take one dispatch on any device (quality mode off)"},
    {"KEEL_METAL_DISABLE_M3_OUTPUT_HC_WEIGHTS4", SWITCH_FIELD(keel_gpu_no_m3_output_hc_weights4), R::on_if_set, "",
     "", "the keel GPU output head's weights always take the four elementwise dispatches"},
    {"KEEL_METAL_REQUIRE_OUTPUT_HC_WEIGHTS4", SWITCH_FIELD(keel_gpu_require_output_hc_weights4), R::on_if_set, "", "",
     "a one-row four-stream output head weight call that does not take the one-dispatch kernel fails with a line"},
    {"KEEL_METAL_ENABLE_OUTPUT_HC_SUM_NORM_FUSION", SWITCH_FIELD(keel_gpu_output_hc_sum_norm), R::on_if_set, "", "",
     "the keel GPU output head's fused weighted sum and RMS norm runs for widths 4,096 and 7,168 on any device "
     "(quality mode off)"},
    {"KEEL_METAL_DISABLE_M3_OUTPUT_HC_SUM_NORM_FUSION", SWITCH_FIELD(keel_gpu_no_m3_output_hc_sum_norm), R::on_if_set,
     "", "", "the keel GPU output head never takes its fused weighted sum and RMS norm"},
    {"KEEL_METAL_REQUIRE_OUTPUT_HC_SUM_NORM_FUSION", SWITCH_FIELD(keel_gpu_require_output_hc_sum_norm), R::on_if_set,
     "", "", "an output head sum and norm of a fusable shape that does not take the fused kernel says so in a line"},

    // The keel GPU graph driver: fusions, stage profiles and debug dumps.
    {"KEEL_METAL_DISABLE_SHARED_GATE_UP_SWIGLU_FUSION", SWITCH_FIELD(keel_gpu_no_shared_gate_up_fusion), R::on_if_set,
     "", "", "a keel GPU graph created now runs the shared expert's gate, up and SwiGLU as separate products"},
    {"KEEL_CUDA_NO_QKV_PAIR", SWITCH_FIELD(keel_gpu_no_qkv_pair), R::on_if_set, "", "",
     "a keel GPU graph created now projects the query and key/value rows separately"},
    {"KEEL_METAL_DISABLE_HC_FUSION", SWITCH_FIELD(keel_gpu_no_hc_fusion), R::text, "",
     "on when set, non-empty and not exactly 0 (read once)",
     "the keel GPU decode runs the hyper-connection split and weighted sum as separate kernels"},
    {"KEEL_METAL_DISABLE_HC_NORM_FUSION", SWITCH_FIELD(keel_gpu_no_hc_norm_fusion), R::text, "",
     "on when set, non-empty and not exactly 0 (read once)",
     "the keel GPU decode and prefill keep the hyper-connection pre-mix's RMS norm separate"},
    {"KEEL_METAL_DISABLE_BATCH_HC_NORM_FUSION", SWITCH_FIELD(keel_gpu_no_batch_hc_norm_fusion), R::text, "",
     "on when set, non-empty and not exactly 0 (read once)",
     "the keel GPU prefill keeps the hyper-connection pre-mix's RMS norm separate"},
    {"KEEL_METAL_ENABLE_BATCH_HC_NORM_FUSION", SWITCH_FIELD(keel_gpu_batch_hc_norm_fusion), R::text, "",
     "exactly 0: off; any other value or unset: on (read once)",
     "the keel GPU prefill fuses the hyper-connection split, weighted sum and RMS norm"},
    {"KEEL_METAL_HC_NORM_FUSION_CHECK", SWITCH_FIELD(keel_gpu_hc_norm_fusion_check), R::text, "",
     "on when set, non-empty and not exactly 0 (read once)",
     "every fused hyper-connection pre-mix of the keel GPU decode is checked against the separate kernels"},
    {"KEEL_METAL_HC_NORM_FUSION_CHECK_TOL", SWITCH_FIELD(keel_gpu_hc_norm_fusion_check_tol), R::text, "",
     "a finite number above 0; otherwise 2e-4 (read once)", "largest difference the fused pre-mix check accepts"},
    {"KEEL_METAL_DECODE_STAGE_PROFILE", SWITCH_FIELD(keel_gpu_decode_stage_profile), R::text, "",
     "1, true, yes, on, all or empty: every layer; 0, no, off, false: none; a layer number: that layer",
     "the keel GPU decode times its layer stages, one line each"},
    {"KEEL_METAL_DECODE_STAGE_PROFILE_LAYER", SWITCH_FIELD(keel_gpu_decode_stage_profile_layer), R::text, "",
     "a layer number; empty: every layer", "the one layer the decode stage profile times"},
    {"KEEL_ROCM_DECODE_STAGE_PROFILE", SWITCH_FIELD(keel_rocm_decode_stage_profile), R::text, "",
     "as `KEEL_METAL_DECODE_STAGE_PROFILE`", "a second name of the decode stage profile"},
    {"KEEL_ROCM_DECODE_STAGE_PROFILE_LAYER", SWITCH_FIELD(keel_rocm_decode_stage_profile_layer), R::text, "",
     "as `KEEL_METAL_DECODE_STAGE_PROFILE_LAYER`", "the layer of the second decode stage profile"},
    {"KEEL_METAL_LAYER_STAGE_PROFILE", SWITCH_FIELD(keel_gpu_layer_stage_profile), R::text, "",
     "as `KEEL_METAL_DECODE_STAGE_PROFILE`", "the keel GPU prefill times its layer stages"},
    {"KEEL_METAL_LAYER_STAGE_PROFILE_LAYER", SWITCH_FIELD(keel_gpu_layer_stage_profile_layer), R::text, "",
     "a layer number; empty: every layer", "the one layer the prefill stage profile times"},
    {"KEEL_ROCM_LAYER_STAGE_PROFILE", SWITCH_FIELD(keel_rocm_layer_stage_profile), R::text, "",
     "as `KEEL_METAL_DECODE_STAGE_PROFILE`", "a second name of the prefill stage profile, asked first"},
    {"KEEL_ROCM_LAYER_STAGE_PROFILE_LAYER", SWITCH_FIELD(keel_rocm_layer_stage_profile_layer), R::text, "",
     "a layer number; empty: every layer", "the layer of the second prefill stage profile"},
    {"KEEL_METAL_INDEXER_STAGE_PROFILE", SWITCH_FIELD(keel_gpu_indexer_stage_profile), R::on_if_set, "", "",
     "a keel GPU graph created now times the indexer's stages of its profiled decode layers"},
    {"KEEL_METAL_OUTPUT_STAGE_PROFILE", SWITCH_FIELD(keel_gpu_output_stage_profile), R::on_if_set, "", "",
     "a keel GPU graph created now times the output head's stages"},
    {"KEEL_METAL_GRAPH_DUMP_PREFIX", SWITCH_FIELD(keel_gpu_graph_dump_prefix), R::text, "",
     "a path prefix; empty or unset: no dumps (read once)",
     "the keel GPU graph writes named intermediate tensors to <prefix>_<name>-<layer>_pos<pos>.bin"},
    {"KEEL_METAL_GRAPH_DUMP_NAME", SWITCH_FIELD(keel_gpu_graph_dump_name), R::text, "",
     "text the dumped names must occur in (\"KVraw,Qcur\"); empty or unset: every name (read once)",
     "which tensors the graph dump writes"},
    {"KEEL_METAL_GRAPH_DUMP_LAYER", SWITCH_FIELD(keel_gpu_graph_dump_layer), R::text, "",
     "a layer number; empty, unset or all: every layer (read once)", "the layer the graph dump writes"},
    {"KEEL_METAL_GRAPH_DUMP_POS", SWITCH_FIELD(keel_gpu_graph_dump_pos), R::text, "",
     "a position; empty or unset: every position (read once)", "the position the graph dump writes"},
    {"KEEL_METAL_GRAPH_DUMP_TRACE", SWITCH_FIELD(keel_gpu_graph_dump_trace), R::on_if_set, "", "",
     "every graph dump point prints a line, written or not"},

    // The keel GPU runtime's Q4 expert tables and selected-expert files.
    {"KEEL_METAL_ENABLE_Q4_SELECTED_EXPERT_VIEWS", SWITCH_FIELD(keel_q4_selected_expert_views), R::on_if_set, "", "",
     "allows the selected-expert Q4 paths without expert streaming (not for GLM), and asks for the Pro Q4 preload "
     "where a table form is available"},
    {"KEEL_METAL_ENABLE_PRO_Q4_SELECTED_EXPERT_VIEWS", SWITCH_FIELD(keel_pro_q4_selected_expert_views), R::on_if_set,
     "", "", "as `KEEL_METAL_ENABLE_Q4_SELECTED_EXPERT_VIEWS`"},
    {"KEEL_METAL_ENABLE_Q4_EXPERT_TABLE", SWITCH_FIELD(keel_q4_expert_table), R::on_if_set, "", "",
     "allows the selected-expert Q4 paths without expert streaming (not for GLM) and asks for the Pro Q4 preload"},
    {"KEEL_METAL_ENABLE_Q4_EXPERT_ADDRESS_TABLE", SWITCH_FIELD(keel_q4_expert_address_table), R::on_if_set, "", "",
     "as `KEEL_METAL_ENABLE_Q4_EXPERT_TABLE`"},
    {"KEEL_METAL_ENABLE_PRO_Q4_EXPERT_TABLE_AUTO", SWITCH_FIELD(keel_pro_q4_table_auto), R::on_if_set, "", "",
     "the Pro model (384 Q4_K experts, 6 used, tensors of 2 GiB or more) reaches its experts through argument tables "
     "without expert streaming too"},
    {"KEEL_METAL_DISABLE_PRO_Q4_EXPERT_TABLE_AUTO", SWITCH_FIELD(keel_no_pro_q4_table_auto), R::on_if_set, "", "",
     "no Pro Q4 argument or address tables"},
    {"KEEL_METAL_DISABLE_Q4_EXPERT_TABLE", SWITCH_FIELD(keel_no_q4_expert_table), R::on_if_set, "", "",
     "no Pro Q4 argument tables"},
    {"KEEL_METAL_ENABLE_PRO_Q4_EXPERT_ADDRESS_AUTO", SWITCH_FIELD(keel_pro_q4_address_auto), R::on_if_set, "", "",
     "the Pro model reaches its experts through address tables, before the argument tables"},
    {"KEEL_METAL_DISABLE_PRO_Q4_EXPERT_ADDRESS_AUTO", SWITCH_FIELD(keel_no_pro_q4_address_auto), R::on_if_set, "", "",
     "forbids `KEEL_METAL_ENABLE_PRO_Q4_EXPERT_ADDRESS_AUTO`"},
    {"KEEL_METAL_DISABLE_Q4_EXPERT_ADDRESS_TABLE", SWITCH_FIELD(keel_no_q4_expert_address_table), R::on_if_set, "", "",
     "forbids `KEEL_METAL_ENABLE_PRO_Q4_EXPERT_ADDRESS_AUTO`"},
    {"KEEL_METAL_DISABLE_PRO_Q4_EXPERT_TABLE_PRELOAD", SWITCH_FIELD(keel_no_pro_q4_table_preload), R::on_if_set, "", "",
     "the keel engine's open does not build the Pro Q4 tables of every eligible layer"},
    {"KEEL_METAL_Q4_EXPERT_TABLE_GROUP_SIZE", SWITCH_FIELD(keel_q4_table_group_size), R::text, "",
     "a whole number from 2 to the expert count (digits only); otherwise 1",
     "experts of a Q4 expert table that share one model view"},
    {"KEEL_METAL_Q4_EXPERT_TABLE_PROFILE", SWITCH_FIELD(keel_q4_table_profile), R::on_if_set, "", "",
     "each Q4 expert table built prints a line"},
    {"KEEL_METAL_Q4_TABLE_RESIDENCY_SET", SWITCH_FIELD(keel_q4_table_residency_set), R::on_if_set, "", "",
     "each layer's Q4 expert tables get a residency set, which their command buffers hold"},
    {"KEEL_METAL_Q4_TABLE_PER_TENSOR_RESIDENCY_SET", SWITCH_FIELD(keel_q4_table_per_tensor_residency_set),
     R::on_if_set, "", "", "with `KEEL_METAL_Q4_TABLE_RESIDENCY_SET`: also one residency set per Q4 expert table"},
    {"KEEL_METAL_Q4_TABLE_QUEUE_RESIDENCY_SET", SWITCH_FIELD(keel_q4_table_queue_residency_set), R::on_if_set, "", "",
     "each layer's Q4 expert tables get a residency set on the queue"},
    {"KEEL_METAL_Q4_TABLE_BIND_ANCHORS", SWITCH_FIELD(keel_q4_table_bind_anchors), R::on_if_set, "", "",
     "a Q4 expert table's expert buffers (up to 6) are bound beside the table"},
    {"KEEL_METAL_Q4_TABLE_USE_RESOURCES", SWITCH_FIELD(keel_q4_table_use_resources), R::on_if_set, "", "",
     "each command buffer holds every expert buffer of the Q4 tables it uses"},
    {"KEEL_METAL_Q4_ADDR_USE_RESOURCES", SWITCH_FIELD(keel_q4_addr_use_resources), R::on_if_set, "", "",
     "as `KEEL_METAL_Q4_TABLE_USE_RESOURCES`"},
    {"KEEL_MOE_RECORD_SELECTED_IDS", SWITCH_FIELD(keel_moe_record_selected_ids), R::text, "",
     "a path; unset or empty: none", "file the six ids of each routed-expert call are recorded to (24-byte records)"},
    {"KEEL_MOE_REPLAY_SELECTED_IDS", SWITCH_FIELD(keel_moe_replay_selected_ids), R::text, "",
     "a path; unset or empty: none", "file of recorded ids the routed-expert calls replay in call order"},
    {"KEEL_MOE_RECORD_SELECTED_HOTLIST", SWITCH_FIELD(keel_moe_record_selected_hotlist), R::text, "",
     "a path; unset or empty: none", "file a hotlist of the selected experts is written to at exit"},
    {"KEEL_MOE_RECORD_SELECTED_HOTLIST_MERGE", SWITCH_FIELD(keel_moe_hotlist_merge), R::on_if_set, "", "",
     "the selected-expert hotlist adds the counts of the file already there"},
    {"KEEL_MOE_RECORD_SELECTED_HOTLIST_FRESH", SWITCH_FIELD(keel_moe_hotlist_fresh), R::on_if_set, "", "",
     "forbids `KEEL_MOE_RECORD_SELECTED_HOTLIST_MERGE`"},
};

#undef SWITCH_FIELD

// The on/off value of a set variable under `rule`.
bool onWhenSet(SwitchRule rule, std::string_view word, std::string_view value) {
    // The comparisons are on exact characters: case and blanks count, and a variable that is set
    // but empty has a value like any other. Without a default label, a compiler that checks
    // enumeration switches can point out a rule that was added and not handled here; such a rule
    // would otherwise fall through to the false at the end.
    switch (rule) {
        // Nothing but the word itself turns the switch on. With the word `1`, the values `01`,
        // `true`, `yes` and the empty one all leave it off. The word need not be a digit:
        // `VANTOR_KV_GROW` compares with `linear`, so `linear` is on while `Linear` and `1` are
        // off.
        case R::on_if_is: return value == word;
        // Nothing but the word itself turns the switch off. With the word `0`, the value `0` is
        // off, while `off`, `false`, `00` and the empty value are on, just as if the variable were
        // unset.
        case R::off_if_is: return value != word;
        // A prefix test: with the word `1`, the values `1`, `10` and `1x` are on, while `true`,
        // `01` and the empty value are off. The row needs a word that is not empty, because every
        // text starts with the empty one and any set value would then count as on.
        case R::on_if_begins: return value.starts_with(word);
        // The prefix test turned round: with the word `0`, the values `0`, `00` and `0.5` are off,
        // while `off` and the empty value are on. It parts from off_if_is at values such as `00`,
        // which that rule leaves on. Here an empty word would turn the switch off for any set
        // value.
        case R::off_if_begins: return !value.starts_with(word);
        // Neither the value nor the row's word is looked at, so `VLM_DEBUG=0` and an empty
        // `VLM_DEBUG=` both switch it on. Such a switch is turned off only by removing the
        // variable from the environment.
        case R::on_if_set: return true;
        // The same test as off_if_is; the two rules differ in the unset case, which onWhenUnset
        // answers with off for this one and on for the other. For a plain flag with the word `0`:
        // unset is off, `0` is off, and `1`, `off` or an empty value is on.
        case R::on_if_set_but: return value != word;
        // Text has no on/off meaning at this point. fill copies a text member without asking this
        // function, so this case is reached only when a flag member is given the text rule, and
        // the flag is then false for any value.
        case R::text: break;
    }
    // Reached through the break of the text rule. It also gives a defined result if `rule` holds a
    // number that matches none of the cases, which an enumeration object can do.
    return false;
}

// The on/off value of an unset variable under `rule`.
bool onWhenUnset(SwitchRule rule) { return rule == R::off_if_is || rule == R::off_if_begins; }

// Writes one row's result into `s`. What is stored follows from the type of the member the row
// points to, not from its rule, so the two have to agree in the table: a flag with the text rule
// would be false whatever the variable says, and a text member keeps the raw value whatever rule
// its row states. A null `value` means the variable is unset; an empty string means it is set. No
// other member is touched, so the order of rows does not matter as long as no two name the same
// member.
void fill(Switches& s, const SwitchRow& row, const char* value) {
    // The row holds its member as a variant of pointers to members. get_if gives null when the
    // variant holds another alternative, so the chain tries the plain flag, then the optional
    // flag, and leaves text to the last branch. A found `flag` is itself a pointer to the member
    // pointer, hence the double dereference in the assignment.
    if (auto* flag = std::get_if<bool Switches::*>(&row.member)) {
        // A plain flag cannot say that its variable was unset, so the rule's default is written
        // into it: on for off_if_is and off_if_begins, off for the other rules. With off_if_begins
        // and the word `0`, unset gives true, `0` gives false and `1` gives true. The null test
        // has to choose the branch before the call, because onWhenSet takes a string_view and one
        // must not be made from a null pointer.
        s.*(*flag) = value ? onWhenSet(row.rule, row.word, value) : onWhenUnset(row.rule);
    } else if (auto* chosen = std::get_if<std::optional<bool> Switches::*>(&row.member)) {
        // Keeps three states: an unset variable stays nullopt, which leaves the decision to the
        // reader, and onWhenUnset is not consulted. With the rule and word of `MX_ROW_DOTS`
        // (on_if_set_but, `0`), unset gives nullopt, `0` gives false, and `1` or an empty value
        // gives true. The flag is wrapped in an optional explicitly because a bool and nullopt
        // have no common type for the conditional operator.
        s.*(*chosen) = value ? std::optional<bool>(onWhenSet(row.rule, row.word, value)) : std::nullopt;
    } else {
        // Unlike get_if above, std::get throws std::bad_variant_access when the variant holds
        // something else. A further kind of member therefore needs a branch of its own before this
        // one, or the first row using it makes the whole reading of the switches fail.
        auto text = std::get<std::optional<std::string> Switches::*>(row.member);
        // Copies the characters, because the pointer belongs to the lookup: a later setenv or
        // putenv may change or release what getenv returned. The text is kept exactly as given,
        // neither trimmed nor parsed, so a malformed number is the reader's to deal with. An empty
        // value becomes an optional that holds an empty string, distinct from the nullopt of an
        // unset variable. Rows rely on that difference: `MINIMAX_H3_VISION_BLOCKS` is documented
        // as on when empty and off when unset.
        s.*text = value ? std::optional<std::string>(value) : std::nullopt;
    }
}

// Owns the live record. The reference is mutable because ScopedSwitches has to exchange the
// contents; readers get the same object through switches(), which adds the const. As a static
// inside a function the record is built at the first call, so it is ready even for a caller that
// runs during the static initialisation of another source file, whatever order those take.
Switches& processRecord() {
    // Runs once; threads that arrive during the first call wait until it has finished. The
    // environment is not read for this record again, so a variable set before the first call
    // counts and one set later has no effect. An option that exports a variable, as `--dspark`
    // does with `VANTOR_DSV4_DSPARK`, therefore has to do so before anything asks for a switch.
    // getenv gives null for a missing variable, which is the mark for unset that fill expects, and
    // an empty string for one that is set but empty.
    static Switches record = readSwitches([](const char* name) { return std::getenv(name); });
    return record;
}

}  // namespace

// The span views a constexpr array with static storage, so it stays valid for the whole run and
// can be kept. Rows come in the table's own order, grouped by topic and not sorted by name, so
// finding a variable means walking them. readSwitches walks the same rows, which means that
// documentation made from this span covers exactly the variables that fill the record.
std::span<const SwitchRow> switchTable() { return kTable; }

// Builds a new record without touching the process-wide one, so a caller can try out an
// environment of its own: a lookup that answers `1` for `MX_EAGER` and null for the rest gives a
// record with mx_eager on and the other table members in their unset state. The text a lookup
// returns has to live only until its row is filled, since fill copies what it keeps. Only names in
// the table are asked for, so a misspelt variable goes unnoticed.
Switches readSwitches(const EnvironmentLookup& lookup) {
    // The loop writes each member that a row names, for unset variables too, so the unset state of
    // those members comes from the row's rule and member type and not from the initialisers in
    // Switches. Changing such an initialiser has no effect on the result; a member that no row
    // names keeps it.
    Switches s;
    // One lookup per row, in table order. If two rows named the same member, the later one would
    // win even with its variable unset, and so wipe out what the earlier one had read. That is why
    // a second name for a switch has a member of its own, as `KEEL_ROCM_DECODE_STAGE_PROFILE` has
    // beside `KEEL_METAL_DECODE_STAGE_PROFILE`, and its reader has to combine the two.
    for (const SwitchRow& row : kTable) fill(s, row, lookup(row.variable));
    return s;
}

// The reference stays valid for the whole run, because ScopedSwitches assigns into the same
// object; a reference kept from earlier shows the new values. What was taken out of the record
// does not follow: a copied flag keeps its old value, and a pointer or view into one of the texts
// may dangle once the contents have been exchanged. No lock is taken here.
const Switches& switches() { return processRecord(); }

namespace {
// Counts the changes of the process record: each ScopedSwitches adds one when it begins and one
// when it ends. It is initialised with a constant, so it already reads 0 while other static
// objects are being constructed. Being atomic covers this number only, not the record it speaks
// for.
std::atomic<std::uint64_t> generation{0};
}  // namespace

// For code that keeps something worked out from switches(): store this number beside it, compare
// on each use, and work it out again when they differ. Take the number before reading the record;
// then a change in between leaves an old number that fails the next comparison, where the other
// order would label old values as current. One scope takes the number from 0 to 1 and, at its end,
// to 2. Odd or even says nothing about an active scope: inside two nested ones it is 2 as well.
std::uint64_t switchesGeneration() { return generation.load(); }

// `replacement` takes the place of the whole record, not of single switches: to alter one, copy
// switches(), change the member and pass the copy. A default-made Switches would drop everything
// read from the environment. If no switch was asked for before, processRecord() reads the
// environment here first, so saved_ gets the real values. The exchange moves the old contents out
// and the new ones in without a lock, so no other thread may be using the record at that moment.
ScopedSwitches::ScopedSwitches(Switches replacement) : saved_(std::exchange(processRecord(), std::move(replacement))) {
    // Comes after the exchange, which the initialiser list has already finished. Were the count
    // raised first, code comparing it in between would work out its value from the old record,
    // store it under the new number and never notice the change.
    ++generation;
}

// Scopes have to end in the reverse order of their start, as nested blocks do. If A starts and
// then B, A holds the environment's record and B holds A's. Ending A first would bring the
// environment's record back while B is still active, and the end of B would then install A's
// record and leave it there for the rest of the run.
ScopedSwitches::~ScopedSwitches() {
    // Brings back the contents found when the scope began and does not read the environment again,
    // so variables changed in the meantime stay without effect. Moving is enough because saved_ is
    // not used after this. As at the start of the scope, no other thread may be using the record
    // during the assignment.
    processRecord() = std::move(saved_);
    // The end of a scope is a change too: without this step, values cached inside it would still
    // match the number and outlive it. Counting up instead of back down matters as well. If the
    // number returned from 1 to 0, the next scope would reach 1 again, and a value cached in the
    // first scope would pass as current in the second.
    ++generation;
}

}  // namespace base
