#pragma once
// The engine record: the main and support models, the vocabulary, the bound
// weights, the options after their clamps and defaults, and the facts memory
// planning reads. keel_engine_open fills it; everything else reads it.
#include <cstdint>

#include "keel/keel.h"
#include "keel/keel_expert_profile.h"
#include "keel/keel_gguf.h"
#include "keel/keel_machine.h"
#include "keel/keel_support.h"
#include "keel/keel_tp.h"
#include "keel/keel_vocab.h"
#include "keel/keel_weights.h"

struct keel_gpu_graph;

// Placement entries: 0 for tensors of no layer, 1..n_layer the layers,
// n_layer + 1 the output head and the next-token-prediction tensors.
constexpr std::uint32_t KEEL_PLACEMENT_ENTRIES = KEEL_MAX_LAYERS + 2;

// Where each entry runs: a GPU index, or -1 for the CPU.
struct keel_placement {
    std::int32_t tiers[KEEL_PLACEMENT_ENTRIES];
    std::uint32_t entry_count;
    bool multi_tier;
};

// Locked anonymous memory that makes the machine look busier; both 0 when none.
struct keel_memory_ballast {
    void* address;
    std::uint64_t length;
};

struct keel_engine {
    keel_model model;
    keel_model support;  // fd -1 when there is none
    keel_vocab vocab;
    keel_weights weights;
    mtp_weights mtp;
    dspark_weights dspark;
    std::uint32_t backend;
    std::uint32_t support_kind;     // KEEL_SUPPORT_*
    std::uint32_t support_stages;   // DSpark stages; at least 1 for MTP
    std::int32_t mtp_draft_tokens;  // 1..16
    float mtp_min_margin;
    float dspark_confidence;
    std::int32_t power;                  // 1..100
    std::uint32_t prefill_chunk;         // 0: chosen per context
    bool ssd_streaming;                  // routed experts stream from the file
    bool quality;                        // fast GPU kernel variants avoided, verification strict
    bool no_hotlist_seed;                // sessions never seed the expert cache from a hotlist
    std::uint32_t hotlist_preload;       // experts hotlist seeding preloads, 0 chosen from the budget
    bool ssd_full_layers_explicit;       // the full resident layer count was given
    std::uint32_t expert_cache_experts;  // streaming expert cache, in experts
    std::uint64_t ssd_cache_bytes;       // the same in bytes; 0 when only a count is set
    std::uint64_t ssd_prefill_reserve;   // bytes held back for prefill
    std::uint32_t ssd_full_layers;       // fully resident GLM layers after the dense lead
    std::uint64_t ssd_full_layer_bytes;  // bytes of the fully resident GLM layer prefix
    keel_memory_ballast ssd_memory_lock;
    std::uint64_t mapped_bytes;    // bytes of the model handed to the GPU runtime
    std::uint64_t tp_shard_bytes;  // this process's expert shard; 0 when not a shard
    bool glm_mtp;
    bool glm_cycle_timing;
    bool dspark_enabled;
    bool gpu_ready;
    bool has_mtp;  // an MTP support model is bound
    int ctx_hint;
    keel_gpu_config gpu_config;  // the engine's copy, budgets lowered by the per-tier overhead
    keel_placement placement;
    keel_machine_facts machine;
    keel_expert_profiler profiler;
    // Directional steering: the file (the engine's copy once opened), the
    // loaded vectors (n_layer x n_embd, or null) and the scales of the
    // attention and feed-forward halves.
    const char* dir_steering_file;
    float* dir_steering;
    float dir_steering_attn;
    float dir_steering_ffn;
    // A tensor-parallel run: the peer link a host attaches (not owned; the
    // server attaches none), this process's rank (0 coordinates), whether the
    // two processes split the logits, the last session id handed to the peer
    // and the count of mirrored decode steps.
    keel_tp_link* tp_link;
    std::uint32_t tp_rank;
    bool tp_split_logits;
    std::uint64_t tp_command_counter;
    std::uint64_t tp_eval_sequence;
    // On a GPU backend: the record holding the prefill workspace the first
    // keel session made and every later one aliases; made with the first
    // session, freed by the close after the last.
    keel_gpu_graph* prefill_holder;
};
