// The keel routed-expert products on 16 threads, 32 experts of Flash's
// width (4,096 inputs, 2,048 intermediate rows), each figure beside its
// anchor in the same run:
// - the six experts of one token, a new selection each call so none is
//   still cached, for Q4_K experts and for IQ2_XXS gate and up with a Q2_K
//   down tensor, in expert bytes per second against the read bandwidth over
//   the same bytes (target >= 75 %): the pool's threads reading the six
//   experts' slices of the next selection, each a contiguous share, beside
//   the probe of the array-runtime benchmarks over a 1 GiB buffer;
// - the batched products of 128 tokens against 128 one-token calls on the
//   same routing (target: at least 3 times faster);
// - on one thread, the one-token and many-token rows those products are
//   made of;
// and the load average before and after.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "../load_average.h"
#include "../median.h"
#include "bandwidth.h"
#include "random_bytes.h"
#include "keel/cpu/keel_experts.h"
#include "keel/cpu/keel_experts_batch.h"
#include "keel/cpu/keel_pool.h"
#include "keel/cpu/keel_quants.h"
#include "keel/keel_variant.h"
#include "timing.h"

namespace {

constexpr int kThreads = 16;
constexpr int kRounds = 10;
constexpr int kCallsPerRun = 8;
constexpr std::chrono::milliseconds kSettle{5};
constexpr std::uint64_t kExperts = 32, kIn = 4096, kRows = 2048, kUsed = 6, kTokens = 128;
constexpr float kClamp = 10.0f;

// Random blocks of a type with small finite half scales at the given byte offsets of each block.
struct ExpertSet {
    std::vector<std::uint8_t> bytes;
    keel_model model{};
    keel_tensor gate{}, up{}, down{};

    ExpertSet(std::uint32_t gate_up_type, std::uint32_t down_type) {
        const std::uint64_t gu = keel_row_bytes(gate_up_type, kIn) * kRows * kExperts;
        const std::uint64_t dn = keel_row_bytes(down_type, kRows) * kIn * kExperts;
        bytes.resize(2 * gu + dn);
        keel_bench::fillRandom(bytes.data(), bytes.size());
        gate = tensorOf(gate_up_type, kIn, kRows, 0);
        up = tensorOf(gate_up_type, kIn, kRows, gu);
        down = tensorOf(down_type, kRows, kIn, 2 * gu);
        keel_bench::setExpertScales(gate_up_type, bytes.data(), 2 * gu);
        keel_bench::setExpertScales(down_type, bytes.data() + 2 * gu, dn);
        model.fd = -1;
        model.base = bytes.data();
        model.size = bytes.size();
    }
    double expertBytes() const {
        return static_cast<double>(bytes.size()) / kExperts;
    }

private:
    static keel_tensor tensorOf(std::uint32_t type, std::uint64_t n_in, std::uint64_t rows, std::uint64_t offset) {
        keel_tensor t{};
        t.type = type;
        t.n_dims = 3;
        t.dims[0] = n_in;
        t.dims[1] = rows;
        t.dims[2] = kExperts;
        t.offset = offset;
        return t;
    }
};

// One token's six experts: mid product, its rows quantized, the accumulation.
struct OneToken {
    std::vector<block_q8_K> in = std::vector<block_q8_K>(kIn / QK_K);
    std::vector<block_q8_K> mid_q = std::vector<block_q8_K>(kUsed * kRows / QK_K);
    std::vector<float> mid = std::vector<float>(kUsed * kRows), out = std::vector<float>(kIn);
    std::vector<float> weights = std::vector<float>(kUsed, 0.25f);

