// Memory estimates, the GLM memory guard, the start-up summary and the
// multi-GPU placement, as functions of the active variant and the machine
// facts the test puts in the engine record.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "base/switches.h"
#include "fixtures/keel_models.h"
#include "fixtures/temp_dir.h"
#include "keel/gpu/keel_gpu_placement.h"
#include "keel/keel.h"
#include "keel/keel_engine.h"
#include "keel/keel_layer_pack.h"
#include "keel/keel_machine.h"
#include "keel/keel_memory.h"
#include "keel_test_support.h"

// GoogleTest prints a failed EXPECT_EQ through this operator. It stands outside memory_test, in
// the record's own namespace, because argument-dependent lookup would not find it inside. Without
// it a mismatch would be shown as raw bytes.
std::ostream& operator<<(std::ostream& out, const keel_memory_estimate& e) {
    return out << "{total " << e.total << ", raw " << e.raw_kv << ", compressed " << e.compressed_kv << ", scratch "
               << e.scratch << ", chunk " << e.prefill_chunk << ", raw rows " << e.raw_rows << ", compressed rows "
               << e.compressed_rows << "}";
}

namespace memory_test {

using fixtures::GgufWriter;
using keel_test::OpenedModel;

// Being 64 bits wide, it keeps products such as 700 * kGiB from overflowing int arithmetic.
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// Validates a file of the real row's metadata: the variant and its ratios are installed.
void installRealRow(bool glm) {
    // Declared before the model, so the model is destroyed first and the directory goes last. What
    // the tests need is the installed variant, which outlives both; a test whose estimates depend
    // on the variant calls this first and so does not rely on the test order.
    fixtures::TempDir dir;
    GgufWriter w;
    if (glm)
        fixtures::setKeelGlmMetadata(w, fixtures::keelGlmGeometry());
    else
        fixtures::setKeelDsv4Metadata(w, fixtures::keelFlashGeometry());
    w.write(dir / "meta.gguf");
    OpenedModel model(dir / "meta.gguf");
    config_validate_model(model.get());
}

// Builds an engine record from sizes alone, with no file opened or mapped, so a test can claim a
// 700 GiB machine on any host. A wired limit of 0 means there is none, and the guard then budgets
// from the memory size.
std::unique_ptr<keel_engine> engineWith(std::uint64_t memory, std::uint64_t model_bytes, std::uint64_t wired = 0) {
    auto engine = std::make_unique<keel_engine>();
    // Descriptor 0 would be standard input; -1 names no file.
    engine->model.fd = -1;
    engine->model.size = model_bytes;
    engine->machine.memory_bytes = memory;
    engine->machine.wired_limit_bytes = wired;
    return engine;
}

std::string streamText(const std::function<void(FILE*)>& body) {
    char* text = nullptr;
    std::size_t size = 0;
    FILE* stream = open_memstream(&text, &size);
    body(stream);
    // The stream has to be closed before text and size are read: open_memstream brings both up to
    // date only on a flush or a close. The buffer comes from malloc, hence the free below.
    std::fclose(stream);
    std::string out(text, size);
    std::free(text);
    return out;
}

TEST(MemoryEstimate, FlashAtFourThousandTokensOnEachBackend) {
    installRealRow(false);
    // The total is the sum of the next three figures: 360710144 + 33790976 + 35721216 = 430222336.
    // A raw row costs 88064 bytes on both backends, so 4096 rows give the 360710144 here and the
    // CPU's 128 rows give 11272192.
    EXPECT_EQ(keel_context_memory_estimate(KEEL_BACKEND_METAL, 4096),
              (keel_memory_estimate{430222336, 360710144, 33790976, 35721216, 4096, 4096, 1026}));
    EXPECT_EQ(keel_context_memory_estimate(KEEL_BACKEND_CPU, 4096),
              (keel_memory_estimate{67832338, 11272192, 56550400, 9746, 0, 128, 1026}));
    // A context of 0 is estimated as a context of 1, so the result is neither empty nor an error.
    for (std::uint32_t backend : {KEEL_BACKEND_METAL, KEEL_BACKEND_CUDA, KEEL_BACKEND_CPU})
        EXPECT_EQ(keel_context_memory_estimate(backend, 0), keel_context_memory_estimate(backend, 1)) << backend;
}

TEST(MemoryEstimate, GraphSwitchesShapeTheChunkAndTheRawWindow) {
    installRealRow(false);
    // An empty chunk counts as unset and gives 4096, while "abc", "0" and "-3" make the chunk the
    // whole context. The raw window fits chunk + 256 rows, held to 8192 and to the context: 2048
    // gives 2304, and 16384 would give 16640 but stops at 8192. An explicit cap replaces that sum:
    // 100000 is cut to 8192, or to 4096 in a 4096 context, 64 is raised to 128, and "0" is
    // ignored.
    const struct {
        std::optional<std::string> chunk, raw_cap;
        int context;
        std::uint32_t prefill_chunk, raw_rows;
    } cases[] = {
        {std::nullopt, std::nullopt, 16384, 4096, 4352},
        {"", std::nullopt, 16384, 4096, 4352},
        {"abc", std::nullopt, 16384, 16384, 8192},
        {"0", std::nullopt, 16384, 16384, 8192},
        {"-3", std::nullopt, 16384, 16384, 8192},
        {"2048", std::nullopt, 16384, 2048, 2304},
        {std::nullopt, "100000", 16384, 4096, 8192},
        {std::nullopt, "100000", 4096, 4096, 4096},
        {std::nullopt, "0", 16384, 4096, 4352},
        {std::nullopt, "64", 16384, 4096, 128},
    };
    for (const auto& c : cases) {
        // Starts from a default record and not from the switches in force, so a setting of the
        // surrounding run cannot shift the expected rows. The scoped object has to live until the
        // estimate is taken.
        base::Switches s;
        s.keel_metal_prefill_chunk = c.chunk;
        s.keel_metal_graph_raw_cap = c.raw_cap;
        base::ScopedSwitches scoped(s);
        const keel_memory_estimate e = keel_context_memory_estimate(KEEL_BACKEND_METAL, c.context);
        EXPECT_EQ(e.prefill_chunk, c.prefill_chunk) << c.chunk.value_or("unset") << " " << c.raw_cap.value_or("unset");
        EXPECT_EQ(e.raw_rows, c.raw_rows) << c.chunk.value_or("unset") << " " << c.raw_cap.value_or("unset");
    }
}

TEST(MemoryEstimate, GlmBatchRowsFollowTheCompactCap) {
    installRealRow(true);
    // Without a compact cap the batch size of 512 is the row count. With a cap the batch no longer
    // counts: the rows are the smaller of 4096 and the cap, so 6000 gives 4096 and 100 gives 100,
    // while the compact rows equal the cap itself.
    const struct {
        std::uint32_t context, batch, compact, rows, compact_rows;
    } cases[] = {
        {10000, 512, 0, 512, 0},
        {10000, 512, 6000, 4096, 6000},
        {10000, 512, 100, 100, 100},
    };
    for (const auto& c : cases) {
        keel_memory_estimate e{};
        glm_graph_context_memory_estimate_for_compact_cap(&e, c.context, c.batch, c.compact);
        EXPECT_EQ(e.prefill_chunk, c.rows) << c.compact;
        EXPECT_EQ(e.compressed_rows, c.compact_rows) << c.compact;
        // GLM has no raw window in this estimate, so the total is scratch plus the compact cache,
        // and the compact part is zero exactly when the cap is zero.
        EXPECT_EQ(e.raw_kv, 0u);
        EXPECT_EQ(e.compressed_kv == 0, c.compact == 0) << c.compact;
        EXPECT_EQ(e.total, e.scratch + e.compressed_kv);
    }
}

// Runs the guard for a 4096-token context with a 4096-row compact cap, no transient bytes and no
// stage text. A result of 1 lets the graph through and 0 refuses it.
int guard(const keel_engine& engine) {
    return glm_graph_memory_guard_for_compact_cap(&engine, nullptr, false, false, 0, 0, true, true, 4096, 4096, 0,
                                                  nullptr);
}

TEST(GlmMemoryGuard, OnlyTheOffWordsSwitchItOff) {
    installRealRow(true);
    // A 100 GiB model cannot fit a 64 GiB machine, so an active guard has to return 0. A result of
    // 1 can therefore come only from the guard being off.
    const auto engine = engineWith(64 * kGiB, 100 * kGiB);
    const struct {
        std::optional<std::string> value;
        int result;
    } cases[] = {{std::nullopt, 0}, {"Off", 1}, {"0", 1}, {"FALSE", 1}, {"no", 1}, {"00", 0}, {"1", 0}};
    // The value is compared as a word, ignoring case, and not read as a number: "0" switches the
    // guard off but "00" leaves it on.
    for (const auto& c : cases) {
        base::Switches s;
        s.keel_glm_memory_guard = c.value;
        base::ScopedSwitches scoped(s);
        // Starts at -1, which is neither answer, so a call that did not happen would fail the
        // check.
        int result = -1;
        keel_test::stderrOf([&] { result = guard(*engine); });
        EXPECT_EQ(result, c.result) << c.value.value_or("unset");
    }
    // A null engine passes with 1: there are no machine facts to judge by.
    EXPECT_EQ(glm_graph_memory_guard_for_compact_cap(nullptr, nullptr, false, false, 0, 0, true, true, 4096, 4096, 0,
                                                     nullptr),
              1);
}

TEST(GlmMemoryGuard, TheBudgetComesFromMemoryFractionReserveAndWiredLimit) {
    installRealRow(true);
    // The budget is the smaller of base * fraction and base - reserve; the two are not combined.
    // With 512 GiB and a 24 GiB reserve, 0.99 * 512 = 506.88 and 512 - 24 = 488, so 488 wins. A
    // fraction of 0.2 is raised to 0.5 and 2 is lowered to 1, while "most" is no number and falls
    // back to 0.99.
    const struct {
        std::uint64_t memory, model, wired;
        std::optional<std::string> fraction, reserve;
        // A wired limit replaces memory as the base even when it is larger: 120000 MiB is 117.19
        // GiB, and a reserve of 2 GiB leaves 115.19. In the last row the 64 GiB reserve exceeds
        // the 0.50 GiB base, and the budget stays at 0.50 where an unsigned subtraction would wrap
        // around.
        const char* budget;
    } cases[] = {
        {512 * kGiB, 420 * kGiB, 0, std::nullopt, std::nullopt, "budget=488.00 GiB"},  // 24 GiB kept
        {512 * kGiB, 400 * kGiB, 0, std::nullopt, std::nullopt, "budget=480.00 GiB"},  // a smaller model: 32
        {700 * kGiB, 600 * kGiB, 0, std::nullopt, std::nullopt, "budget=668.00 GiB"},  // another machine: 32
        {512 * kGiB, 100 * kGiB, 0, "0.2", "0", "budget=256.00 GiB"},
        {512 * kGiB, 100 * kGiB, 0, "2", "0", "budget=512.00 GiB"},
        {512 * kGiB, 100 * kGiB, 0, "most", "0", "budget=506.88 GiB"},
        {64 * kGiB, 10 * kGiB, 120000ull << 20, std::nullopt, std::nullopt, "budget=115.19 GiB"},
        {64 * kGiB, 10 * kGiB, kGiB / 2, std::nullopt, "64", "guard budget: 0.50 GiB"},  // refused
    };
    for (const auto& c : cases) {
        base::Switches s;
        s.keel_glm_memory_guard_fraction = c.fraction;
        s.keel_glm_memory_guard_reserve_gb = c.reserve;
        // Accepted cases have to print their budget too, since the test reads it from stderr. The
        // refused case words it differently, as "guard budget:".
        s.keel_glm_memory_guard_report = "1";
        base::ScopedSwitches scoped(s);
        const auto engine = engineWith(c.memory, c.model, c.wired);
        const std::string printed = keel_test::stderrOf([&] { guard(*engine); });
        EXPECT_NE(printed.find(c.budget), std::string::npos) << c.budget << "\n" << printed;
    }
}

TEST(GlmMemoryGuard, ARefusalPrintsItsFiveLines) {
    installRealRow(true);
    base::Switches s;
    // Raised to 0.50, which makes the budget 256 GiB. That is below 512 - 24 = 488, so the
    // fraction decides here, although the message shows the reserve as well.
    s.keel_glm_memory_guard_fraction = "0.2";
    base::ScopedSwitches scoped(s);
    const auto engine = engineWith(512 * kGiB, 500 * kGiB);
    keel_memory_estimate graph{};
    // The expected figures come from the same estimate the guard uses, so this test pins the
    // wording and the sum and not the graph's size. The sum is made in bytes and rounded once, as
    // adding rounded parts could differ in the last digit.
    glm_graph_context_memory_estimate_for_compact_cap(&graph, 4096, 4096, 4096);
    auto gib = [](std::uint64_t bytes) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", static_cast<double>(bytes) / kGiB);
        return std::string(text);
    };
    int result = -1;
    const std::string printed = keel_test::stderrOf([&] {
        // The 1 GiB passed here is the message's "transient" part and counts towards the
        // requirement. The text argument ends the first line.
        result = glm_graph_memory_guard_for_compact_cap(engine.get(), nullptr, false, false, 0, 0, true, true, 4096,
                                                        4096, kGiB, "before GLM graph allocation");
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(printed, "keel: GLM memory guard refused ctx=4096 compact_cap=4096 before GLM graph allocation\n"
                       "keel:   model map: 500.00 GiB\n"
                       "keel:   graph cache/scratch: " + gib(graph.total) + " GiB (full KV 0.00 GiB, compact DSA " +
                           gib(graph.compressed_kv) + " GiB, scratch " + gib(graph.scratch) + " GiB)\n" +
                           "keel:   required model+graph: " + gib(500 * kGiB + graph.total + kGiB) +
                           " GiB; guard budget: 256.00 GiB (base 512.00 GiB, fraction 0.50, reserve 24.00 GiB, "
                           "transient 1.00 GiB)\n"
                           "keel:   set KEEL_GLM_MEMORY_GUARD=0 to bypass, use a smaller --ctx-size, or use SSD streaming\n");
}

TEST(GlmMemoryGuard, ContextRequestsStayWithinTheModel) {
    installRealRow(true);
    std::uint32_t out = 0;
    // Zero is refused, the model's own limit of 1048576 is still accepted and written to out, and
    // one token more is refused with a message.
    EXPECT_EQ(glm_graph_context_request(0, &out), 0);
    EXPECT_EQ(glm_graph_context_request(1048576, &out), 1);
    EXPECT_EQ(out, 1048576u);
    const std::string printed = keel_test::stderrOf([&] { EXPECT_EQ(glm_graph_context_request(1048577, &out), 0); });
    EXPECT_EQ(printed, "keel: GLM context 1048577 exceeds model context 1048576\n");
}

TEST(MachineFacts, MemoryIsThePhysicalMemoryAndThereIsNoGpu) {
    const keel_machine_facts facts = keel_machine_read();
    // Both factors are widened before the multiplication, so the product is formed in 64 bits.
    EXPECT_EQ(facts.memory_bytes,
              static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)));
    // Zero here means that no limit is known, the same value engineWith uses by default.
    EXPECT_EQ(facts.wired_limit_bytes, 0u);
    EXPECT_EQ(facts.working_set_bytes, 0u);
    EXPECT_EQ(glm_graph_wired_limit_bytes(), 0u);
}

