#pragma once
// Environment switches: the VANTOR_*, MX_* and KEEL_* variables that turn
// kernel paths, traces and tuning knobs on or off. The environment is read
// once, on first use, into one record; every reader asks the record, never
// the environment.
//
//   if (base::switches().swiglu_fused) ...
//
// One table (switchTable) names each variable, the field it fills, the rule
// that turns its text into the field and what it does: readSwitches parses by
// it and docs/tuning.md prints it. An on/off switch becomes a bool with the
// rule its reader has always used (some turn off on exactly "0", some on any
// value starting with "0"). A switch that carries a value (a number, a path)
// keeps its text, and the module that uses it parses it. Tests replace the
// record in-process with ScopedSwitches instead of setting environment
// variables.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace base {

struct Switches {
    // The array runtime.
    bool mx_eager = false;
    std::optional<std::string> mx_simd;
    bool mx_amx = true;
    std::optional<bool> mx_row_dots;

    // Kernel paths of the decoder and the KV cache.
    bool fused_256 = true;
    bool fused_256_causal = true;
    bool qk_norm_rope_fused = true;
    bool swiglu_fused = true;
    bool gdn_blocked = true;
    bool prefill_dq_gemm = true;
    bool sliding_block_trim = true;
    bool f16_narrow_1d = true;
    bool loop_trim = true;
    bool kv_attn_fused = true;
    bool kv_attn_kernel = true;
    bool traced_decode = true;

    // Verify-pass products, reserved tokens, traces and growth.
    bool verify_qmm = true;
    bool verify_qmm_nax = true;
    bool verify_qmm_nax_mixed = true;
    bool suppress_reserved = true;

    bool force_gpu_family_fallback = false;
    bool prefill_trace = false;
    bool kv_grow_linear = false;
    bool force_batched = false;
    bool compile_forward = false;

    // Mixture-of-experts paths.
    bool moe_gather_decode = false;
    bool moe_batched_decode = false;
    bool moe_gateup_fused = true;
    bool moe_down_reduce_fused = true;
    bool moe_gather_qmv_off = false;
    bool moe_router_fused = true;
    bool decode_profile = false;
    bool add_rmsnorm_fused = false;

    // Block-diffusion text decoding.
    bool diffusion_trace = false;

    // Attention and head paths of the expert families.
    bool fused_qkv = false;
    bool attn_gate_fused = false;
    bool lmhead_prune = false;
    bool lmhead_prune_trace = false;

    // Multi-token-prediction decoding.
    bool mtp_adaptive = true;
    bool mtp_batch_corr = true;
    bool mtp_early_dispatch = true;
    bool mtp_livecost = true;
    bool mtp_trace = false;
    bool mtp_draft_greedy = true;
    bool mtp_predraft = true;
    bool mtp_ext_dry = true;
    bool mtp_ev_seed = true;
    std::optional<std::string> mtp_ev_costs;
    std::optional<std::string> mtp_draft_head_bits;

    // Switches with a value, parsed by the module that reads them.
    std::optional<std::string> fused_256_budget;
    std::optional<std::string> decode_attn_quant;
    std::optional<std::string> kv_attn_min_tk;
    std::optional<std::string> decode_attn_quant_nvfp4_from;
    std::optional<std::string> decode_async_ladder;
    std::optional<std::string> gdn_block_t;
    std::optional<std::string> vqmm_bn;
    std::optional<std::string> vqmm_kparts;
    std::optional<std::string> verify_qmm_nax_min_m;
    std::optional<std::string> prefill_chunk;
    std::optional<std::string> wired;
    std::optional<std::string> wired_slack_mb;
    std::optional<std::string> dsv4_prefill_sub;
    std::optional<std::string> raw_dump_file;
    std::optional<std::string> cache_limit;
    std::optional<std::string> dispatch_probe;
    std::optional<std::string> layer_cap;
    std::optional<std::string> decode_fwd_ubench;
    std::optional<std::string> llama_threads;
    // Warm-ups of the speculative decoders' runtime gates.
    std::optional<std::string> spec_gate_warmup;
    std::optional<std::string> spec_yield_warmup;

