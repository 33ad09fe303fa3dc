#pragma once
// The kernels the GPU runtime builds at start-up: the start-up pipelines,
// each in a slot of its own (a variant names a specialisation of a shared
// kernel), and the hot pipelines, fetched through the pipeline cache. An
// optional start-up pipeline that cannot be made prints its own line and
// leaves a null slot; an optional hot pipeline only its lookup's line.
#include <cstdint>
#include <string>
#include <vector>

#include "gpu/gpu_pipeline.h"

struct keel_gpu_required_kernel {
    std::string name;
    std::string variant;                  // empty for a plain kernel
    std::vector<gpu::Constant> constants;  // specialisation constants
    const char* missing_line = nullptr;    // an optional kernel's lines when absent / when it fails
    const char* failed_line = nullptr;
};

struct keel_gpu_hot_kernel {
    const char* name;
    bool optional;
};

// The product's lists, in build order.
extern const std::vector<keel_gpu_required_kernel> keel_gpu_startup_kernels;
extern const std::vector<keel_gpu_hot_kernel> keel_gpu_hot_kernels;