TEST(StartupMemory, TheSummaryAddsTheModelAndTheExpertCache) {
    installRealRow(false);
    auto cpu = engineWith(0, 80 * kGiB);
    cpu->backend = KEEL_BACKEND_CPU;
    // The printed parts are rounded one by one from bytes: 11272192 raw and 56550400 compressed
    // bytes show as 0.01 and 0.05, but their sum of 0.063 GiB shows as 0.06. The 9746 scratch
    // bytes vanish in the rounding.
    EXPECT_EQ(keel_test::stderrOf([&] { keel_engine_print_startup_memory(cpu.get(), 4096); }),
              "keel: memory: KV 0.06 GiB (raw 0.01 + compressed 0.05) + buffers 0.00 GiB + resident model 80.00 GiB = "
              "80.06 GiB planned\n"
              "keel: memory detail: ctx=4096 prefill_cap=0 raw_kv_rows=128 compressed_kv_rows=1026 backend=cpu\n");

    auto streaming = engineWith(0, 80 * kGiB);
    streaming->backend = KEEL_BACKEND_METAL;
    streaming->ssd_streaming = true;
    // Under streaming the resident part is the mapped 10 GiB and not the 80 GiB file. With the 2
    // GiB cache, the 1 GiB reserve and 0.40 GiB of context memory, this gives 13.40.
    streaming->mapped_bytes = 10 * kGiB;
    streaming->ssd_cache_bytes = 2 * kGiB;
    streaming->ssd_prefill_reserve = kGiB;
    EXPECT_EQ(keel_test::stderrOf([&] { keel_engine_print_startup_memory(streaming.get(), 4096); }),
              "keel: memory: KV 0.37 GiB (raw 0.34 + compressed 0.03) + buffers 0.03 GiB + resident model 10.00 GiB + "
              "expert cache 2.00 GiB + prefill expert reserve 1.00 GiB = 13.40 GiB planned\n"
              "keel: memory detail: ctx=4096 prefill_cap=4096 raw_kv_rows=4096 compressed_kv_rows=1026 backend=metal\n");
    // A context of 0 prints nothing at all.
    EXPECT_EQ(keel_test::stderrOf([&] { keel_engine_print_startup_memory(cpu.get(), 0); }), "");
}