    // Model-specific variables of the media packs.
    std::optional<std::string> minimax_h3_adaln_precompute;
    std::optional<std::string> minimax_h3_vision_mrope;
    std::optional<std::string> minimax_h3_vision_deepstack;
    std::optional<std::string> minimax_h3_vision_blocks;
    std::optional<std::string> minimax_h3_step_cache;
    std::optional<std::string> minimax_h3_attn_bcast;
    std::optional<std::string> minimax_h3_ablate;
    std::optional<std::string> minimax_h3_sparse_attn;
    std::optional<std::string> ltx_gemma_dir;
    bool ltx_staged = false;
    bool ltx_stream = false;
    std::optional<std::string> ltx_audio_dir;
    bool ltx_audio_trace = false;
    std::optional<std::string> ltx_embed_cache;
    bool ltx_tiled_decode = false;
    bool ltx_debug_genaudio = false;
    std::optional<std::string> lowmem;
    std::optional<std::string> nsfw_threshold;
    bool tts_speaker_cache = true;
    bool tts_gpu_predict = true;
    bool tts_cp_cache = true;
    bool tts_compile = true;
    std::optional<std::string> tts_async_stride;
    bool tts_trace = false;
    bool tts_add_rmsnorm = true;
    std::optional<std::string> hy3d_paint_dir;
    std::optional<std::string> mf_dq_gemm;

    // The image program.
    bool pictrel_disable_fused_kernels = false;
    bool vlm_debug = false;

    // Block drafters and the DeepSeek-V4 draft stages.
    bool dflash = true;
    bool dflash_trace = false;
    bool dflash_sampled_drafts = false;
    std::optional<std::string> dsv4_dspark;
    std::optional<std::string> dsv4_dspark_conf;
    bool dsv4_dspark_stoch = true;
    bool dsv4_moe_route_gpu = true;
    bool dsv4_comp_defer = true;
    bool dsv4_trace = false;
    std::optional<std::string> dsv4_layer_cap;
    bool dsv4_skip_moe = false;
    bool dspark_trace = false;
    bool dspark_profile = false;
    std::optional<std::string> dflash_quant_bits;
    std::optional<std::string> dflash_draft_head_bits;
    std::optional<std::string> dflash_gate_warmup;

