// Layer-major CPU prefill of the tiny DeepSeek-V4 file opened by
// keel_engine_open, against token-by-token decode of the same prompt (the
// default path bit for bit, the other paths within their tolerances), the
// window fix-up, the switches, the progress and profile lines, and the
// faults it ends the process on.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "base/switches.h"
#include "cpu_session.h"
#include "cpu_test_support.h"
#include "keel/cpu/keel_attention.h"
#include "keel/cpu/keel_attention_batch.h"
#include "keel/cpu/keel_cpu_state.h"
#include "keel/cpu/keel_ffn_batch.h"
#include "keel/cpu/keel_ffn_grouped.h"
#include "keel/cpu/keel_prefill.h"
#include "keel/cpu/keel_prefill_attention.h"

namespace prefill_test {

using keel_test::bitsOf;
using keel_test::CpuSession;
using keel_test::promptOf;
using keel_test::ScopedPool;

using u64 = std::uint64_t;

// Everything a layer's cache holds, copied out.
struct LayerCopy {
    std::uint32_t raw_count = 0, comp_count = 0, index_count = 0;
    std::vector<float> raw, comp, index, attn_kv, attn_score, indexer_kv, indexer_score;
};

std::vector<LayerCopy> copyCache(const kv_cache* cache) {
    const keel_model_variant& v = keel_active_variant;
    const u64 D = v.head_dim, ID = v.indexer_head_dim;
    std::vector<LayerCopy> out;
    for (std::uint32_t l = 0; l < v.n_layer; ++l) {
        const kv_cache_layer& c = cache->layers[l];
        LayerCopy copy;
        copy.raw_count = c.raw_count;
        copy.comp_count = c.comp_count;
        copy.index_count = c.index_count;
        copy.raw.resize(c.raw_count * D);
        keel_copy_raw_window(copy.raw.data(), &c, D);
        if (c.ratio != 0) {
            const u64 state = c.ratio == 4 ? 8 * 2 * D : c.ratio * D;
            copy.comp.assign(c.comp_rows, c.comp_rows + c.comp_count * D);
            copy.attn_kv.assign(c.attn_state_kv, c.attn_state_kv + state);
            copy.attn_score.assign(c.attn_state_score, c.attn_state_score + state);
        }
        if (c.ratio == 4) {
            copy.index.assign(c.index_rows, c.index_rows + c.index_count * ID);
            copy.indexer_kv.assign(c.indexer_state_kv, c.indexer_state_kv + 16 * ID);
            copy.indexer_score.assign(c.indexer_state_score, c.indexer_state_score + 16 * ID);
        }
        out.push_back(std::move(copy));
    }
    return out;
}

void expectSameBits(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(bitsOf(got[i]), bitsOf(want[i])) << what << " " << i;
}

std::vector<float> slotsOf(const std::vector<float>& state, u64 first, u64 end, u64 width) {
    return {state.begin() + static_cast<std::ptrdiff_t>(first * width),
            state.begin() + static_cast<std::ptrdiff_t>(end * width)};
}

// The first slot of the open window that prefill resets, and the slot count.
struct OpenWindow {
    u64 first, slots, width;
};

OpenWindow openWindow(std::uint32_t ratio, u64 n, u64 dim) {
    if (ratio == 4) return {4 + n % 4, 8, 2 * dim};
    return {n % ratio, ratio, dim};
}

// Prefill's cache equals decode's: rows and counts bit for bit, the state
// slots the open window has filled too, the rest as a fresh cache has them.
void expectDecodeCache(const std::vector<LayerCopy>& got, const std::vector<LayerCopy>& want, u64 n) {
    const keel_model_variant& v = keel_active_variant;
    for (std::size_t l = 0; l < got.size(); ++l) {
        SCOPED_TRACE(l);
        const std::uint32_t ratio = keel_layer_compress_ratio[l];
        EXPECT_EQ(got[l].raw_count, want[l].raw_count);
        EXPECT_EQ(got[l].comp_count, want[l].comp_count);
        EXPECT_EQ(got[l].index_count, want[l].index_count);
        expectSameBits(got[l].raw, want[l].raw, "raw rows");
        expectSameBits(got[l].comp, want[l].comp, "compressed rows");
        expectSameBits(got[l].index, want[l].index, "indexer rows");
        if (ratio == 0) continue;
        const auto check = [&](const std::vector<float>& kv, const std::vector<float>& score,
                               const std::vector<float>& want_kv, const std::vector<float>& want_score,
                               OpenWindow w, const char* what) {
            expectSameBits(slotsOf(kv, 0, w.first, w.width), slotsOf(want_kv, 0, w.first, w.width), what);
            expectSameBits(slotsOf(score, 0, w.first, w.width), slotsOf(want_score, 0, w.first, w.width), what);
            for (u64 i = w.first * w.width; i < w.slots * w.width; ++i) {
                ASSERT_EQ(kv[i], 0.0f) << what << " " << i;
                ASSERT_EQ(score[i], -1e30f) << what << " " << i;
            }
        };
        check(got[l].attn_kv, got[l].attn_score, want[l].attn_kv, want[l].attn_score, openWindow(ratio, n, v.head_dim),
              "compressor state");
        if (ratio == 4)
            check(got[l].indexer_kv, got[l].indexer_score, want[l].indexer_kv, want[l].indexer_score,
                  openWindow(4, n, v.indexer_head_dim), "indexer state");
    }
}

// One prefill from a fresh cache: the logits (untouched when `logits` is
// false), the cache and what went to standard error.
struct Prefilled {
    std::vector<float> logits;
    std::vector<LayerCopy> cache;
    std::string err;
};

Prefilled prefill(CpuSession& keel, const std::vector<std::int32_t>& ids, bool logits = true,
                  std::uint32_t ctx = 512) {
    keel.reset(ctx);
    Prefilled run;
    run.logits.assign(keel_active_variant.n_vocab, 7.0f);
    std::vector<std::int32_t> items = ids;
    const keel_tokens tokens{items.data(), static_cast<std::int32_t>(items.size()),
                             static_cast<std::int32_t>(items.size())};
    const keel_engine* e = keel.engine();
    run.err = keel_test::stderrOf([&] {
        prefill_layer_major_cpu(logits ? run.logits.data() : nullptr, e, &e->weights, keel.cache(), &tokens,
                                e->dir_steering, e->dir_steering_attn, e->dir_steering_ffn);
    });
    run.cache = copyCache(keel.cache());
    return run;
}

struct Decoded {
    std::vector<float> logits;
    std::vector<LayerCopy> cache;
};

Decoded decode(CpuSession& keel, const std::vector<std::int32_t>& ids) {
    keel.reset();
    Decoded run;
    run.logits.resize(keel_active_variant.n_vocab);
    for (std::size_t pos = 0; pos < ids.size(); ++pos)
        keel.step(ids[pos], static_cast<std::int32_t>(pos), pos + 1 == ids.size() ? run.logits.data() : nullptr);
    run.cache = copyCache(keel.cache());
    return run;
}

// 16 greedy steps on the session's cache after a prompt, from its logits.
std::vector<std::int32_t> greedy(CpuSession& keel, std::vector<float> logits, std::size_t prompt) {
    std::vector<std::int32_t> out;
    for (int step = 0; step < 16; ++step) {
        out.push_back(keel_test::argmax(logits.data(), logits.size()));
        keel.step(out.back(), static_cast<std::int32_t>(prompt + out.size() - 1), logits.data());
    }
    return out;
}

using Set = std::map<std::string, std::string>;

// A switch record with some switches changed, for the scope.
class Switched {
public:
    explicit Switched(const Set& set)
        : scoped_(base::readSwitches([&](const char* name) -> const char* {
              const auto it = set.find(name);
              if (it != set.end()) return it->second.c_str();
              return std::getenv(name);
          })) {}

private:
    base::ScopedSwitches scoped_;
};

TEST(Prefill, DefaultPathLeavesDecodesCacheAndLogitsBitForBitAndTheSameGreedyTokens) {
    CpuSession keel(fixtures::keelTinyDsv4Geometry());
    ASSERT_TRUE(keel.open()) << keel.openError();
    const std::vector<std::int32_t> ids = promptOf(300, 5);
    ScopedPool pool(7);
    const Decoded want = decode(keel, ids);
    const std::vector<std::int32_t> want_tokens = greedy(keel, want.logits, ids.size());
    const Prefilled got = prefill(keel, ids);
    expectSameBits(got.logits, want.logits, "logits");
    expectDecodeCache(got.cache, want.cache, ids.size());
    EXPECT_EQ(greedy(keel, got.logits, ids.size()), want_tokens);
    EXPECT_EQ(got.cache[2].comp_count, 75u);
    EXPECT_EQ(got.cache[3].comp_count, 2u);
}

TEST(Prefill, DefaultPathGivesTheSameBitsAtEveryPoolSizeAndInstructionSetForm) {
    CpuSession keel(fixtures::keelTinyDsv4Geometry());
    ASSERT_TRUE(keel.open()) << keel.openError();
    const std::vector<std::int32_t> ids = promptOf(40, 2);  // the indexer choosing 4 of up to 10 rows
    Prefilled want;
    {
        ScopedPool pool(1);
        want = prefill(keel, ids);
    }
    for (std::int32_t threads : {3, 7, 16}) {
        SCOPED_TRACE(threads);
        ScopedPool pool(threads);
        const Prefilled got = prefill(keel, ids);
        expectSameBits(got.logits, want.logits, "logits");
        expectDecodeCache(got.cache, want.cache, ids.size());
    }
    ScopedPool pool(7);
    keel_test::forEachForm([&](keel_cpu_isa) {
        const Prefilled got = prefill(keel, ids);
        expectSameBits(got.logits, want.logits, "logits");
        expectDecodeCache(got.cache, want.cache, ids.size());
    });
}

// Counts after 1, 256 and 258 tokens, the open window's slots filled (by
// the positions past the last emission) and the rest reset; decode's slots
// and rows are held to prefill's by the test above.
TEST(Prefill, WindowFixUpResetsTheOpenWindowsSlots) {
    CpuSession keel(fixtures::keelTinyDsv4Geometry());
    ASSERT_TRUE(keel.open()) << keel.openError();
    struct Case {
        std::size_t n;
        std::uint32_t raw, ratio4_rows, ratio128_rows;
        u64 ratio4_reset, ratio128_reset;  // the first reset slot
    };
    ScopedPool pool(7);
    for (const Case& c : {Case{1, 1, 0, 0, 5, 1}, Case{256, 8, 64, 2, 4, 0}, Case{258, 8, 64, 2, 6, 2}}) {
        SCOPED_TRACE(c.n);
        const Prefilled got = prefill(keel, promptOf(c.n, 9));
        for (std::uint32_t l = 0; l < keel_active_variant.n_layer; ++l) {
            SCOPED_TRACE(l);
            const LayerCopy& layer = got.cache[l];
            EXPECT_EQ(layer.raw_count, c.raw);
            const std::uint32_t ratio = keel_layer_compress_ratio[l];
            if (ratio == 0) continue;
            EXPECT_EQ(layer.comp_count, ratio == 4 ? c.ratio4_rows : c.ratio128_rows);
            const u64 D = keel_active_variant.head_dim, ID = keel_active_variant.indexer_head_dim;
            const OpenWindow w = openWindow(ratio, c.n, D);
            EXPECT_EQ(w.first, ratio == 4 ? c.ratio4_reset : c.ratio128_reset);
            const auto expectSlots = [&](const std::vector<float>& kv, const std::vector<float>& score, OpenWindow at) {
                const u64 filled_from = ratio == 4 ? 4 : 0;
                for (u64 slot = filled_from; slot < at.first; ++slot) EXPECT_GT(score[slot * at.width], -1e29f) << slot;
                for (u64 i = at.first * at.width; i < at.slots * at.width; ++i) {
                    ASSERT_EQ(kv[i], 0.0f) << i;
                    ASSERT_EQ(score[i], -1e30f) << i;
                }
            };
            expectSlots(layer.attn_kv, layer.attn_score, w);
            if (ratio != 4) continue;
            EXPECT_EQ(layer.index_count, c.ratio4_rows);
            expectSlots(layer.indexer_kv, layer.indexer_score, openWindow(4, c.n, ID));
        }
    }
}

// The largest logit difference.
float worstOf(const std::vector<float>& a, const std::vector<float>& b) {
    float worst = 0.0f;
    for (std::size_t k = 0; k < a.size(); ++k) worst = std::max(worst, std::fabs(a[k] - b[k]));
    return worst;
}

// Prefill's last logits against the default path's: counts exact, logits
// the same bits or within the path's tolerance.
struct PathCase {
    const char* name;
    std::map<std::string, std::string> switches;
    float tolerance;  // 0: the same bits
};

// Batched attention reads the K/V rows before their half rounding: over
// 300 positions the logits moved by at most 0.0037 (spread 0.57). Through the six layers a
// perturbed row can tip a later layer's expert or indexer choice, and then
// the logits move by a step: over prompts of 8 to 300 tokens batched
// attention moved them by 0.0017 to 0.46. The attention stage test of the
// kernel tests holds one layer to a tight bound; here the prompt is the
// 300 tokens the paths are specified on.
constexpr float kPathTolerance = 0.01f;
// Past the window, 35 ratio-4 rows (the indexer choosing 4) and a ratio-128 row.
constexpr std::size_t kPathPositions = 140;

void expectPaths(const std::vector<PathCase>& cases, std::size_t n) {
    CpuSession keel(fixtures::keelTinyDsv4Geometry());
    ASSERT_TRUE(keel.open()) << keel.openError();
    const std::vector<std::int32_t> ids = promptOf(n, 4);
    ScopedPool pool(7);
    const Prefilled want = prefill(keel, ids);
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Switched on(c.switches);
        const Prefilled got = prefill(keel, ids);
        for (std::size_t l = 0; l < got.cache.size(); ++l) {
            EXPECT_EQ(got.cache[l].raw_count, want.cache[l].raw_count);
            EXPECT_EQ(got.cache[l].comp_count, want.cache[l].comp_count);
            EXPECT_EQ(got.cache[l].index_count, want.cache[l].index_count);
        }
        if (c.tolerance == 0.0f)
            expectSameBits(got.logits, want.logits, "logits");
        else
            EXPECT_LT(worstOf(got.logits, want.logits), c.tolerance);
    }
}

