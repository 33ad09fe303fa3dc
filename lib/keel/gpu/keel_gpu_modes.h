#pragma once
// The mode values the engine sets when it opens a model on the GPU backend,
// zero at process start and kept across start-up and cleanup: quality mode
// (reference kernels instead of accelerated paths), whether the model is
// GLM, whether GLM's streaming prefill takes a full layer at a time (the
// graph driver sets it around GLM forward passes; the batched GLM routed
// experts then take the grouped path), SSD streaming of the routed experts, the expert cache's budget in experts and one expert's
// byte size. The streaming setters, which also reset the expert cache, are
// in keel_gpu_stream_setters.h.
#include <cstdint>

struct keel_gpu_mode_values {
    int quality_mode;
    int glm_model;
    int glm_streaming_prefill_full_layer;
    int ssd_streaming;
    std::uint32_t stream_cache_budget;
    std::uint64_t stream_expert_bytes;
};

keel_gpu_mode_values& keel_gpu_modes();
void keel_gpu_set_quality(int quality);
void keel_gpu_set_glm_model(int glm);
void keel_gpu_set_glm_streaming_prefill_full_layer(int full_layer);
