// SSD expert streaming of the keel GPU runtime, each figure beside its
// anchor in the same run (the runtime runs on any Vulkan device; lavapipe
// here):
// - synchronous loads of 6 missing Flash-width experts a layer (IQ2_XXS gate
//   and up, Q2_K down: 6.75 MiB an expert) on 9 read threads, from a file
//   whose pages were dropped first, against one thread reading as many
//   bytes with sequential 8 MiB preads after the same drop, the faster of
//   page-cache and O_DIRECT reads (target >= 0.8x); once with each layer's
//   experts spread over the file (every expert a read of its own, as a real
//   model's selections are) and once with them following one another; the
//   loads read with O_DIRECT, and the same loads through the page cache
//   (with read-ahead advice) are shown beside them; each round sets its
//   loads against its own sequential reads, and the ratios are the medians
//   of 9 rounds;
// - the cache bookkeeping of a 43-layer token (lookups, victim scans,
//   installs, prunes) at a full 30,720-entry cache of 4 KiB experts with 6
//   misses a layer, plus a sixteenth of the hotness ageing (and the victim
//   scan after it) that comes once every 16 tokens, against that token's
//   read time at the measured load rate (target <= 5 %); beside it the
//   bookkeeping of a token whose lookups mostly hit.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "../median.h"
#include "fixtures/temp_dir.h"
#include "gpu_start.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_model_views.h"
#include "keel/gpu/keel_gpu_shutdown.h"
#include "keel/gpu/keel_gpu_stream_cache.h"
#include "keel/gpu/keel_gpu_stream_load.h"
#include "keel/gpu/keel_gpu_stream_setters.h"
#include "keel/gpu/keel_gpu_stream_storage.h"
#include "keel/gpu/keel_gpu_stream_testing.h"
#include "random_bytes.h"
#include "sequential_reads.h"