TEST(PrefillPaths, AttentionPaths) {
    expectPaths({
        {"rotated position by position", {{"KEEL_BATCHED_ROPE_MAX", "0"}}, 0.0f},
        {"one-token layers (a value of 0 counts as set)", {{"KEEL_NO_BATCHED_ATTN", "0"}}, 0.0f},
    }, 300);
}

TEST(PrefillPaths, OneTokenFeedForwardSeriallyAndOnThePool) {
    expectPaths({
        {"one-token feed-forward", {{"KEEL_NO_SHARED_BATCH_FFN", ""}}, 0.0f},
        {"one-token feed-forward on the pool", {{"KEEL_NO_SHARED_BATCH_FFN", ""}, {"KEEL_PARALLEL_FFN", ""}}, 0.0f},
    }, kPathPositions);
}

// A position's grouped feed-forward does not depend on the chunk it is in:
// chunks of 128 (128, 128, 44, the default), 7 and one of 300 give the
// same bits.
TEST(PrefillPaths, GroupedChunksGiveTheSameBitsWhateverTheirLength) {
    CpuSession keel(fixtures::keelTinyDsv4Geometry());
    ASSERT_TRUE(keel.open()) << keel.openError();
    const std::vector<std::int32_t> ids = promptOf(300, 4);
    ScopedPool pool(7);
    const Switched whole(Set{{"KEEL_PREFILL_BATCH", "300"}});
    const Prefilled want = prefill(keel, ids);
    for (const char* batch : {"128", "7"}) {
        SCOPED_TRACE(batch);
        const Switched chunked(Set{{"KEEL_PREFILL_BATCH", batch}});
        expectSameBits(prefill(keel, ids).logits, want.logits, "logits");
    }
}