    // The keel engine's CPU pool size, graph sizing, memory guard and expert-streaming maps.
    std::optional<std::string> keel_threads;
    std::optional<std::string> keel_metal_prefill_chunk;
    std::optional<std::string> keel_metal_graph_raw_cap;
    // The keel GPU graph's token driver: the early flush and the token profile.
    std::optional<std::string> keel_metal_graph_token_split_layers;
    bool keel_metal_graph_token_profile = false;
    std::optional<std::string> keel_dspark_verify_split_head;
    bool keel_dspark_verify_tops_check = false;
    bool keel_dspark_verify_selected_profile = false;
    bool keel_dspark_no_verify_selected_profile = false;
    bool keel_dspark_verify_profile = false;
    // The keel MTP speculative step: its verifier choices, margin and logs.
    bool keel_mtp_strict = false;
    bool keel_mtp_batch_verify = false;
    bool keel_mtp_exact_replay = false;
    bool keel_mtp_force_snapshot = false;
    bool keel_mtp_capture_prefix1 = false;
    std::optional<std::string> keel_mtp_min_margin;
    bool keel_mtp_full_logits = false;
    bool keel_mtp_conf_log = false;
    bool keel_mtp_timing = false;
    bool keel_mtp_spec_log = false;
    bool keel_mtp_probe = false;
    // The keel DSpark drafter: its draft preparation and stage computations.
    std::optional<std::string> keel_dspark_probe;
    std::optional<std::string> keel_dspark_fake_argmax_proposal;
    bool keel_dspark_scheduler = true;
    bool keel_dspark_spec_log = false;
    std::optional<std::string> keel_dspark_stats;
    bool keel_dspark_prop_profile = false;
    std::optional<std::string> keel_dspark_no_markov;
    std::optional<std::string> keel_dspark_disable_fused_cpu_markov_argmax;
    std::optional<std::string> keel_dspark_disable_reuse_confidence0_markov;
    bool keel_dspark_disable_final_output_alias = false;
    bool keel_dspark_stage_profile = false;
    std::optional<std::string> keel_dspark_stage_profile_stage;
    // The keel DSpark step's scheduler.
    std::optional<std::string> keel_dspark_scheduler_window;
    std::optional<std::string> keel_dspark_scheduler_min_avg_milli;
    std::optional<std::string> keel_dspark_scheduler_max_ms_per_accept_milli;
    std::optional<std::string> keel_dspark_scheduler_max_extra_saved_ratio_milli;
    std::optional<std::string> keel_dspark_scheduler_break_even_window;
    std::optional<std::string> keel_dspark_scheduler_skip;
    std::optional<std::string> keel_dspark_scheduler_slow_skip;
    std::optional<std::string> keel_dspark_scheduler_no_draft_skip;
    std::optional<std::string> keel_dspark_scheduler_short_accept_no_draft_skip;
    std::optional<std::string> keel_dspark_scheduler_cold_low_confidence_milli;
    std::optional<std::string> keel_dspark_scheduler_cold_low_confidence_skip;
    std::optional<std::string> keel_dspark_scheduler_tail_min_tokens;
    // The keel GPU graph's prefill drivers and their policy.
    std::optional<std::string> keel_metal_gpu_batch_embed_min;
    bool keel_metal_graph_prefill_profile = false;
    bool keel_metal_graph_prefill_split_profile = false;
    std::optional<std::string> keel_metal_graph_output_row;
    bool keel_metal_no_prefill_kernel_warmup = false;
    bool keel_metal_disable_streaming_cold_decode_prefill = false;
    bool keel_metal_disable_streaming_decode_prefill = false;
    bool keel_stream_no_static_map_state_cache = false;
    bool keel_stream_no_layer_batch = false;
    bool keel_stream_no_static_decode_map = false;
    bool keel_stream_decode_readahead = false;
    bool keel_stream_no_decode_readahead = false;
    bool keel_stream_madvise_willneed = false;
    bool keel_stream_no_madvise_willneed = false;
    bool keel_stream_iq2_cpu_router = false;
    bool keel_stream_no_iq2_cpu_router = false;
    bool keel_stream_iq2_cpu_router_profile = false;
    std::optional<std::string> keel_pro_q4_cpu_router;
    bool keel_pro_q4_cpu_router_profile = false;
    std::optional<std::string> keel_q4_selected_overlap_shared;
    bool keel_stream_no_selected_shared_overlap = false;
    bool keel_no_iq2_selected_shared_overlap = false;
    bool keel_stream_no_selected_async_load = false;
    bool keel_stream_no_selected_async_early_commit = false;
    bool keel_stream_selected_readahead_shared_delay = false;
    bool keel_stream_no_selected_readahead_shared_delay = false;
    bool keel_stream_selected_readahead_profile = false;
    std::optional<std::string> keel_metal_streaming_decode_prefill_max;
    std::optional<std::string> keel_metal_resume_prefill_min;
    std::optional<std::string> keel_metal_q4_pro_map_groups;
    std::optional<std::string> keel_glm_memory_guard;
    std::optional<std::string> keel_glm_memory_guard_fraction;
    std::optional<std::string> keel_glm_memory_guard_reserve_gb;
    std::optional<std::string> keel_glm_memory_guard_report;
    bool keel_glm_disable_streaming_expert_cache = false;
    bool keel_moe_write_clamped_act = false;
    bool keel_disable_routed_pair_swiglu_fusion = false;
    bool keel_disable_iq2_selected_expert_views = false;
    bool keel_disable_iq2_stream_addr_table = false;
    bool keel_decode_profile_detail = false;
    // The keel GPU one-token routed MoE's paths.
    bool keel_q4_table_model_residency_set = false;
    bool keel_use_queue_residency_set = false;
    bool keel_q4_selected_shared_event = false;
    bool keel_no_q4_selected_expert_views = false;
    bool keel_q4_selected_transient_views = false;
    bool keel_q4_selected_base_views = false;
    bool keel_q4_selected_exact_views = false;
    bool keel_q4_grouped_experts = false;
    bool keel_no_q4_grouped_experts = false;
    bool keel_q4_grouped_cache_views = false;
    bool keel_no_q4_grouped_boundary = false;
    bool keel_q4_group6 = false;
    bool keel_no_q4_group6 = false;
    bool keel_q4_group8 = false;
    bool keel_no_q4_group8 = false;
    bool keel_q4_group24 = false;
    bool keel_no_q4_group24 = false;
    bool keel_q4_group24_exact_views = false;
    bool keel_q4_group24_base_views = false;
    bool keel_q4_exact_tensor_id = false;
    bool keel_no_q4_exact_tensor_id = false;
    bool keel_no_q4_exact_boundary = false;
    bool keel_no_q4_table_boundary = false;
    bool keel_q4_gather_slots = false;
    bool keel_no_q4_gather_slots = false;
    bool keel_glm_tp_debug = false;
    std::optional<std::string> keel_glm_decode_flush_interval;
    std::optional<std::string> keel_glm_decode_ablate;
    std::optional<std::string> keel_glm_logit_dump;
    std::optional<std::string> keel_glm_kv_dump;
    std::optional<std::string> keel_glm_prefill_trunc;
    std::optional<std::string> keel_glm_tp_exact_prefill_max;
    std::optional<std::string> keel_glm_resume_prefill_min;
    bool keel_glm_sync_trace = false;
    bool keel_glm_mtp_probe = false;
    std::optional<std::string> keel_glm_hidden_dump;
    std::optional<std::string> keel_glm_hidden_dump_layer;
    // The keel GPU GLM graph under SSD streaming: its maps, token-major prefill and timing report.
    bool keel_metal_glm_streaming_decode_full_layer_map = false;
    bool keel_glm_streaming_decode_full_layer_map = false;
    bool keel_glm_no_streaming_token_prefill = false;
    bool keel_metal_glm_no_streaming_token_prefill = false;
    std::optional<std::string> keel_metal_glm_streaming_token_prefill_max;
    std::optional<std::string> keel_glm_streaming_token_prefill_max;
    bool keel_glm_no_prefill_full_layer = false;
    std::optional<std::string> keel_glm_prefill_full_layer_min_tokens;
    bool keel_glm_streaming_async_profile = false;
    bool keel_glm_streaming_async_load = false;
    bool keel_glm_no_streaming_async_load = false;
    bool keel_selected_profile = false;
    bool keel_q4_selected_profile = false;
    std::optional<std::string> keel_selected_profile_layer;
    std::optional<std::string> keel_q4_selected_profile_layer;
    std::optional<std::string> keel_moe_one_stage_profile;
    std::optional<std::string> keel_moe_one_stage_profile_layer;
    std::optional<std::string> keel_moe_stage_profile_filter;
    bool keel_stream_split_profile = false;
    // The keel GPU router's variants.
    bool keel_no_router_select_fusion = false;
    bool keel_router_simd_finalize = false;
    bool keel_router_simd_weights = false;
    bool keel_no_m3_router_simd_finalize = false;
    bool keel_no_m3_router_simd_weights = false;
    bool keel_router_weights_batch = false;
    bool keel_no_m3_router_weights_batch = false;
    // The keel engine's layer-major CPU prefill: its paths, chunk, profile lines and batched steps.
    bool keel_no_batched_attn = false;
    bool keel_no_shared_batch_ffn = false;
    bool keel_parallel_ffn = false;
    std::optional<std::string> keel_prefill_batch;
    bool keel_prefill_profile_detail = false;
    bool keel_prefill_profile_token = false;
    std::optional<std::string> keel_batched_rope_max;
    bool keel_no_batched_rope = false;
    // The keel GPU routed experts of a token batch: its fused gate/up variants.
    bool keel_moe_mm_id_pair_swiglu = false;
    bool keel_no_moe_mm_id_pair_swiglu = false;
    bool keel_no_tiny_pair_swiglu_fusion = false;
    bool keel_q4_batch_expert_table = false;
    bool keel_no_q4_batch_expert_table = false;
    std::optional<std::string> keel_moe_stage_profile;
    std::optional<std::string> keel_moe_stage_profile_layer;
    // The keel engine's instance lock, expert profile outputs and automatic streaming cache.
    std::optional<std::string> keel_lock_file;
    std::optional<std::string> keel_expert_profile;
    std::optional<std::string> keel_expert_hotlist;
    std::optional<std::string> keel_ssd_auto_cache_pct;
    // The keel GPU graph's layer page-in jobs and expert cache seeding under SSD streaming.
    std::optional<std::string> keel_prefill_layer_prepare_threads;
    std::optional<std::string> keel_prefill_layer_pagein_threads;
    bool keel_no_prefill_layer_prepare = false;
    bool keel_no_prefill_layer_pread = false;
    bool keel_prefill_layer_readahead = false;
    bool keel_no_prefill_layer_readahead = false;
    bool keel_no_prefill_layer_madvise = false;
    bool keel_prefill_layer_pagein = false;
    bool keel_no_prefill_layer_pagein = false;
    bool keel_prefill_layer_pagein_profile = false;
    bool keel_prefill_layer_pread_profile = false;
    bool keel_prefill_layer_madvise_profile = false;
    bool keel_prefill_layer_readahead_profile = false;
    std::optional<std::string> keel_prefill_layer_prepare_ahead;
    bool keel_prefill_layer_prepare_no_overlap = false;
    bool keel_prefill_layer_pagein_no_overlap = false;
    bool keel_no_prefill_layer_prepare_overlap = false;
    bool keel_no_prefill_layer_pagein_overlap = false;
    std::optional<std::string> keel_stream_expert_hotlist;
    bool keel_no_stream_expert_hotlist = false;
    bool keel_stream_expert_hotlist_profile = false;
    std::optional<std::string> keel_stream_auto_preload_cap;
    bool keel_prefill_cache_seed = false;
    std::optional<std::string> keel_prefill_cache_seed_k;
    bool keel_prefill_cache_seed_profile = false;
    bool keel_prefill_selected_readahead = false;
    bool keel_no_prefill_selected_readahead = false;
    std::optional<std::string> keel_prefill_selected_readahead_gap;
    bool keel_prefill_selected_readahead_profile = false;
    bool keel_prefill_selected_profile = false;
    bool keel_no_prefill_selected_profile = false;
    bool keel_prefill_selected_readahead_shared = false;
    bool keel_no_prefill_selected_readahead_shared = false;
    bool keel_prefill_selected_pagein = false;
    bool keel_no_prefill_selected_pagein = false;
    bool keel_prefill_selected_madvise = false;
    bool keel_no_prefill_selected_madvise = false;
    bool keel_prefill_selected_pagein_profile = false;
    bool keel_prefill_selected_madvise_profile = false;
    std::optional<std::string> keel_prefill_selected_prepare_gap;
    std::optional<std::string> keel_prefill_selected_prepare_threads;
    std::optional<std::string> keel_prefill_selected_madvise_threads;
    // The keel engine's distributed coordinator: socket options, prefill chunking and pipeline, decode profile.
    std::optional<std::string> keel_dist_socket_buffer_mb;
    std::optional<std::string> keel_dist_socket_timeout_sec;
    std::optional<std::string> keel_dist_hop_deadline_ms;
    std::optional<std::string> keel_dist_prefill_chunk;
    std::optional<std::string> keel_dist_prefill_window;
    std::optional<std::string> keel_dist_prefill_send_depth;
    bool keel_dist_disable_prefill_pipeline = false;
    bool keel_dist_disable_prefill_ack_only = false;
    bool keel_dist_decode_profile = false;
    // The keel GPU runtime's expert streaming: reads, storage, eviction, address paths and timing totals.
    std::optional<std::string> keel_stream_pread_threads;
    bool keel_stream_pread_pool = true;
    bool keel_stream_no_readahead = false;
    bool keel_stream_no_early_load = false;
    bool keel_glm_stream_no_early_load = false;
    bool keel_stream_early_load_profile = false;
    bool keel_stream_pread_profile = false;
    std::optional<std::string> keel_stream_slab_mb;
    bool keel_stream_no_slabs = false;
    bool keel_stream_no_combined_buffer = false;
    bool keel_stream_evict_dontneed = false;
    bool keel_stream_no_evict_dontneed = false;
    bool keel_stream_evict_dontneed_profile = false;
    bool keel_stream_addr_table = false;
    bool keel_stream_no_addr_table = false;
    bool keel_stream_masked_addr = false;
    bool keel_stream_no_masked_addr = false;
    bool keel_stream_hit_validator = false;
    bool keel_stream_no_hit_validator = false;
    bool keel_stream_compact_addr = false;
    bool keel_stream_no_compact_addr = false;
    bool keel_stream_full_addr_table = false;
    bool keel_stream_no_full_addr_table = false;
    bool keel_stream_prefill_batch_addr = false;
    bool keel_stream_no_prefill_batch_addr = false;
    std::optional<std::string> keel_stream_prefill_batch_addr_min;
    std::optional<std::string> keel_stream_prefill_batch_addr_max;
    bool keel_stream_prefill_batch_addr_profile = false;
    bool keel_stream_timing_summary = false;
    bool keel_stream_profile_summary = false;
    bool keel_stream_no_timing_summary = false;
    // The keel GPU runtime: its device, kernel library, batches, copies, tensors and model views.
    std::optional<std::string> keel_gpu_device;
    std::optional<std::string> keel_gpu_validation;
    std::optional<std::string> keel_metal_math_safe;
    std::optional<std::string> keel_metal_hc_stable;
    std::optional<std::string> keel_metal_norm_rsqrt_disable;
    std::optional<std::string> keel_metal_kv_raw_f32;
    std::optional<std::string> keel_metal_rope_exp2_log2;
    std::optional<std::string> keel_glm_no_decode_kv_group4;
    bool keel_glm_router_no_exact_bias_view = false;
    std::optional<std::string> keel_glm_prefill_full_layer;
    std::optional<std::string> keel_glm_moe_one_stage_profile;
    std::optional<std::string> keel_glm_moe_one_stage_profile_layer;
    std::optional<std::string> keel_glm_moe_stage_profile_filter;
    bool keel_glm_no_stream_split = false;
    bool keel_glm_no_stream_grouped_addr = false;
    bool keel_gpu_no_hot_pipeline_statics = false;
    bool keel_gpu_busy_profile = false;
    std::optional<std::string> keel_gpu_no_contig_f16_copy;
    std::optional<std::string> keel_gpu_no_contig_f16_f16_copy;
    bool keel_gpu_no_token_embed_exact_view = false;
    bool keel_gpu_trace_allocs = false;
    std::optional<std::string> keel_gpu_model_view_max_gib;
    std::optional<std::string> keel_gpu_warmup_stride_mb;
    std::optional<std::string> keel_gpu_warmup_stride_kb;
    bool keel_gpu_no_residency = false;
    bool keel_gpu_no_model_warmup = false;
    std::optional<std::string> keel_gpu_stream_map_trace;
    bool keel_gpu_q8_decode_exact_views = false;
    bool keel_gpu_no_q8_decode_exact_views = false;
    std::optional<std::string> keel_gpu_q8_decode_exact_view_max_mib;
    // The keel GPU dense products' variants.
    std::optional<std::string> keel_gpu_q8_mv_nsg;
    std::optional<std::string> keel_gpu_q8_mv_rows;
    std::optional<std::string> keel_gpu_q8_mv_ext_max_tokens;
    bool keel_gpu_output_q8_nr4 = false;
    bool keel_gpu_no_m3_output_q8_nr4 = false;
    bool keel_gpu_q8_decode_mpp = false;
    bool keel_gpu_no_q8_decode_mpp = false;
    bool keel_gpu_no_q4_mv_classic = false;
    bool keel_gpu_compressor_pair_nr4 = false;
    bool keel_gpu_no_compressor_store_one = false;
    bool keel_gpu_compressor_ape_add = false;
    bool keel_gpu_no_m3_compressor_ape_add = false;
    bool keel_gpu_compressor_pair_store = false;
    bool keel_gpu_no_m3_compressor_pair_store = false;
    bool keel_gpu_no_compressor_pair_proj = false;
    bool keel_gpu_compressor_direct_pool = false;
    bool keel_gpu_no_m3_compressor_direct_pool = false;
    bool keel_gpu_compressor_pack_fusion = false;
    bool keel_gpu_no_m3_compressor_pack_fusion = false;
    bool keel_gpu_decode_norm_exact_views = false;
    bool keel_gpu_no_decode_norm_exact_views = false;
    bool keel_gpu_no_glm_qklow_sg = false;
    bool keel_gpu_glm_qklow_debug = false;
    bool keel_gpu_hc_rms_scale_proj = false;
    bool keel_gpu_no_m3_hc_rms_scale_proj = false;
    bool keel_gpu_zero_prefix_mask_cache = false;
    bool keel_gpu_no_m3_zero_prefix_mask_cache = false;
    bool keel_gpu_gathered_kv_stage = false;
    bool keel_gpu_no_m3_gathered_kv_stage = false;
    bool keel_gpu_require_gathered_kv_stage = false;
    bool keel_gpu_no_m3_gathered_kv_pad_fusion = false;
    bool keel_gpu_shared_kv_pad = false;
    bool keel_gpu_no_m3_shared_kv_pad = false;
    bool keel_gpu_persistent_zero_attn_mask = false;
    bool keel_gpu_no_m3_persistent_zero_attn_mask = false;
    bool keel_gpu_flash_attn_stage_profile = false;
    std::optional<std::string> keel_gpu_flash_attn_stage_profile_filter;
    std::optional<std::string> keel_gpu_q4_expert_group_size;
    bool keel_gpu_no_attn_out_low_direct = false;
    bool keel_gpu_attn_out_stage_profile = false;
    std::optional<std::string> keel_gpu_q8_prefill_profile;
    std::optional<std::string> keel_gpu_q8_prefill_profile_filter;
    bool keel_gpu_f32_decode_exact_views = false;
    bool keel_gpu_no_f32_decode_exact_views = false;
    std::optional<std::string> keel_gpu_f32_decode_exact_view_max_mib;
    std::optional<std::string> keel_gpu_exact_view_cache_gib;
    std::optional<std::string> keel_gpu_exact_view_cache_mib;
    bool keel_gpu_exact_view_cache_profile = false;
    bool keel_gpu_memory_report = false;
    bool keel_stream_layer_stats = false;
    bool keel_stream_layer_stats_delta = false;
    // The keel GPU operation encoders: rotary tail and hyper-connection variants.
    bool keel_gpu_rope_affine_pair = false;
    bool keel_gpu_rope_inplace_pair = false;
    bool keel_gpu_no_m3_rope_inplace_pair = false;
    bool keel_gpu_no_m3_rope_shared_coeff = false;
    bool keel_gpu_no_m3_rope_affine_pair = false;
    bool keel_gpu_output_hc_weights4 = false;
    bool keel_gpu_no_m3_output_hc_weights4 = false;
    bool keel_gpu_require_output_hc_weights4 = false;
    bool keel_gpu_output_hc_sum_norm = false;
    bool keel_gpu_no_m3_output_hc_sum_norm = false;
    bool keel_gpu_require_output_hc_sum_norm = false;
    // The keel GPU graph driver: fusions, stage profiles and debug dumps.
    bool keel_gpu_no_shared_gate_up_fusion = false;
    bool keel_gpu_no_qkv_pair = false;
    std::optional<std::string> keel_gpu_no_hc_fusion;
    std::optional<std::string> keel_gpu_no_hc_norm_fusion;
    std::optional<std::string> keel_gpu_no_batch_hc_norm_fusion;
    std::optional<std::string> keel_gpu_batch_hc_norm_fusion;
    std::optional<std::string> keel_gpu_hc_norm_fusion_check;
    std::optional<std::string> keel_gpu_hc_norm_fusion_check_tol;
    std::optional<std::string> keel_gpu_no_qkv_norm_fusion;
    std::optional<std::string> keel_gpu_no_qkv_pair_proj;
    std::optional<std::string> keel_gpu_no_kv_fusion;
    std::optional<std::string> keel_gpu_no_attn_out_hc_fusion;
    std::optional<std::string> keel_gpu_no_shared_down_hc_fusion;
    std::optional<std::string> keel_gpu_indexer_sparse_threshold;
    std::optional<std::string> keel_tp_ablate;
    bool keel_gpu_no_compressor_prefill_batch = false;
    bool keel_gpu_q_stage_profile = false;
    std::optional<std::string> keel_gpu_decode_stage_profile;
    std::optional<std::string> keel_gpu_decode_stage_profile_layer;
    std::optional<std::string> keel_rocm_decode_stage_profile;
    std::optional<std::string> keel_rocm_decode_stage_profile_layer;
    std::optional<std::string> keel_gpu_layer_stage_profile;
    std::optional<std::string> keel_gpu_layer_stage_profile_layer;
    std::optional<std::string> keel_rocm_layer_stage_profile;
    std::optional<std::string> keel_rocm_layer_stage_profile_layer;
    bool keel_gpu_indexer_stage_profile = false;
    bool keel_gpu_output_stage_profile = false;
    std::optional<std::string> keel_gpu_graph_dump_prefix;
    std::optional<std::string> keel_gpu_graph_dump_name;
    std::optional<std::string> keel_gpu_graph_dump_layer;
    std::optional<std::string> keel_gpu_graph_dump_pos;
    bool keel_gpu_graph_dump_trace = false;
    // The keel GPU runtime's Q4 expert tables, residency sets and selected-expert files.
    bool keel_q4_selected_expert_views = false;
    bool keel_pro_q4_selected_expert_views = false;
    bool keel_q4_expert_table = false;
    bool keel_q4_expert_address_table = false;
    bool keel_pro_q4_table_auto = false;
    bool keel_no_pro_q4_table_auto = false;
    bool keel_no_q4_expert_table = false;
    bool keel_pro_q4_address_auto = false;
    bool keel_no_pro_q4_address_auto = false;
    bool keel_no_q4_expert_address_table = false;
    bool keel_no_pro_q4_table_preload = false;
    std::optional<std::string> keel_q4_table_group_size;
    bool keel_q4_table_profile = false;
    bool keel_q4_table_residency_set = false;
    bool keel_q4_table_per_tensor_residency_set = false;
    bool keel_q4_table_queue_residency_set = false;
    bool keel_q4_table_bind_anchors = false;
    bool keel_q4_table_use_resources = false;
    bool keel_q4_addr_use_resources = false;
    std::optional<std::string> keel_moe_record_selected_ids;
    std::optional<std::string> keel_moe_replay_selected_ids;
    std::optional<std::string> keel_moe_record_selected_hotlist;
    bool keel_moe_hotlist_merge = false;
    bool keel_moe_hotlist_fresh = false;

    bool operator==(const Switches&) const = default;
};

// How a variable's text becomes its field. An on/off rule fills a bool, or an
// optional bool that stays empty while the variable is unset; `text` fills an
// optional string.
enum class SwitchRule {
    on_if_is,       // on when the value is exactly `word`
    off_if_is,      // on unless the value is exactly `word`
    on_if_begins,   // on when the value begins with `word`
    off_if_begins,  // on unless the value begins with `word`
    on_if_set,      // on for any value, even an empty one
    on_if_set_but,  // on for any value but exactly `word`
    text,           // the value's text, parsed by the module that reads it
};

using SwitchField =
    std::variant<bool Switches::*, std::optional<bool> Switches::*, std::optional<std::string> Switches::*>;

struct SwitchRow {
    const char* variable;
    const char* field;  // the member's name, for the documentation
    SwitchField member;
    SwitchRule rule;
    const char* word;         // what the rule compares the value with ("" for on_if_set and text)
    const char* values;       // for a text switch or an optional bool: the values its reader takes and what unset means
    const char* description;  // what the switch does, in one line
};

// Every switch, in the order of the record.
std::span<const SwitchRow> switchTable();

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
