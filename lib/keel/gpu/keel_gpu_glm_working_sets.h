#pragma once
// The per-tier working sets of a GLM graph: private copies of its
// per-token scratch for layers placed on other GPU tiers. They follow the
// graph's tier map, which only an engine placing layers on several GPU
// tiers gives; without one nothing is made. This backend has one device,
// so only tier 0 can be allocated: a map naming another tier prints
// "keel: GLM per-tier working-set alloc failed (tier <t>); falling back to
// base buffers" and the graph runs on its base buffers.
struct keel_gpu_glm_graph;

// At the end of the graph's allocation: the base set copied from the
// scratch fields, then a set for each tier the map names for the token
// embedding or the slice's layers. Never fails the graph.
void keel_gpu_glm_ws_init(keel_gpu_glm_graph* graph);
// Puts the base handles back into the scratch fields and frees every tier
// copy; nothing when the sets are off.
void keel_gpu_glm_ws_free(keel_gpu_glm_graph* graph);