// Files with Q5_K gate and up over Q6_K down experts: the grouped products'
// one-pair-at-a-time forms, still decode's bits.
TEST(PrefillPaths, Q5KAndQ6KLayersGiveDecodesBits) {
    auto g = fixtures::keelTinyDsv4Geometry();
    g.expertTypes.assign(g.layers, {fixtures::GgmlType::Q5_K, fixtures::GgmlType::Q6_K});
    CpuSession keel(g);
    ASSERT_TRUE(keel.open()) << keel.openError();
    const std::vector<std::int32_t> ids = promptOf(40, 4);
    ScopedPool pool(7);
    const Decoded want = decode(keel, ids);
    const Prefilled got = prefill(keel, ids);
    expectSameBits(got.logits, want.logits, "logits");
    expectDecodeCache(got.cache, want.cache, ids.size());
}

TEST(PrefillSwitches, ParsingAndPresence) {
    struct Number {
        std::optional<std::string> text;
        std::uint32_t batch, rope_max;
    };
    for (const Number& c : {Number{std::nullopt, 128, 4096}, Number{"4096", 128, 4096}, Number{"0", 128, 0},
                            Number{"-5", 128, 4096}, Number{"abc", 128, 0}, Number{"", 128, 4096},
                            Number{"4095", 4095, 4095}, Number{"  12tokens", 12, 12}, Number{"+7", 7, 7},
                            Number{"65536", 128, 65536}, Number{"65537", 128, 4096}}) {
        SCOPED_TRACE(c.text.value_or("unset"));
        EXPECT_EQ(keel_prefill_batch(c.text), c.batch);
        EXPECT_EQ(keel_batched_rope_max(c.text), c.rope_max);
    }
    const base::Switches set = base::readSwitches([](const char* name) -> const char* {
        return std::string(name).starts_with("KEEL_") ? "0" : nullptr;
    });
    for (bool on : {set.keel_no_batched_attn, set.keel_no_shared_batch_ffn,
                    set.keel_parallel_ffn, set.keel_prefill_profile_detail, set.keel_prefill_profile_token,
                    set.keel_no_batched_rope})
        EXPECT_TRUE(on);
}