TEST(LayerPlacement, EntriesFillDevicesInOrderAndSpillForGood) {
    // Two devices with room for 10 each. Entries of 4 put two on device 0, as a third would make
    // 12, then two on device 1, and the fifth goes to the CPU as -1. An entry of 12 fits neither
    // device, and the 4 after it stays on the CPU too although device 0 has 6 left. Filling a
    // device exactly is allowed.
    const keel_placement_budgets two_of_ten{{10, 10}, 2};
    const struct {
        std::vector<std::uint64_t> entries;
        std::vector<std::int32_t> tiers;
    } cases[] = {
        {{4, 4, 4, 4, 4}, {0, 0, 1, 1, -1}},
        {{4, 12, 4}, {0, -1, -1}},
        {{10, 10}, {0, 1}},
    };
    for (const auto& c : cases) {
        // 99 is no valid tier, so an entry left unwritten would show up in the comparison.
        std::vector<std::int32_t> tiers(c.entries.size(), 99);
        ASSERT_EQ(keel_compute_layer_placement(c.entries.data(), static_cast<std::int32_t>(c.entries.size()),
                                               &two_of_ten, tiers.data()),
                  0);
        EXPECT_EQ(tiers, c.tiers);
    }
    std::int32_t tier = 0;
    const std::uint64_t one = 1;
    keel_placement_budgets seventeen{};
    seventeen.count = 17;
    // Each kind of bad argument has its own code: 1 for a missing array, 2 for a negative count, 3
    // for too many devices.
    EXPECT_EQ(keel_compute_layer_placement(nullptr, 1, &two_of_ten, &tier), 1);
    EXPECT_EQ(keel_compute_layer_placement(&one, -1, &two_of_ten, &tier), 2);
    EXPECT_EQ(keel_compute_layer_placement(&one, 1, &seventeen, &tier), 3);

    // Entry 0 is the embedding, 1..3 the layers, 4 the output head.
    const std::int32_t placed[] = {0, 0, 1, 1, -1};
    // These are bytes, so 8 of 10 prints as 0.0 / 0.0 GB. Entry e is layer e - 1, which is why
    // entries 2 and 3 appear as layers 1-2.
    const std::uint64_t assigned[] = {8, 8}, budgets[] = {10, 10};
    EXPECT_EQ(streamText([&](FILE* out) { keel_layer_pack_print(out, placed, 5, 3, assigned, budgets, 2); }),
              "multi-GPU layout:\n"
              "  GPU0: layer 0 + embedding  (0.0 / 0.0 GB)\n"
              "  GPU1: layers 1-2  (0.0 / 0.0 GB)\n"
              "  CPU : (no transformer layers) + output head\n");
}