namespace {

constexpr std::uint64_t kGate = 2048 * (4096 / 256 * 66), kDown = 4096 * (2048 / 256 * 84);
constexpr std::uint64_t kExpert = 2 * kGate + kDown;
constexpr std::uint32_t kLayers = 8, kUsed = 6, kFileExperts = kLayers * kUsed, kTokenLayers = 43;
constexpr int kRounds = 3, kReadRounds = 9;

using keel_bench::drop_pages;
using keel_bench::sequential_seconds;

// The file holds one tensor of each matrix for all kFileExperts experts:
// gate at 0, up after it, down after both.
keel_gpu_stream_expert_layer layer_of(const void* base, std::uint64_t size, std::uint32_t layer) {
    return {base, size, layer, kFileExperts, 0, kGate * kFileExperts, 2 * kGate * kFileExperts, kGate, kDown};
}

// Every layer loads its own 6 experts, all missing: experts 6 l .. 6 l + 5,
// or when `spread` the same count taken 29 apart (mod 48) so that no two of
// a layer are neighbours. The layers are emptied first: after the first
// round their slab slots wait on the free stack.
double streamed_seconds(int fd, const void* base, std::uint64_t size, bool spread) {
    for (std::uint32_t layer = 0; layer < kLayers; ++layer) keel_gpu_stream_expert_cache_clear_layer(layer);
    drop_pages(fd);
    const auto start = std::chrono::steady_clock::now();
    for (std::uint32_t layer = 0; layer < kLayers; ++layer) {
        const keel_gpu_stream_expert_layer l = layer_of(base, size, layer);
        std::uint32_t ids[kUsed];
        std::uint64_t gate[kUsed], up[kUsed], down[kUsed];
        for (std::uint32_t i = 0; i < kUsed; ++i) {
            ids[i] = spread ? (layer * kUsed + i) * 29 % kFileExperts : layer * kUsed + i;
            gate[i] = l.gate_offset + ids[i] * kGate;
            up[i] = l.up_offset + ids[i] * kGate;
            down[i] = l.down_offset + ids[i] * kDown;
        }
        keel_gpu_stream_expert_entry* entries[kUsed] = {};
        if (keel_gpu_stream_expert_cache_load_selected_missing(base, size, layer, ids, kFileExperts, kUsed, gate, up, down, kGate, kDown,
                                                               (1u << kUsed) - 1, entries) == 0) {
            return -1;
        }
    }
    return benchsupport::secondsSince(start);
}

// A full cache of 4 KiB experts (1 KiB gate and up, 2 KiB down); nothing is read.
constexpr std::uint64_t kSmallGate = 1024, kSmallDown = 2048;
const std::uint8_t small_map[4096] = {};

keel_gpu_stream_expert_entry* install_small(std::uint32_t layer, std::uint32_t expert, bool make_room) {
    keel_gpu_stream_expert_buffers b;
    const std::uint32_t exclusion[1] = {expert};
    if (keel_gpu_stream_expert_cache_prepare_load_buffers(layer, expert, layer, exclusion, 1, kSmallGate, kSmallDown, make_room, &b) == 0) {
        return nullptr;
    }
    return keel_gpu_stream_expert_cache_install_loaded(small_map, sizeof small_map, layer, expert, expert, expert, expert, kSmallGate,
                                                       kSmallDown, b);
}

keel_gpu_stream_expert_entry* peek_small(std::uint32_t layer, std::uint32_t expert) {
    return keel_gpu_stream_expert_cache_peek(small_map, sizeof small_map, layer, expert, keel_stream_experts, expert, expert, expert,
                                             kSmallGate, kSmallDown);
}

const keel_gpu_stream_victim_query whole_cache{keel_stream_layers, nullptr, 0, false, 0, 0, keel_stream_layers, 0};

// One token's bookkeeping: per layer the size note, hotness, 6 lookups that
// all miss (unless `missing` is false: then most hit, the misses being the
// experts earlier tokens' victims took), a victim scan and install for each
// miss, and both prunes.
double bookkeeping_seconds(std::mt19937& rng, bool missing) {
    std::uint32_t selections[kTokenLayers][kUsed];
    for (auto& layer : selections) {
        for (std::uint32_t& id : layer) id = rng() % keel_stream_experts;
    }
    // Missing experts are not cached: their entries go before timing, and
    // so does the reordering of the cache that follows (at a victim scan).
    for (std::uint32_t layer = 0; layer < kTokenLayers && missing; ++layer) {
        for (std::uint32_t id : selections[layer]) keel_gpu_stream_expert_cache_clear_entry_internal(layer, id, false, nullptr);
    }
    if (keel_gpu_stream_find_victims(whole_cache, 1).count == 0) return -1;
    const auto start = std::chrono::steady_clock::now();
    for (std::uint32_t layer = 0; layer < kTokenLayers; ++layer) {
        const std::uint32_t* ids = selections[layer];
        keel_gpu_stream_expert_cache_note_expert_size(kSmallGate, kSmallDown);
        keel_gpu_stream_expert_cache_note_selected_hotness(layer, ids, kUsed);
        for (std::uint32_t i = 0; i < kUsed; ++i) {
            if (peek_small(layer, ids[i]) == nullptr && install_small(layer, ids[i], true) == nullptr) return -1;
        }
        keel_gpu_stream_expert_cache_prune_layer(layer, keel_stream_experts, kUsed, ids, kUsed);
        keel_gpu_stream_expert_cache_prune_global(layer, ids, kUsed);
    }
    return benchsupport::secondsSince(start);
}

// One hotness ageing of that cache, the ageing mark set: 16 decode tokens
// counted, the last of them (the one that ages) timed with the first victim
// scan after it.
double ageing_seconds() {
    for (int t = 0; t < 15; ++t) keel_gpu_stream_expert_cache_note_decode_token();
    const auto start = std::chrono::steady_clock::now();
    keel_gpu_stream_expert_cache_note_decode_token();
    if (keel_gpu_stream_find_victims(whole_cache, 1).count == 0) return -1;
    return benchsupport::secondsSince(start);
}

}  // namespace