TEST(PrefillOutput, ProgressAndProfileLinesAndANullLogitsPointer) {
    CpuSession keel(fixtures::keelTinyDsv4Geometry());
    ASSERT_TRUE(keel.open()) << keel.openError();
    const std::vector<std::int32_t> ids = promptOf(12, 4);
    ScopedPool pool(3);
    const Prefilled with = prefill(keel, ids);
    EXPECT_EQ(with.err,
              "keel: prefill layer 1/6\rkeel: prefill layer 2/6\rkeel: prefill layer 3/6\rkeel: prefill layer "
              "4/6\rkeel: prefill layer 5/6\rkeel: prefill layer 6/6\r");
    const Prefilled without = prefill(keel, ids, false);
    for (float value : without.logits) ASSERT_EQ(value, 7.0f);
    for (std::size_t l = 0; l < with.cache.size(); ++l) {
        expectSameBits(without.cache[l].raw, with.cache[l].raw, "raw rows");
        expectSameBits(without.cache[l].comp, with.cache[l].comp, "compressed rows");
    }
    const std::regex attn(
        "keel: prefill detail layer [0-5] attn hc_norm=[0-9.]+ q=[0-9.]+ kv=[0-9.]+ token_loop=[0-9.]+ "
        "out=[0-9.]+ total=[0-9.]+");
    const std::regex ffn(
        "keel: prefill detail layer [0-5] ffn hc_norm=[0-9.]+ routed=[0-9.]+ shared=[0-9.]+ post=[0-9.]+ "
        "total=[0-9.]+");
    const std::regex token(
        "keel: prefill token detail layer [0-5] rope_cache=[0-9.]+ compress=[0-9.]+ indexer=[0-9.]+ "
        "attn_rows=[0-9.]+ inv_rope=[0-9.]+");
    for (bool with_token : {false, true}) {
        SCOPED_TRACE(with_token);
        std::map<std::string, std::string> set{{"KEEL_PREFILL_PROFILE_DETAIL", ""}};
        if (with_token) set["KEEL_PREFILL_PROFILE_TOKEN"] = "";
        const Switched on(set);
        const std::string err = prefill(keel, ids).err;
        std::size_t lines[3] = {};
        std::size_t start = 0;
        for (std::size_t end; (end = err.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string line = err.substr(start, end - start);
            line = line.substr(line.rfind('\r') == std::string::npos ? 0 : line.rfind('\r') + 1);
            lines[0] += std::regex_match(line, attn);
            lines[1] += std::regex_match(line, ffn);
            lines[2] += std::regex_match(line, token);
        }
        EXPECT_EQ(lines[0], 6u);
        EXPECT_EQ(lines[1], 6u);
        EXPECT_EQ(lines[2], with_token ? 6u : 0u);
    }
}

}  // namespace prefill_test