TEST(LayerPlacement, APlacementThatSpillsToTheCpuIsRefused) {
    fixtures::TempDir dir;
    fixtures::writeKeelDsv4(dir / "flash.gguf", fixtures::keelFlashGeometry(), fixtures::KeelData::holes, false);
    auto engine = std::make_unique<keel_engine>();
    model_open(&engine->model, (dir / "flash.gguf").c_str(), 0, 0);
    config_validate_model(&engine->model);

    keel_gpu_config config{};
    config.n_gpus = 2;
    config.device_ids[0] = 0;
    config.device_ids[1] = 1;
    config.vram_bytes[0] = config.vram_bytes[1] = 24 * kGiB;
    keel_gpu_config empty = config;
    // Two devices are still declared, but with no budget for either. The engine reports that and
    // returns -1 instead of looking up the sizes itself.
    empty.vram_bytes[0] = empty.vram_bytes[1] = 0;
    EXPECT_EQ(keel_test::stderrOf([&] { EXPECT_EQ(engine_classify_multi_tier(engine.get(), &empty), -1); }),
              "keel: keel_gpu_config has n_gpus=2 but every vram_bytes[d]==0; caller must populate explicit budgets "
              "(auto-detect is the CLI's job, not the engine's)\n");

    // Classifying succeeds even when layers spill; it records the placement, and installing it is
    // what refuses. The checks below read that record, hence the ASSERT.
    ASSERT_EQ(engine_classify_multi_tier(engine.get(), &config), 0);
    const keel_placement& p = engine->placement;
    // 43 layers plus the embedding at entry 0 and the output head at entry 44.
    ASSERT_EQ(p.entry_count, 45u);
    EXPECT_TRUE(p.multi_tier);
    EXPECT_EQ(p.tiers[0], 0);
    EXPECT_EQ(p.tiers[44], -1);
    // Starts at 1 because each entry is compared with the one before it. Device numbers may stay
    // the same or rise, until the first -1.
    for (std::uint32_t e = 1; e < p.entry_count; ++e) {
        if (p.tiers[e - 1] < 0) {
            EXPECT_EQ(p.tiers[e], -1) << e;  // nothing after a spill goes back to a GPU
        } else if (p.tiers[e] >= 0) {
            EXPECT_GE(p.tiers[e], p.tiers[e - 1]) << e;
        }
    }
    const std::string printed = keel_test::stderrOf([&] { EXPECT_EQ(engine_install_gpu_placement(engine.get()), -1); });
    // A pattern is used because the split points and sizes depend on the estimates. Fixed are the
    // embedding on GPU0, the CPU part that runs to layer 42 and takes the head, and the closing
    // refusal.
    EXPECT_TRUE(testing::internal::RE::FullMatch(
        printed, "multi-GPU layout:\n"
                 "  GPU0: layers 0-[0-9]+ \\+ embedding  \\([0-9.]+ / [0-9.]+ GB\\)\n"
                 "  GPU1: layers [0-9]+-[0-9]+  \\([0-9.]+ / [0-9.]+ GB\\)\n"
                 "  CPU : layers [0-9]+-42 \\+ output head\n"
                 "keel: per-tier graph scratch reserved: [0-9.]+ GiB \\(pre-subtracted from each GPU budget\\)\n"
                 "keel: peer access matrix \\(validated\\): \\(single-device\\)\n"
                 "keel: CPU-spill placement detected; CPU-tier execution wiring lands in\n"
                 "keel: cpu-spill execution \\(follow-up\\) \\(CPU-spill execution\\)\\. Aborting engine creation\\.\n"))
        << printed;
    // The model was opened directly into the engine record and not through OpenedModel, so it is
    // closed by hand, while its directory still exists.
    model_close(&engine->model);
}

}  // namespace memory_test
