#pragma once
// The engine-open step that builds the Pro model's Q4 expert tables and
// their queue residency sets for every eligible layer of the load range,
// so the routed-expert operations find them made.
#include <cstdint>

struct keel_engine;

// True when done or not wanted; false after the failing layer's line.
bool keel_engine_preload_pro_q4_expert_tables(const keel_engine* engine, bool sliced, std::uint32_t first, std::uint32_t last);
