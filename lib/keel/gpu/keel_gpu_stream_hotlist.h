#pragma once
// Expert hotlists for seeding the streaming expert cache: per layer, the
// experts worth loading before the first prefill, hottest first, with a
// score each. They come from a text file (the hotlist the expert profiler
// writes: "#" comment lines, then "layer expert hits [weight]" lines) or
// from the built-in table of a published model.
//
// Each built-in table is an ordered list of distinct (layer, expert) pairs,
// hottest first: the measured first pairs below, then a fixed fill up to
// the table's size. Pair k of the fill (k = 0, 1, ...) is layer
// first + k mod L and expert (101 x (k div L) + 53 x (k mod L)) mod E,
// for the model's L routed layers from `first` and E experts, passing over
// the measured pairs; 101 is prime to 256 and 384, so a layer never meets
// an expert twice.
//   DeepSeek V4 Flash: 6,436 pairs over layers 0..42, from (25,53), (22,66), (38,63), (40,104);
//   DeepSeek V4 Pro:   6,884 pairs over layers 0..60, from (44,213), (25,315), (56,253), (19,161);
//   GLM 5.2:           6,501 pairs over layers 3..77, from (50,118), (72,53), (66,117), (59,12).
#include <cstdint>
#include <span>

inline constexpr std::uint32_t keel_seed_layers = 79;
inline constexpr std::uint32_t keel_seed_experts = 384;

// The loaded lists. A pair is listed once; layers past 78 and experts past
// 383 never are.
struct keel_stream_hotlist {
    std::uint32_t experts[keel_seed_layers][keel_seed_experts];
    std::uint32_t scores[keel_seed_layers][keel_seed_experts];
    std::uint32_t lengths[keel_seed_layers];
    std::uint8_t listed[keel_seed_layers][keel_seed_experts];
    std::uint32_t count;  // entries listed in all
};

struct keel_hotlist_pair {
    std::uint16_t layer, expert;
};
// The built-in table of a published model's variant (KEEL_VARIANT_FLASH,
// _PRO or _GLM); empty for another.
std::span<const keel_hotlist_pair> keel_stream_hotlist_builtin(std::uint32_t variant);

// Loads the file at `path` into `out` (zeroed first) for a model of
// `n_layer` layers of `n_expert` experts, stopping after `cap` entries. A
// line is used when its count is not 0, its pair is in range and not listed
// yet; its score is the count (at most 2^32 - 1). False for an empty path
// (silently) or after the line of a file that cannot be opened or read or
// holds a malformed line; a file with nothing usable says so and loads.
bool keel_stream_hotlist_load_file(const char* path, std::uint32_t cap, std::uint32_t n_layer, std::uint32_t n_expert,
                                   keel_stream_hotlist* out);
// Loads the built-in table of `variant` the same way, the scores falling
// from `cap` by one per entry used; nothing for a model without a table.
bool keel_stream_hotlist_load_default(std::uint32_t variant, std::uint32_t cap, std::uint32_t n_layer, std::uint32_t n_expert,
                                      keel_stream_hotlist* out);