    void run(const ExpertSet& set, const float* x, const std::int32_t* ids) {
        keel_quantize_row_q8_K(x, in.data(), kIn);
        matvec_experts_mid_prequant(mid.data(), &set.model, &set.gate, &set.up, in.data(), ids, weights.data(), kUsed,
                                    kClamp);
        for (std::uint64_t k = 0; k < kUsed; ++k)
            keel_quantize_row_q8_K(mid.data() + k * kRows, mid_q.data() + k * kRows / QK_K, kRows);
        matvec_experts_down_accum_prequant(out.data(), &set.model, &set.down, mid_q.data(), ids, kUsed);
    }
};

// The experts of call `call`: a new selection each call, so none of them is
// still cached when it comes round again.
void selectionOf(std::uint64_t call, std::int32_t* ids) {
    for (std::uint64_t k = 0; k < kUsed; ++k) ids[k] = static_cast<std::int32_t>((call * kUsed + k) % kExperts);
}

// The read bandwidth over one token's expert bytes: the six experts' gate,
// up and down slices taken as one run, which the pool's threads (those of
// the products) read in contiguous shares, one piece each, with the
// 256-bit loads and prefetch of bench::sum_words.
class ExpertReadProbe {
public:
    // Bytes per second of one pass over the slices of experts ids.
    double pass(const ExpertSet& set, const std::int32_t* ids) {
        std::uint64_t total = 0;
        int n = 0;
        for (const keel_tensor* t : {&set.gate, &set.up, &set.down}) {
            const std::uint64_t bytes = keel_row_bytes(t->type, t->dims[0]) * t->dims[1];
            for (std::uint64_t k = 0; k < kUsed; ++k, ++n) {
                slices_[n] = {set.model.base + t->offset + static_cast<std::uint64_t>(ids[k]) * bytes, bytes};
                total += bytes;
            }
        }
        total_ = total;
        const auto start = std::chrono::steady_clock::now();
        keel_parallel_for_pieces(kThreads, readShares, this, 1, 1);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return static_cast<double>(total) / s;
    }

private:
    struct Slice {
        const std::uint8_t* begin;
        std::uint64_t bytes;
    };
    static constexpr std::uint64_t kSlices = 3 * kUsed, kStep = 16 * sizeof(std::uint64_t);

    // Shares first .. end - 1 of kThreads, each from byte total * k / kThreads
    // (rounded to kStep) of the run.
    static void readShares(void* ctx, std::uint64_t first, std::uint64_t end) {
        auto* probe = static_cast<ExpertReadProbe*>(ctx);
        for (std::uint64_t k = first; k < end; ++k) {
            const std::uint64_t lo = probe->total_ * k / kThreads / kStep * kStep;
            const std::uint64_t hi =
                k + 1 == kThreads ? probe->total_ : probe->total_ * (k + 1) / kThreads / kStep * kStep;
            probe->sums_[k] = probe->readRange(lo, hi);
        }
    }
    // The sum of the run's words in bytes [lo, hi); every slice is a whole number of kStep.
    std::uint64_t readRange(std::uint64_t lo, std::uint64_t hi) const {
        std::uint64_t sum = 0, at = 0;
        for (const Slice& slice : slices_) {
            const std::uint64_t from = std::max(lo, at), to = std::min(hi, at + slice.bytes);
            if (from < to)
                sum += bench::sum_words(reinterpret_cast<const std::uint64_t*>(slice.begin + (from - at)),
                                        (to - from) / sizeof(std::uint64_t));
            at += slice.bytes;
        }
        return sum;
    }

