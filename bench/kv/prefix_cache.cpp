// Time to first token of a prompt that shares a 4,096-token prefix with an
// earlier one, on the 1.3 B llama shape with random 4-bit weights and a
// 4-bit KV cache: prefilled cold, restored from the hot prefix cache, and
// restored from a disk tier opened afresh (as after a restart; the system's
// page cache is not dropped). Then the persist step's write rate against a
// plain write of the same bytes in files of the same sizes.
//
//   bench_prefix_cache     targets: RAM <= 5 %, disk <= 20 % of cold; persist >= 70 % of a plain write
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "../transformer/random_weights.h"
#include "fixtures/temp_dir.h"
#include "generate/generator.h"
#include "generate/prefix_state.h"
#include "generate/transformer_forward.h"
#include "kv/kv_disk_cache.h"
#include "kv/prefix_cache.h"
#include "models/model.h"
#include "transformer/transformer.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int kPrefix = 4096;
constexpr int kTail = 64;
const kv_quant::Options kFourBit{64, kv_quant::Scheme::affine, 4};

double secondsSince(clock_type::time_point t) { return std::chrono::duration<double>(clock_type::now() - t).count(); }

template <class T>
T orDie(base::Result<T> r, const char* what) {
    if (!r) {
        std::fprintf(stderr, "%s: %s %s\n", what, r.error().name.c_str(), r.error().detail.c_str());
        std::exit(1);
    }
    return std::move(*r);
}

std::vector<std::uint32_t> promptWithTail(unsigned tail_seed) {
    std::vector<std::uint32_t> prompt;
    for (std::int32_t id : bench::randomTokens(kPrefix, 32000, 11)) prompt.push_back(static_cast<std::uint32_t>(id));
    for (std::int32_t id : bench::randomTokens(kTail, 32000, tail_seed)) prompt.push_back(static_cast<std::uint32_t>(id));
    return prompt;
}

// One request: restore what the caches offer, prefill the rest and prepare
// the first token. Returns the seconds it took; the cache keeps the state.
double firstToken(transformer::Transformer& model, kv::KVCache& cache, prefix_cache::HotPrefixCache* hot,
                  const kv_disk_cache::KvGeometry* geometry, const std::vector<std::uint32_t>& prompt) {
    const auto t = clock_type::now();
    generate::TransformerForward forward(model, cache);
    std::uint64_t restored = 0;
    if (hot) {
        restored = generate::restorePrefixState(*hot, cache, false, nullptr, geometry, prompt, false);
        forward.syncPosition();
    }
    generate::GenerateOptions options;
    options.cachedPrefixLen = restored;
    const std::span<const std::uint32_t> rest = std::span(prompt).subspan(restored);
    auto gen = orDie(generate::Generator::initWithOptions(forward, nullptr, rest, 1, {}, {}, options), "generator");
    (void)orDie(gen.next(), "first token");
    return secondsSince(t);
}

}  // namespace

int main() {
    const bench::LlamaShape shape{"1.3B", 2048, 24, 5632, 16, 8};
    auto config = orDie(model::parseConfigFromJson(bench::llamaConfig(shape)), "config");
    weight_map::WeightMap map = bench::llamaWeights(shape);
    auto model = orDie(transformer::Transformer::init(config, map), "model");
    if (!model.warmup()) return 1;
    const std::uint32_t layers = model.config.num_hidden_layers;
    const auto first = promptWithTail(21), second = promptWithTail(22);

    // Cold, and the state the later requests share.
    auto seed_cache = orDie(kv::KVCache::initWithConfigAndHeadDim(layers, kFourBit), "cache");
    firstToken(model, seed_cache, nullptr, nullptr, first);
    auto cold_cache = orDie(kv::KVCache::initWithConfigAndHeadDim(layers, kFourBit), "cache");
    const double cold = firstToken(model, cold_cache, nullptr, nullptr, second);

    prefix_cache::HotPrefixCache hot(32, 0);
    std::vector<kv::SSMCheckpoint> none;
    if (!hot.commitWithState(seed_cache, first, false, none, nullptr)) return 1;
    auto ram_cache = orDie(kv::KVCache::initWithConfigAndHeadDim(layers, kFourBit), "cache");
    const double ram = firstToken(model, ram_cache, &hot, nullptr, second);

    // Persist the shared state, then open the tier afresh with an empty memory cache.
    fixtures::TempDir dir;
    const std::string root = (dir / "kv-cache").string();
    double persist_seconds = 0;
    std::uint64_t persisted = 0;
    std::vector<std::uint64_t> chunk_sizes;
    {
        auto tier = orDie(kv_disk_cache::DiskTier::init(root, "00000000000000aa", 0), "tier");
        tier.commit_write_cap = UINT64_MAX;
        const prefix_cache::Entry& entry = hot.entries[0];
        const auto t = clock_type::now();
        tier.persist({entry.tokens, &entry.kv, &entry.ssm_checkpoints, false});
        persist_seconds = secondsSince(t);
        persisted = tier.total_bytes;
        chunk_sizes = tier.index.at(0).chunk_bytes;
    }
    auto geometry = orDie(generate::probeKvGeometry(model), "geometry");
    prefix_cache::HotPrefixCache cold_hot(32, 0);
    cold_hot.disk = orDie(kv_disk_cache::DiskTier::init(root, "00000000000000aa", 0), "tier");
    auto disk_cache = orDie(kv::KVCache::initWithConfigAndHeadDim(layers, kFourBit), "cache");
    const double disk = firstToken(model, disk_cache, &cold_hot, &geometry, second);

    // A plain write of the same bytes, in files of the chunk sizes.
    std::vector<char> bytes(chunk_sizes.empty() ? 0 : chunk_sizes[0], 7);
    const auto t = clock_type::now();
    for (std::size_t i = 0; i < chunk_sizes.size(); ++i) {
        std::ofstream out(dir / ("plain" + std::to_string(i)), std::ios::binary);
        bytes.resize(chunk_sizes[i], 7);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    const double plain_seconds = secondsSince(t);
    std::uint64_t plain_bytes = 0;
    for (std::uint64_t s : chunk_sizes) plain_bytes += s;

    std::printf("%s 4-bit, 4-bit KV, shared prefix %d + tail %d tokens\n", shape.name, kPrefix, kTail);
    std::printf("time to first token: cold %.0f ms, from RAM %.0f ms (%.1f %% of cold, target <= 5 %%), "
                "from disk %.0f ms (%.1f %% of cold, target <= 20 %%)\n",
                cold * 1e3, ram * 1e3, 100.0 * ram / cold, disk * 1e3, 100.0 * disk / cold);
    const double persist_rate = static_cast<double>(persisted) / persist_seconds / 1048576.0;
    const double plain_rate = static_cast<double>(plain_bytes) / plain_seconds / 1048576.0;
    std::printf("persist: %.1f MB in %.0f ms, %.0f MB/s; plain write %.0f MB/s: %.0f %% (target >= 70 %%)\n",
                static_cast<double>(persisted) / 1048576.0, persist_seconds * 1e3, persist_rate, plain_rate,
                100.0 * persist_rate / plain_rate);
    return 0;
}
