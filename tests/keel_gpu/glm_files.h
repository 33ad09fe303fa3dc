#pragma once
// The GLM files at the GPU kernels' widths (`keel-glm-gpu`) and the copies
// the GLM graph tests read, each written once for the test process.
#include <filesystem>

#include "fixtures/keel_glm_gpu.h"
#include "fixtures/keel_models.h"
#include "fixtures/temp_dir.h"

namespace keel_gpu_test {

enum class GlmCopy {
    plain,
    q4k_gate,   // a Q4_K dense ffn_gate
    successor,  // head and next-n layer map each token to a fixed successor
    stream,     // 128 experts a routed layer, for SSD streaming
};

inline fixtures::KeelGlmGeometry glm_geometry(GlmCopy copy) {
    switch (copy) {
        case GlmCopy::q4k_gate: return fixtures::keelGpuGlmQ4kGateGeometry();
        case GlmCopy::successor: return fixtures::keelGpuGlmSuccessorGeometry();
        case GlmCopy::stream: return fixtures::keelGpuGlmStreamGeometry();
        case GlmCopy::plain: break;
    }
    return fixtures::keelGpuGlmGeometry();
}

inline const std::filesystem::path& glm_gpu_file(GlmCopy copy = GlmCopy::plain) {
    static fixtures::TempDir* folder = new fixtures::TempDir();
    static std::filesystem::path paths[4];
    static const char* const names[4] = {"glm.gguf", "glm-q4k-gate.gguf", "glm-successor.gguf", "glm-stream.gguf"};
    const auto i = static_cast<std::size_t>(copy);
    if (paths[i].empty()) {
        const std::filesystem::path p = folder->path() / names[i];
        fixtures::writeKeelGlm(p, glm_geometry(copy), fixtures::KeelData::seeded, true);
        paths[i] = p;
    }
    return paths[i];
}

}  // namespace keel_gpu_test