    Slice slices_[kSlices];
    std::uint64_t total_ = 0;
    std::uint64_t sums_[kThreads] = {};  // where the shares' sums go, so their reads are kept
};

// Rounds of one-token calls: each round's products, then passes of the probe
// over the selections that follow them in the same sequence, then passes of
// the 1 GiB buffer probe; each figure the best of its calls, the ratio the
// median of the rounds' ratios (the host's rates drift over seconds).
void oneTokenRate(const char* name, const ExpertSet& set, bench::BandwidthProbe& buffer_probe) {
    OneToken token;
    ExpertReadProbe probe;
    std::vector<float> x(kIn);
    for (std::uint64_t i = 0; i < kIn; ++i) x[i] = static_cast<float>(i % 17) - 8.0f;
    const double bytes = kUsed * set.expertBytes();
    double best_rate = 0, best_bandwidth = 0, buffer = 0;
    std::vector<double> ratios;
    std::uint64_t call = 0;
    for (int r = 0; r < kRounds; ++r) {
        double rate = 0, bandwidth = 0;
        for (int c = 0; c < kCallsPerRun; ++c, ++call) {
            std::int32_t ids[kUsed];
            selectionOf(call, ids);
            rate = std::max(rate, bytes / bench::best_seconds(1, [&] { token.run(set, x.data(), ids); }));
        }
        for (int c = 0; c < kCallsPerRun; ++c, ++call) {
            std::int32_t ids[kUsed];
            selectionOf(call, ids);
            bandwidth = std::max(bandwidth, probe.pass(set, ids));
        }
        ratios.push_back(rate / bandwidth);
        best_rate = std::max(best_rate, rate);
        best_bandwidth = std::max(best_bandwidth, bandwidth);
        std::this_thread::sleep_for(kSettle);
        for (int c = 0; c < kCallsPerRun; ++c) buffer = std::max(buffer, buffer_probe.pass(bytes));
        std::this_thread::sleep_for(kSettle);
    }
    const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf("  %-28s %6.2f GB/s, bandwidth over its bytes %6.2f GB/s (best rounds), ratio %.2f [%.2f-%.2f] "
                "(1 GiB buffer %6.2f GB/s)\n",
                name, best_rate / 1e9, best_bandwidth / 1e9, benchsupport::median(ratios), *low, *high, buffer / 1e9);
}

void batchAgainstOneTokenCalls(const char* name, const ExpertSet& set) {
    std::vector<float> x(kTokens * kIn), out(kTokens * kIn);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i % 23) - 11.0f;
    std::vector<std::int32_t> ids(kTokens * kUsed);
    std::uint64_t state = 7;
    for (std::uint64_t t = 0; t < kTokens; ++t)
        for (std::uint64_t k = 0; k < kUsed; ++k) {
            for (;;) {
                state = state * 6364136223846793005ull + 1442695040888963407ull;
                const auto e = static_cast<std::int32_t>((state >> 33) % kExperts);
                if (std::find(&ids[t * kUsed], &ids[t * kUsed] + k, e) == &ids[t * kUsed] + k) {
                    ids[t * kUsed + k] = e;
                    break;
                }
            }
        }
    const std::vector<float> weights(kTokens * kUsed, 0.25f);
    const expert_batch_routing routing = expert_batch_group(ids.data(), weights.data(), kTokens, kUsed, kExperts);
    OneToken token;
    double batch = 1e30, single = 1e30;
    std::vector<double> speedups;
    for (int r = 0; r < kRounds / 2; ++r) {
        const double b = bench::best_seconds(1, [&] {
            routed_experts_batch(out.data(), kIn, &set.model, &set.gate, &set.up, &set.down, x.data(), kTokens,
                                 routing, kClamp);
        });
        const double one = bench::best_seconds(1, [&] {
            for (std::uint64_t t = 0; t < kTokens; ++t) token.run(set, x.data() + t * kIn, ids.data() + t * kUsed);
        });
        speedups.push_back(one / b);
        batch = std::min(batch, b);
        single = std::min(single, one);
    }
    const auto [low, high] = std::minmax_element(speedups.begin(), speedups.end());
    std::printf("  %-28s batch %7.1f ms, one-token calls %7.1f ms (best rounds), speed-up %.2f [%.2f-%.2f]\n", name,
                batch * 1e3, single * 1e3, benchsupport::median(speedups), *low, *high);
}

