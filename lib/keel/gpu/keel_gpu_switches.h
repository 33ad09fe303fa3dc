#pragma once
// The GPU backend's environment switches: booleans, bounded unsigned
// numbers and layer lists, read the same way by every caller.
#include <cstdint>

// -1 unset, 1 true, 0 false. An empty or blank value is true; a value that is
// no boolean word counts as true and the first such value of the process is
// reported once.
int keel_gpu_env_bool(const char* name);
// True when the variable is set, whatever its value (the presence switches).
bool keel_gpu_env_present(const char* name);
// The variable as an unsigned decimal number: `fallback` when unset, blank,
// malformed or below `min`; `max` when above it.
std::uint64_t keel_gpu_env_u64(const char* name, std::uint64_t fallback, std::uint64_t min, std::uint64_t max);
// The same rule for a switch's text (null when unset).
std::uint64_t keel_gpu_text_u64(const char* text, std::uint64_t fallback, std::uint64_t min, std::uint64_t max);
// Whether a layer list ("3,10-12", "all", blank or null for every layer)
// admits `layer`; a malformed item matches nothing from there on.
int keel_gpu_profile_layer_value_match(const char* list, std::uint32_t layer);
// A stage-profile pair: whether the enable variable (with its layer
// variable) asks for profiling `layer`.
int keel_gpu_stage_profile_enabled_for_layer(const char* enable_name, const char* layer_name, std::uint32_t layer);
