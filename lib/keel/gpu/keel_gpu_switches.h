#pragma once
// How the GPU backend reads its switches' text (the switch record,
// base::switches(), holds the text): on/off words, bounded unsigned numbers
// and layer lists, read the same way by every caller.
#include <cstdint>

// -1 unset (null), 1 true, 0 false. An empty or blank value is true; a value
// that is no boolean word counts as true and the first such value of the
// process is reported once, naming `name`.
int keel_gpu_word_switch(const char* name, const char* text);
// A switch's text as an unsigned decimal number: `fallback` when unset
// (null), blank, malformed or below `min`; `max` when above it.
std::uint64_t keel_gpu_text_u64(const char* text, std::uint64_t fallback, std::uint64_t min, std::uint64_t max);
// A count switch: the unsigned decimal at the start of the text (what
// follows is ignored); `fallback` when unset (null), empty, without a
// leading digit or above 4,294,967,295.
std::uint32_t keel_gpu_switch_count(const char* text, std::uint32_t fallback);
// Whether a layer list ("3,10-12", "all", blank or null for every layer)
// admits `layer`; a malformed item matches nothing from there on.
int keel_gpu_profile_layer_value_match(const char* list, std::uint32_t layer);
// A stage-profile pair: whether the enable switch's text (with its layer
// switch's text) asks for profiling `layer`; null is unset.
int keel_gpu_stage_profile_enabled_for_layer(const char* enable, const char* layers, std::uint32_t layer);