// One thread, the one-token dots the products are made of, in ns per weight
// block (a gate/up pair counts two) and GB/s of weight bytes: over rows that
// stay in the cache, and over a whole expert's rows of the next selection,
// read from memory. The IQ2_XXS gate and up rows in pairs, the Q2_K down
// rows and the Q4_K gate and up rows one by one; where the processor has
// AVX-512 VBMI and GFNI, the IQ2_XXS pairs also without them.
void oneTokenRows(const ExpertSet& iq2, const ExpertSet& q4) {
    constexpr std::uint64_t kRowsCached = 64;
    std::vector<float> x(kIn);
    for (std::uint64_t i = 0; i < kIn; ++i) x[i] = static_cast<float>(i % 19) - 9.0f;
    std::vector<block_q8_K> act(kIn / QK_K);
    keel_quantize_row_q8_K(x.data(), act.data(), kIn);
    float g = 0, u = 0, sink = 0;
    const auto rowsOf = [](const ExpertSet& set, const keel_tensor& t, std::uint64_t expert) {
        return set.model.base + t.offset + expert * keel_row_bytes(t.type, t.dims[0]) * t.dims[1];
    };
    const auto iq2Pairs = [&](std::uint64_t e, std::uint64_t rows) {
        const std::uint64_t rb = keel_row_bytes(iq2.gate.type, kIn);
        const std::uint8_t *gate = rowsOf(iq2, iq2.gate, e), *up = rowsOf(iq2, iq2.up, e);
        for (std::uint64_t r = 0; r < rows; ++r) {
            keel_vec_dot_iq2_xxs_pair_q8_K(kIn, &g, &u, gate + r * rb, up + r * rb, act.data());
            sink += g + u;
        }
    };
    const auto q2Down = [&](std::uint64_t e, std::uint64_t rows) {
        const std::uint64_t rb = keel_row_bytes(iq2.down.type, kRows);
        const std::uint8_t* down = rowsOf(iq2, iq2.down, e);
        for (std::uint64_t r = 0; r < rows; ++r) {
            keel_vec_dot_q2_K_q8_K(kRows, &g, down + r * rb, act.data());
            sink += g;
        }
    };
    const auto q4Pairs = [&](std::uint64_t e, std::uint64_t rows) {
        const std::uint64_t rb = keel_row_bytes(q4.gate.type, kIn);
        const std::uint8_t *gate = rowsOf(q4, q4.gate, e), *up = rowsOf(q4, q4.up, e);
        for (std::uint64_t r = 0; r < rows; ++r) {
            sink += keel_vec_dot_q4_K_q8_K(kIn, &g, gate + r * rb, act.data());
            sink += keel_vec_dot_q4_K_q8_K(kIn, &u, up + r * rb, act.data());
        }
    };
    struct Form {
        const char* name;
        std::function<void(std::uint64_t, std::uint64_t)> run;
        std::uint64_t rows, blocks_per_row, block_bytes;
        double cached = 1e30, streamed = 1e30;
    };
    const auto iq2PairsPlain = [&](std::uint64_t e, std::uint64_t rows) {
        keel_quants_vbmi_force(false);
        iq2Pairs(e, rows);
        keel_quants_vbmi_force(true);
    };
    std::vector<Form> forms = {{"IQ2_XXS gate/up pairs", iq2Pairs, kRows, 2 * kIn / QK_K, sizeof(block_iq2_xxs)},
                               {"Q2_K down rows", q2Down, kIn, kRows / QK_K, sizeof(block_q2_K)},
                               {"Q4_K gate/up rows", q4Pairs, kRows, 2 * kIn / QK_K, sizeof(block_q4_K)}};
    if (keel_quants_vbmi_current())
        forms.insert(forms.begin() + 1,
                     {"IQ2_XXS without VBMI", iq2PairsPlain, kRows, 2 * kIn / QK_K, sizeof(block_iq2_xxs)});
    std::uint64_t expert = 0;
    for (int r = 0; r < kRounds; ++r)
        for (Form& f : forms) {
            f.cached = std::min(f.cached, bench::best_seconds(5, [&] { f.run(0, kRowsCached); }) / kRowsCached);
            expert = (expert + 7) % kExperts;
            f.streamed = std::min(f.streamed, bench::best_seconds(1, [&] { f.run(expert, f.rows); }) / f.rows);
        }
    for (const Form& f : forms) {
        const double per_block = 1.0 / f.blocks_per_row;
        std::printf("  %-22s cached %5.2f ns/block (%5.2f GB/s), from memory %5.2f ns/block (%5.2f GB/s)\n", f.name,
                    f.cached * per_block * 1e9, f.block_bytes / (f.cached * per_block) / 1e9,
                    f.streamed * per_block * 1e9, f.block_bytes / (f.streamed * per_block) / 1e9);
    }
    if (sink == 12345.0f) std::printf(" ");
}

