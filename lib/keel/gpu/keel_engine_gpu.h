#pragma once
// The GPU part of engine open: the runtime's modes and expert cache, the
// model (and support model) mapped as model views, the Pro Q4 tables.
#include <cstdint>

#include "keel/keel_engine.h"

// The layers an open loads.
struct keel_load_range {
    bool sliced;
    std::uint32_t first, last;
    bool with_output;
};

// After keel_gpu_init: 0 to go on, 1 after the refusal's line.
int keel_engine_open_gpu(keel_engine* engine, const keel_engine_options* options, const keel_load_range& range);
