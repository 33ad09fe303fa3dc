#pragma once
// Diagnostics of the GPU graph encoders: stage timing that ends the command
// batch at each boundary, prints one "keel: metal ... stage" line and opens
// a new batch, and dumps of named intermediate tensors to raw files
// (<prefix>_<name>-<layer>_pos<pos>.bin of F32, .i32 of int32), filtered by
// name, layer and position. Both cost a few switch reads when off.
#include <cstdint>

#include "keel/gpu/keel_gpu_tensor.h"

// Whether the profile switch text `enable` (with its layer switch text
// `layers`; null is unset) asks for `layer`: unset or an off word (0, no,
// off, false) never; an on word (1, true, yes, on, all) or an empty value
// every layer, or the layer switch's one layer when it is given; any other
// value names the one layer itself ("12": layer 12).
bool keel_gpu_graph_stage_profile_enabled_for_layer(const char* enable, const char* layers, std::uint32_t layer);
// Whether the layer text (null, blank: every layer) is exactly one base-10
// number below 2^32 equal to `layer`, blanks around it allowed.
bool keel_gpu_graph_profile_layer_value_match(const char* text, std::uint32_t layer);
// The decode layers' profile: KEEL_METAL_DECODE_STAGE_PROFILE (with its
// _LAYER) or KEEL_ROCM_DECODE_STAGE_PROFILE (with its _LAYER).
bool keel_gpu_graph_decode_stage_profile_enabled(std::uint32_t layer);
// The prefill layers' profile: the ROCM pair first, then the METAL pair.
bool keel_gpu_graph_layer_stage_profile_enabled(std::uint32_t layer);
// Whether the first `length` characters of `text` equal `word`, ignoring case.
bool keel_gpu_graph_env_value_eq(const char* text, std::uint64_t length, const char* word);

// Boundaries: end the batch (0 on failure, nothing printed), print the
// milliseconds since *clock when a name is given, store the new time and
// report whether the next batch began.
int keel_gpu_graph_layer_stage_profile_boundary(const char* part, const char* stage, std::uint32_t layer, std::uint32_t pos,
                                                std::uint32_t tokens, double* clock);
int keel_gpu_graph_q_stage_profile_boundary(const char* stage, std::uint32_t layer, std::uint32_t pos, std::uint32_t tokens,
                                            double* clock);
int keel_gpu_graph_indexer_stage_profile_boundary(const char* stage, std::uint32_t layer, std::uint32_t pos, std::uint32_t tokens,
                                                  std::uint32_t comp_rows, double* clock);

// The stage clock of one decode layer of one token: when `on`, mark() ends
// the batch at a stage's end, prints "keel: metal layer stage part=decode
// ..." with the milliseconds since the last boundary and begins the next
// batch; with `indexer` too, mark_indexer() does the same for the indexer's
// stages ("keel: metal indexer stage ...", a null stage restarting its
// clock unprinted). Off, both do nothing. False when a batch call fails.
struct keel_gpu_layer_stages {
    bool on, indexer;
    std::uint32_t layer, pos;
    double clock, indexer_clock;
    bool mark(const char* stage);
    bool mark_indexer(const char* stage, std::uint32_t comp_rows);
};
// The clock of decode layer `layer` at `pos`: on when the decode profile
// switches select the layer, timing the indexer too when the graph was
// made under KEEL_METAL_INDEXER_STAGE_PROFILE; started now.
keel_gpu_layer_stages keel_gpu_graph_decode_stages(bool indexer_profile, std::uint32_t layer, std::uint32_t pos);

// The dump prefix for a tensor at a layer and position, or null when the
// dump filters (read once) do not select it.
const char* keel_gpu_graph_debug_prefix_for(const char* name, std::uint32_t layer, std::uint32_t pos);
// Writes the first `count` values of `tensor` when selected; the device is
// synchronised first and a new batch begun after.
void keel_gpu_graph_debug_dump_tensor(const char* name, keel_gpu_tensor tensor, std::uint64_t count, std::uint32_t layer,
                                      std::uint32_t pos);
void keel_gpu_graph_debug_dump_i32_tensor(const char* name, keel_gpu_tensor tensor, std::uint64_t count, std::uint32_t layer,
                                          std::uint32_t pos);
// Writes `count` floats to `path`; 0 after "keel: failed to open/write ...".
int write_f32_binary_file(const char* path, const float* values, std::uint64_t count);
// Forgets the dump filters so the next dump reads them again (tests).
void keel_gpu_graph_debug_reset_for_testing();