// One thread, the many-token rows against KEEL_ROW_TOKENS tokens, in ns per
// weight block and token, over rows that stay in the cache, each form beside
// the one-row form it replaces (alternated, so both see the same load): an
// expert's IQ2_XXS gate and up rows paired, KEEL_ROW_GROUP rows at a time,
// against the two matrices' rows one by one; the Q2_K down rows in groups
// against one by one.
void manyTokenRows(const ExpertSet& set) {
    constexpr std::uint64_t kRowsTimed = 64, kBlocks = kIn / QK_K;
    constexpr int kTokensTimed = KEEL_ROW_TOKENS;
    std::vector<float> x(kTokensTimed * kIn);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i % 29) - 14.0f;
    std::vector<block_q8_K> act(kTokensTimed * kBlocks);
    keel_quantize_row_q8_K(x.data(), act.data(), static_cast<std::int64_t>(x.size()));
    const block_q8_K* ys[kTokensTimed];
    for (int t = 0; t < kTokensTimed; ++t) ys[t] = act.data() + t * kBlocks;
    const std::uint64_t rb = keel_row_bytes(set.gate.type, kIn), down_rb = keel_row_bytes(set.down.type, kRows);
    const std::uint8_t* gate = set.model.base + set.gate.offset;
    const std::uint8_t* up = set.model.base + set.up.offset;
    const std::uint8_t* down = set.model.base + set.down.offset;
    float g[KEEL_ROW_GROUP * kTokensTimed], u[KEEL_ROW_GROUP * kTokensTimed];
    const auto paired = [&] {
        for (std::uint64_t r = 0; r < kRowsTimed; r += KEEL_ROW_GROUP)
            keel_vec_dot_iq2_xxs_pair_q8_K_tokens(kIn, gate + r * rb, up + r * rb, KEEL_ROW_GROUP, ys, kTokensTimed, g,
                                                  u);
    };
    const auto apart = [&] {
        for (std::uint64_t r = 0; r < kRowsTimed; ++r) {
            keel_vec_dot_iq2_xxs_q8_K_tokens(kIn, gate + r * rb, ys, kTokensTimed, g);
            keel_vec_dot_iq2_xxs_q8_K_tokens(kIn, up + r * rb, ys, kTokensTimed, u);
        }
    };
    const auto downGroups = [&] {
        for (std::uint64_t r = 0; r < 2 * kRowsTimed; r += KEEL_ROW_GROUP)
            keel_vec_dot_q2_K_q8_K_rows_tokens(kRows, down + r * down_rb, KEEL_ROW_GROUP, ys, kTokensTimed, g);
    };
    const auto downRows = [&] {
        for (std::uint64_t r = 0; r < 2 * kRowsTimed; ++r)
            keel_vec_dot_q2_K_q8_K_rows_tokens(kRows, down + r * down_rb, 1, ys, kTokensTimed, g);
    };
    double t_paired = 1e30, t_apart = 1e30, t_down_groups = 1e30, t_down = 1e30;
    for (int r = 0; r < kRounds; ++r) {
        t_paired = std::min(t_paired, bench::best_seconds(3, paired));
        t_apart = std::min(t_apart, bench::best_seconds(3, apart));
        t_down_groups = std::min(t_down_groups, bench::best_seconds(3, downGroups));
        t_down = std::min(t_down, bench::best_seconds(3, downRows));
    }
    const double gate_up = 2.0 * kRowsTimed * kBlocks * kTokensTimed;
    const double down_blocks = 2.0 * kRowsTimed * (kRows / QK_K) * kTokensTimed;
    std::printf("  IQ2_XXS gate/up paired in groups of %d rows %.2f ns, one row at a time %.2f ns\n", KEEL_ROW_GROUP,
                t_paired / gate_up * 1e9, t_apart / gate_up * 1e9);
    std::printf("  Q2_K down in groups of %d rows %.2f ns, one row at a time %.2f ns\n", KEEL_ROW_GROUP,
                t_down_groups / down_blocks * 1e9, t_down / down_blocks * 1e9);
}

}  // namespace

int main() {
    keel_active_variant.n_expert_used = kUsed;  // the products check the count against it
    keel_threads_set_option(kThreads);
    keel_threads_init();
    bench::BandwidthProbe probe;
    const ExpertSet q4(KEEL_TYPE_Q4_K, KEEL_TYPE_Q4_K);
    const ExpertSet iq2(KEEL_TYPE_IQ2_XXS, KEEL_TYPE_Q2_K);
    std::printf("load average %.2f\n", benchsupport::loadAverage());
    std::printf("six routed experts of one token, expert bytes per second against the read bandwidth (target >= 75%%)\n");
    oneTokenRate("Q4_K", q4, probe);
    oneTokenRate("IQ2_XXS gate/up, Q2_K down", iq2, probe);
    std::printf("batched products of %llu tokens against %llu one-token calls (target >= 3x)\n",
                static_cast<unsigned long long>(kTokens), static_cast<unsigned long long>(kTokens));
    batchAgainstOneTokenCalls("Q4_K", q4);
    batchAgainstOneTokenCalls("IQ2_XXS gate/up, Q2_K down", iq2);
    std::printf("one-token rows on one thread, per weight block\n");
    oneTokenRows(iq2, q4);
    std::printf("many-token rows on one thread, %d tokens, per weight block and token\n", KEEL_ROW_TOKENS);
    manyTokenRows(iq2);
    std::printf("load average %.2f\n", benchsupport::loadAverage());
    keel_threads_shutdown();
}