int main() {
    fixtures::TempDir home;
    if (!keel_bench::startGpu(home.path())) return 1;

    const std::filesystem::path path = home / "experts.bin";
    const std::uint64_t size = kExpert * kFileExperts;
    {
        std::vector<std::uint8_t> bytes(size);
        keel_bench::fillRandom(bytes.data(), bytes.size());
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(size));
    }
    const int fd = ::open(path.c_str(), O_RDONLY);
    std::vector<std::uint8_t> identity(1);  // the map base only names the file here
    keel_gpu_set_model_fd(fd);
    keel_gpu_set_ssd_streaming(1);
    keel_gpu_set_streaming_expert_cache_budget(30720);

    const int direct_fd = ::open(path.c_str(), O_RDONLY | O_DIRECT);
    // The disk's rate drifts over seconds on a shared host, so each round
    // sets its loads against the sequential reads just before them: the
    // figures are the medians of the rounds' ratios.
    double buffered_sequential = 1e9, direct_sequential = 1e9, streamed = 1e9;
    std::vector<double> spread_ratios, streamed_ratios, cached_spread_ratios, cached_streamed_ratios;
    for (int r = 0; r < kReadRounds; ++r) {
        const double buffered = sequential_seconds(fd, fd, size);
        const double direct = direct_fd >= 0 ? sequential_seconds(fd, direct_fd, size) : 1e9;
        const double sequential = std::min(buffered, direct);
        if (buffered <= 0 || direct <= 0) return 1;
        buffered_sequential = std::min(buffered_sequential, buffered);
        direct_sequential = std::min(direct_sequential, direct);
        for (const bool reads_direct : {true, false}) {
            keel_gpu_stream_direct_reads_for_testing(reads_direct);
            const double spread_out = streamed_seconds(fd, identity.data(), size, true);
            const double contiguous = streamed_seconds(fd, identity.data(), size, false);
            if (spread_out <= 0 || contiguous <= 0) return 1;
            (reads_direct ? spread_ratios : cached_spread_ratios).push_back(sequential / spread_out);
            (reads_direct ? streamed_ratios : cached_streamed_ratios).push_back(sequential / contiguous);
            if (reads_direct) streamed = std::min(streamed, contiguous);
        }
    }
    keel_gpu_stream_direct_reads_for_testing(true);
    if (direct_fd >= 0) ::close(direct_fd);
    const double sequential = std::min(buffered_sequential, direct_sequential);
    const double gib = 1073741824.0;
    const auto [spread_low, spread_high] = std::minmax_element(spread_ratios.begin(), spread_ratios.end());
    std::printf("keel expert stream: %u layers x %u missing experts (%.2f MiB each) on %u threads, %d rounds\n", kLayers, kUsed,
                kExpert / 1048576.0, keel_gpu_stream_expert_pread_thread_count(3 * kUsed), kReadRounds);
    std::printf("  anchor: one thread, sequential 8 MiB preads of the same bytes, best round: %.3f s, %.2f GiB/s (page cache %.3f s, "
                "O_DIRECT %.3f s)\n",
                sequential, size / gib / sequential, buffered_sequential, direct_sequential);
    std::printf("  each layer's experts spread over the file: median ratio %.2fx over the rounds [%.2f-%.2f] (target >= 0.80x)\n",
                benchsupport::median(spread_ratios), *spread_low, *spread_high);
    std::printf("  each layer's experts following one another: median ratio %.2fx, best round %.3f s, %.2f GiB/s\n",
                benchsupport::median(streamed_ratios), streamed, size / gib / streamed);
    std::printf("  through the page cache: spread median ratio %.2fx; following %.2fx\n", benchsupport::median(cached_spread_ratios),
                benchsupport::median(cached_streamed_ratios));

    // The bookkeeping runs over a cache of small experts alone: the loads'
    // experts go first.
    for (std::uint32_t layer = 0; layer < kLayers; ++layer) keel_gpu_stream_expert_cache_clear_layer(layer);
    keel_gpu_set_streaming_expert_cache_budget(30720);
    for (std::uint32_t layer = 0; layer < keel_stream_layers; ++layer) {
        for (std::uint32_t e = 0; e < keel_stream_experts; ++e) {
            if (install_small(layer, e, false) == nullptr) return 1;
        }
    }
    std::mt19937 rng(43);
    double bookkeeping = 1e9, hitting = 1e9, ageing = 1e9;
    for (int r = 0; r < kRounds; ++r) bookkeeping = std::min(bookkeeping, bookkeeping_seconds(rng, true));
    for (int r = 0; r < kRounds; ++r) hitting = std::min(hitting, bookkeeping_seconds(rng, false));
    keel_gpu_stream_expert_cache_note_decode_token();  // sets the ageing mark
    for (int r = 0; r < kRounds; ++r) ageing = std::min(ageing, ageing_seconds());
    if (bookkeeping <= 0 || hitting <= 0 || ageing <= 0) return 1;
    const double token_read = static_cast<double>(kTokenLayers * kUsed * kExpert) / (size / streamed);
    const double token_share = bookkeeping + ageing / 16;
    std::printf("keel expert cache bookkeeping of a %u-layer token, %u misses a layer, full cache of %u entries: %.2f ms\n", kTokenLayers,
                kUsed, keel_gpu_stream_expert_cache_current_count(), bookkeeping * 1000);
    std::printf("  a token whose lookups mostly hit: %.2f ms; every 16 tokens the hotness ageing and the victim scan after it: %.3f ms\n",
                hitting * 1000, ageing * 1000);
    std::printf("  anchor: that token's reads of %u Flash experts at the rate above: %.1f ms; share %.2f %% (target <= 5 %%)\n",
                kTokenLayers * kUsed, token_read * 1000, 100 * token_share / token_read);
    keel_gpu_set_model_fd(-1);
    ::close(fd);
    keel_gpu_cleanup();
    return 0;
}
