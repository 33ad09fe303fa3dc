#pragma once
// The next-n head of a GLM model on the session's GLM graph: the first of
// the model's next-token layers (layer n_layer - nextn) run for one token
// at one position proposes the token after it. Its input is the token's
// embedding and the target's hidden row at that position (the graph's
// current row): each RMS-normed, concatenated, projected back to n_embd
// (eh_proj) over the current row; then a GLM decode layer with that
// layer's weights whose attention stores its row into the head's own
// compact caches and reads the head's rows start .. pos, its routed FFN,
// the shared-head norm and the target's vocabulary product. The proposal
// is the first largest logit.
#include <cstdint>

struct keel_engine;
struct keel_gpu_glm_graph;
struct keel_weights;

// Makes the head's scratch (keel_gpu_glm_graph.h) once: true when it is
// there. False for a graph without compact caches, or when a tensor cannot
// be made (what was made is kept for the next try and freed with the graph).
bool keel_gpu_glm_mtp_ensure(keel_gpu_glm_graph* graph);
// Frees the head's scratch; the graph's free calls it.
void keel_gpu_glm_mtp_free(keel_gpu_glm_graph* graph);

// Runs the head for `token` at `pos` over the head's rows from `start`,
// the target's hidden row at `pos` being in graph->cur (which the step
// overwrites), and writes the proposal to `draft`. False, with nothing
// said, without an engine, weights or next-n layers; false after its line
// for a position outside start .. compact capacity - 1 ("keel: glm mtp:
// pos P/min S out of range (cap C)"), missing next-n weights ("keel: glm
// mtp: nextn weights missing at layer L"), scratch that cannot be made
// ("keel: glm mtp: ensure failed (cap C)"), rows that cannot be written
// ("keel: glm mtp: selected write failed (N)"), views that cannot be made
// ("keel: glm mtp: concat views failed") or a failed stage, after a full
// GPU synchronisation ("keel: glm mtp step failed at stage 'S' (pos P)":
// begin, enorm, hnorm, eh_proj, attention — the decode layer's attention
// half —, ffn — its routed and shared FFN —, head_norm, head, end).
bool keel_gpu_glm_mtp_step(keel_gpu_glm_graph* graph, const keel_engine* engine, const keel_weights* weights, std::int32_t token,
                           std::uint32_t pos, std::uint32_t start, std::int32_t* draft);

