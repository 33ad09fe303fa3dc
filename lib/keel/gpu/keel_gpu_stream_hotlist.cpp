/*
 * Fills a keel_stream_hotlist from a text file or a built-in table, both through use, which apart
 * from the zeroing is the one place that changes the lists and so keeps lengths, listed and count
 * in step. Both loaders offer pairs in source order until cap entries are held, and arrival order
 * is list order, so the source must come hottest first. The tables are made on the first request
 * and kept until the process exits, so the spans handed out stay valid.
 */
#include "keel/gpu/keel_gpu_stream_hotlist.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "keel/gpu/keel_gpu_selected_experts.h"
#include "keel/keel_variant.h"

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

struct TableShape {
    u32 first_layer, layers, experts, size;
    keel_hotlist_pair measured[4];
};

constexpr TableShape kShapes[3] = {
    {0, 43, 256, 6436, {{25, 53}, {22, 66}, {38, 63}, {40, 104}}},
    {0, 61, 384, 6884, {{44, 213}, {25, 315}, {56, 253}, {19, 161}}},
    {3, 75, 256, 6501, {{50, 118}, {72, 53}, {66, 117}, {59, 12}}},
};

// With the first shape, k = 1 gives layer 1, expert 53, and k = 43 starts turn 1 at layer 0,
// expert 101. The table size must stay below layers x experts (6436 of 11008 here), or pairs would
// come round again.
std::vector<keel_hotlist_pair> build_table(const TableShape& t) {
    std::vector<keel_hotlist_pair> pairs(std::begin(t.measured), std::end(t.measured));
    pairs.reserve(t.size);
    for (u32 k = 0; pairs.size() < t.size; ++k) {
        const u32 row = k % t.layers, turn = k / t.layers;
        const keel_hotlist_pair p{static_cast<std::uint16_t>(t.first_layer + row),
                                  static_cast<std::uint16_t>((101 * turn + 53 * row) % t.experts)};
        const bool measured = std::any_of(std::begin(t.measured), std::end(t.measured),
                                          [&](const keel_hotlist_pair& m) { return m.layer == p.layer && m.expert == p.expert; });
        if (!measured) pairs.push_back(p);
    }
    return pairs;
}

// Lists (layer, expert) with `score` when usable; true when it was used.
bool use(keel_stream_hotlist* out, u64 layer, u64 expert, u32 score, u32 n_layer, u32 n_expert) {
    // Compared as 64-bit values before the narrowing below: a layer of 4294967296 cut to 32 bits
    // would pass for layer 0.
    if (layer >= n_layer || expert >= n_expert || layer >= keel_seed_layers || expert >= keel_seed_experts) return false;
    if (out->listed[layer][expert] != 0) return false;
    out->listed[layer][expert] = 1;
    const u32 at = out->lengths[layer]++;
    out->experts[layer][at] = static_cast<u32>(expert);
    out->scores[layer][at] = score;
    ++out->count;
    return true;
}

}  // namespace

std::span<const keel_hotlist_pair> keel_stream_hotlist_builtin(u32 variant) {
    static const std::vector<keel_hotlist_pair> tables[3] = {build_table(kShapes[0]), build_table(kShapes[1]), build_table(kShapes[2])};
    // The variant number is the index, so kShapes must keep the order of the variants.
    if (variant > KEEL_VARIANT_GLM) return {};
    return tables[variant];
}

bool keel_stream_hotlist_load_file(const char* path, u32 cap, u32 n_layer, u32 n_expert, keel_stream_hotlist* out) {
    std::memset(out, 0, sizeof *out);
    if (path == nullptr || path[0] == '\0') return false;
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr) {
        std::fprintf(stderr, "keel: failed to open streaming expert hotlist %s: %s\n", path, std::strerror(errno));
        return false;
    }
    bool malformed = false;
    // A cap of 0 skips the reading, since the callback tests the cap only after it has listed an
    // entry.
    const int read = cap == 0 ? 1 : keel_hotlist_read_lines(f, [&](const char* line, u64 number) {
        const char* at = line;
        while (*at == ' ' || *at == '\t' || *at == '\r' || *at == '\v' || *at == '\f') ++at;
        if (*at == '\0' || *at == '#') return true;
        u64 layer = 0, expert = 0, count = 0;
        if (!keel_hotlist_parse_number(at, UINT64_MAX, layer) || !keel_hotlist_parse_number(at, UINT64_MAX, expert) ||
            !keel_hotlist_parse_number(at, UINT64_MAX, count)) {
            std::fprintf(stderr, "keel: invalid streaming expert hotlist line %llu in %s\n", static_cast<unsigned long long>(number), path);
            malformed = true;
            return false;
        }
        if (count == 0) return true;
        use(out, layer, expert, static_cast<u32>(std::min<u64>(count, UINT32_MAX)), n_layer, n_expert);
        return out->count < cap;
    });
    // Saved before fclose, which may overwrite it.
    const int error = errno;
    std::fclose(f);
    if (malformed) return false;
    if (read < 0) {
        std::fprintf(stderr, "keel: failed to read streaming expert hotlist %s: %s\n", path, std::strerror(error));
        return false;
    }
    if (out->count == 0) std::fprintf(stderr, "keel: streaming expert hotlist %s had no usable nonzero entries\n", path);
    return true;
}

bool keel_stream_hotlist_load_default(u32 variant, u32 cap, u32 n_layer, u32 n_expert, keel_stream_hotlist* out) {
    std::memset(out, 0, sizeof *out);
    for (const keel_hotlist_pair& p : keel_stream_hotlist_builtin(variant)) {
        if (out->count >= cap) break;
        // A pair that use turns down leaves count alone and so costs no score: with a cap of 3 the
        // entries used get 3, 2 and 1.
        use(out, p.layer, p.expert, cap - out->count, n_layer, n_expert);
    }
    return true;
}
