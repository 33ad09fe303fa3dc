// Layer page-in jobs under SSD streaming: how a span splits over threads,
// the thread-count switches, pread jobs that read exactly the layer's bytes
// (counted by the kernel, checked against numpy over the file), ranges past
// the mapping, the mode switches and the four-deep queue. Jobs run in a
// child process so that a hung join ends the test instead of the run.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "../keel_gpu/child_run.h"
#include "base/switches.h"
#include "fixtures/switches.h"
#include "fixtures/temp_dir.h"
#include "keel/gpu/keel_gpu_stream_pagein.h"
#include "keel/keel_spans.h"
#include "keel/keel_variant.h"
#include "keel_test_support.h"

namespace pagein_test {

using keel_test::OpenedModel;
using keel_test::stderrOf;

// Returns the piece lengths and checks on the way that the pieces join up without gap or overlap.
// The start of 1000 is on no page boundary: it is the lengths that are rounded to pages, not the
// file offsets.
std::vector<std::uint64_t> lengths(std::uint64_t length, std::uint32_t threads, std::uint64_t page) {
    // One slot per thread is enough, since a split makes at most that many ranges.
    std::vector<keel_stream_pagein_range> out(threads);
    const std::uint32_t n = keel_gpu_stream_pagein_split(1000, length, threads, page, out.data());
    std::vector<std::uint64_t> got;
    std::uint64_t at = 1000;
    for (std::uint32_t i = 0; i < n; ++i) {
        EXPECT_EQ(out[i].offset, at) << "ranges follow each other";
        at += out[i].length;
        got.push_back(out[i].length);
    }
    return got;
}

TEST(PageIn, ASpanSplitsIntoPageAlignedPiecesWithTheRestInTheLast) {
    using L = std::vector<std::uint64_t>;
    // 100 / 8 is 12, and the last piece takes what remains: 100 - 7 * 12 = 16. A share below one
    // page is left as it is, as rounding it down would give zero.
    EXPECT_EQ(lengths(100, 8, 4096), (L{12, 12, 12, 12, 12, 12, 12, 16}));
    // Five bytes over eight threads would give shares of zero, so the whole span becomes one
    // range.
    EXPECT_EQ(lengths(5, 8, 4096), (L{5}));
    // 32769 / 8 rounds down to one page for each of the first seven, and the last gets the odd
    // byte.
    EXPECT_EQ(lengths(8 * 4096 + 1, 8, 4096), (L{4096, 4096, 4096, 4096, 4096, 4096, 4096, 4097}));
    EXPECT_EQ(lengths(3 * 4096 + 7, 2, 4096), (L{4096, 2 * 4096 + 7}));  // 1.5 pages round down to one
    EXPECT_EQ(lengths(100, 1, 4096), (L{100}));
}

TEST(PageIn, TheThreadSwitchesTakeWholeNumbersUpToSixteen) {
    struct Case {
        std::optional<std::string> prepare, pagein;
        std::uint32_t threads;
    };
    // The first column wins when it holds any text. An empty string is passed over, so "" with "5"
    // gives 5, but "0" with "5" gives 1: a bad value does not fall through to the next switch.
    // Text that is not wholly a number, such as "2x", also gives 1, values above 16 are cut to 16,
    // and with neither set the count is 8.
    const Case cases[] = {{std::nullopt, std::nullopt, 8}, {std::nullopt, "abc", 1}, {std::nullopt, "40", 16}, {"0", "5", 1},
                          {"", "5", 5},                   {"3", "5", 3},           {"2x", std::nullopt, 1}};
    for (const Case& c : cases) {
        base::Switches s = base::switches();
        s.keel_prefill_layer_prepare_threads = c.prepare;
        s.keel_prefill_layer_pagein_threads = c.pagein;
        base::ScopedSwitches scoped(s);
        EXPECT_EQ(keel_gpu_stream_pagein_threads(), c.threads) << c.prepare.value_or("unset") << " / " << c.pagein.value_or("unset");
    }
}

TEST(PageIn, TheSelectedMadviseTakesTheFirstOfFourThreadSwitches) {
    struct Case {
        std::optional<std::string> prepare, madvise, layer_prepare, layer_pagein;
        std::uint32_t threads;
    };
    const std::nullopt_t none = std::nullopt;
    // The first switch that is set and not empty decides, and its value is final even when it is
    // unusable: "0" before "5" gives 1, as does "x2". With all four unset or empty the count is 8,
    // and 17 or 40 become 16.
    const Case cases[] = {
        {none, none, none, none, 8},  {"3", "5", "6", "7", 3},    {"", "5", "6", "7", 5},   {none, "", "6", "7", 6},
        {none, none, "", "7", 7},     {none, none, none, "", 8},  {"0", "5", none, none, 1}, {"x2", none, none, none, 1},
        {none, "40", none, none, 16}, {none, none, "16", none, 16}, {none, none, none, "17", 16},
    };
    for (const Case& c : cases) {
        // A copy of the switches in force, so those not named below keep their values.
        base::Switches s = base::switches();
        s.keel_prefill_selected_prepare_threads = c.prepare;
        s.keel_prefill_selected_madvise_threads = c.madvise;
        s.keel_prefill_layer_prepare_threads = c.layer_prepare;
        s.keel_prefill_layer_pagein_threads = c.layer_pagein;
        base::ScopedSwitches scoped(s);
        EXPECT_EQ(keel_gpu_stream_pagein_selected_threads(), c.threads)
            << c.prepare.value_or("unset") << " / " << c.madvise.value_or("unset") << " / " << c.layer_prepare.value_or("unset") << " / "
            << c.layer_pagein.value_or("unset");
    }
}

TEST(PageIn, TheModeSwitches) {
    using M = keel_stream_pagein_mode;
    struct Case {
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*set)(base::Switches&);
        bool touch, pread, readahead, madvise;
    };
    // By default pread and madvise are on, touch and readahead off. Switching off the layer
    // prepare turns off pread, madvise and readahead, even a readahead asked for by its own
    // switch. Touch is the exception: the fifth row asks for it with prepare off and still gets
    // it.
    const Case cases[] = {
        {[](base::Switches&) {}, false, true, false, true},
        {[](base::Switches& s) { s.keel_no_prefill_layer_prepare = true; }, false, false, false, false},
        {[](base::Switches& s) { s.keel_prefill_layer_readahead = s.keel_prefill_layer_pagein = true; }, true, true, true, true},
        {[](base::Switches& s) { s.keel_prefill_layer_readahead = s.keel_no_prefill_layer_prepare = true; }, false, false, false, false},
        {[](base::Switches& s) { s.keel_prefill_layer_pagein = s.keel_no_prefill_layer_prepare = true; }, true, false, false, false},
        {[](base::Switches& s) { s.keel_no_prefill_layer_pread = s.keel_no_prefill_layer_madvise = true; }, false, false, false, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        base::Switches s = base::switches();
        cases[i].set(s);
        base::ScopedSwitches scoped(s);
        EXPECT_EQ(keel_gpu_stream_pagein_mode_enabled(M::touch), cases[i].touch) << i;
        EXPECT_EQ(keel_gpu_stream_pagein_mode_enabled(M::pread), cases[i].pread) << i;
        EXPECT_EQ(keel_gpu_stream_pagein_mode_enabled(M::readahead), cases[i].readahead) << i;
        EXPECT_EQ(keel_gpu_stream_pagein_mode_enabled(M::madvise), cases[i].madvise) << i;
    }
}

TEST(PageIn, AChunksModeDepthAndOverlap) {
    using M = keel_stream_pagein_mode;
    struct Case {
        const char* name;
        const char* value;  // null: unset
        std::optional<M> mode;
        std::uint32_t depth;
        bool overlap;
    };
    // A chunk uses one mode even where several are enabled. Touch and readahead go before the
    // default pread, madvise takes over when pread is disabled, and with prepare off there is no
    // mode. The flags count as set by their presence, so "0" still turns touch on and overlap off.
    // The depth is a real number, held to 1 through 4: "9" gives 4, while "0", "2x" and "" give 1.
    const Case cases[] = {
        {"KEEL_METAL_STREAMING_PREFILL_LAYER_PREPARE_AHEAD", nullptr, M::pread, 1, true},
        {"KEEL_METAL_DISABLE_STREAMING_PREFILL_LAYER_PREPARE", "", std::nullopt, 1, true},
        {"KEEL_METAL_ENABLE_STREAMING_PREFILL_LAYER_PAGEIN", "0", M::touch, 1, true},
        {"KEEL_METAL_ENABLE_STREAMING_PREFILL_LAYER_READAHEAD", "", M::readahead, 1, true},
        {"KEEL_METAL_DISABLE_STREAMING_PREFILL_LAYER_PREAD", "", M::madvise, 1, true},
        {"KEEL_METAL_STREAMING_PREFILL_LAYER_PREPARE_AHEAD", "9", M::pread, 4, true},
        {"KEEL_METAL_STREAMING_PREFILL_LAYER_PREPARE_AHEAD", "3", M::pread, 3, true},
        {"KEEL_METAL_STREAMING_PREFILL_LAYER_PREPARE_AHEAD", "0", M::pread, 1, true},
        {"KEEL_METAL_STREAMING_PREFILL_LAYER_PREPARE_AHEAD", "2x", M::pread, 1, true},
        {"KEEL_METAL_STREAMING_PREFILL_LAYER_PREPARE_AHEAD", "", M::pread, 1, true},
        {"KEEL_METAL_STREAMING_PREFILL_LAYER_PAGEIN_NO_OVERLAP", "", M::pread, 1, false},
        {"KEEL_METAL_DISABLE_STREAMING_PREFILL_LAYER_PREPARE_OVERLAP", "0", M::pread, 1, false},
    };
    for (const Case& c : cases) {
        // The record is built from one name and value, so these rows also check how the text of a
        // variable becomes a switch, unlike the tests above, which fill in the fields directly.
        const base::ScopedSwitches scoped(fixtures::switchesWith(c.name, c.value));
        const std::string label = std::string(c.name) + "=" + (c.value ? c.value : "(unset)");
        EXPECT_EQ(keel_gpu_stream_pagein_chunk_mode(true), c.mode) << label;
        EXPECT_EQ(keel_gpu_stream_pagein_depth(), c.depth) << label;
        EXPECT_EQ(keel_gpu_stream_pagein_overlap(), c.overlap) << label;
    }
    // With false there is no mode to use, although the same call with true gives pread by default.
    EXPECT_EQ(keel_gpu_stream_pagein_chunk_mode(false), std::nullopt);
}

// numpy's XOR of the first and last byte of every 1 MiB piece of each range.
int numpyChecksum(const std::string& file, const std::vector<keel_stream_pagein_range>& ranges, const fixtures::TempDir& dir) {
    const std::string list = (dir / "ranges.u64").string();
    // Writes the ranges as raw pairs of 64-bit integers, which the script reads back in rows of
    // two, so the struct has to remain an offset followed by a length with no padding. The
    // temporary stream closes at the end of this statement, before the script opens the file.
    std::ofstream(list, std::ios::binary).write(reinterpret_cast<const char*>(ranges.data()),
                                                static_cast<std::streamsize>(ranges.size() * sizeof ranges[0]));
    // A range of 1 MiB + 1 byte has two pieces. The second is one byte long, so its first and last
    // byte are the same and cancel to 0 in the XOR. The pieces start afresh in each range, so the
    // result depends on how the spans were split.
    const std::string command =
        "/usr/bin/python3 -c \"import numpy as np, sys\n"
        "m = np.memmap(sys.argv[1], np.uint8, 'r'); r = np.fromfile(sys.argv[2], np.uint64).reshape(-1, 2); x = 0\n"
        "for off, n in r:\n"
        "    s = np.arange(off, off + n, 1 << 20, dtype=np.uint64); e = np.minimum(s + (1 << 20), off + n) - 1\n"
        "    x ^= int(np.bitwise_xor.reduce(np.concatenate([m[s], m[e]])))\n"
        "print(x)\" " +
        file + " " + list;
    FILE* p = ::popen(command.c_str(), "r");
    // An XOR of bytes lies between 0 and 255, so -1 cannot match a real checksum if the script
    // prints nothing.
    int value = -1;
    EXPECT_EQ(std::fscanf(p, "%d", &value), 1) << command;
    ::pclose(p);
    return value;
}

// The ranges a job of `threads` threads makes of `layer`'s spans.
std::vector<keel_stream_pagein_range> layerRanges(const keel_weights* w, std::uint32_t layer, std::uint32_t threads) {
    model_map_span_vec spans{};
    // The layer is passed as both first and last, which asks for the spans of that one layer. The
    // call allocates spans.items, and the caller frees it.
    EXPECT_TRUE(weights_model_map_spans(w, layer, layer, false, &spans));
    std::vector<keel_stream_pagein_range> out;
    for (std::uint32_t i = 0; i < spans.count; ++i) {
        std::vector<keel_stream_pagein_range> piece(threads);
        const std::uint64_t length = spans.items[i].end - spans.items[i].start;
        // Each span is split on its own, so a layer with three spans and eight threads can have up
        // to 24 ranges. The vector is cut to the pieces really made before they are appended.
        piece.resize(keel_gpu_stream_pagein_split(spans.items[i].start, length, threads, 4096, piece.data()));
        out.insert(out.end(), piece.begin(), piece.end());
    }
    std::free(spans.items);
    return out;
}

// Runs `body` in a child with the tiny model bound, bounded at 60 s.
void withModel(const std::function<void(const keel_model*, const keel_weights*)>& body) {
    fixtures::TempDir dir;
    const keel_gpu_test::Child child = keel_gpu_test::run_child(dir.path(), [&] {
        // The model is opened and bound inside the child, so the parent's active variant is left
        // as it was and the mapping ends with the child.
        OpenedModel model(keel_test::tinyDsv4File());
        config_validate_model(model.get());
        const auto w = keel_test::bindAll(model.get());
        body(model.get(), w.get());
        // A failed expectation is recorded in the child's memory, where the parent cannot see it.
        // The exit status carries it over, and the parent shows the child's stderr with its own
        // failure.
        return ::testing::Test::HasFailure() ? 1 : 0;
    }, 60);
    EXPECT_EQ(child.status, 0) << child.err;
}

TEST(PageIn, PreadJobsReadTheLayersBytesOnceWithNumpysChecksum) {
    fixtures::TempDir dir;
    withModel([&](const keel_model* m, const keel_weights* w) {
        for (std::uint32_t threads : {1u, 8u}) {
            base::Switches s = base::switches();
            s.keel_prefill_layer_pagein_threads = std::to_string(threads);
            s.keel_prefill_layer_pread_profile = true;
            base::ScopedSwitches scoped(s);
            // Computed with the job's own thread count, because the checksum depends on where the
            // ranges begin.
            const std::vector<keel_stream_pagein_range> ranges = layerRanges(w, 3, threads);
            std::uint64_t bytes = 0;
            for (const auto& r : ranges) bytes += r.length;
            keel_stream_pagein_job job{};
            // Read before the start, as the job's threads may begin reading at once.
            const std::uint64_t before = keel_test::rchar();
            // A true result means that the job was accepted; whether the reads worked is known
            // after the join. Layer 3 and 12 tokens return in the profile line checked below.
            ASSERT_TRUE(keel_gpu_stream_pagein_start(m, w, 3, 12, keel_stream_pagein_mode::pread, false, &job));
            ASSERT_TRUE(job.started);
            EXPECT_EQ(job.bytes_requested, bytes);
            EXPECT_EQ(job.range_count, ranges.size());
            keel_stream_pagein_totals totals{};
            const std::string err = stderrOf([&] { EXPECT_TRUE(keel_gpu_stream_pagein_join(&job, &totals)); });
            // Taken after the join, when the workers are done, and before numpyChecksum starts
            // another process. The lower bound catches bytes that were skipped and the upper one
            // bytes read twice.
            const std::uint64_t read = keel_test::rchar() - before;
            EXPECT_GE(read, bytes);
            EXPECT_LT(read, bytes + 4096) << "only /proc/self/io's few bytes beside the layer";
            EXPECT_EQ(totals.bytes_done, bytes);
            EXPECT_EQ(totals.checksum, numpyChecksum(keel_test::tinyDsv4File(), ranges, dir));
            EXPECT_EQ(job.started, false) << "join zeroes the job";
            EXPECT_TRUE(err.starts_with("keel: Metal streaming prefill layer pread layer=3 tokens=12 threads=" + std::to_string(threads) +
                                        " ranges=" + std::to_string(ranges.size()) + " bytes="))
                << err;
            // Formatted like the profile line, so the bytes asked for and the bytes read must both
            // round to this text.
            char gib[32];
            std::snprintf(gib, sizeof gib, "%.2f GiB", static_cast<double>(bytes) / 1073741824.0);
            EXPECT_NE(err.find(std::string(" bytes=") + gib), std::string::npos) << err;
            EXPECT_TRUE(err.ends_with(std::string(" read=") + gib + " ok=1\n"))
                << err;
        }
    });
}

TEST(PageIn, RangesPastTheMappingFailTheirJobExceptReadAhead) {
    withModel([](const keel_model* m, const keel_weights* w) {
        base::Switches s = base::switches();
        // Touch and readahead are off by default, and a start in a disabled mode begins no job and
        // joins true. The failures expected below would then not appear.
        s.keel_prefill_layer_pagein = s.keel_prefill_layer_readahead = true;
        s.keel_prefill_layer_pagein_profile = true;
        base::ScopedSwitches scoped(s);
        model_map_span_vec spans{};
        ASSERT_TRUE(weights_model_map_spans(w, 4, 4, false, &spans));
        // A shallow copy with a smaller size: the real mapping still covers the layer, so it is
        // the range check that fails the job and not a memory fault.
        keel_model cut = *m;
        cut.size = spans.items[spans.count - 1].end - 1;  // the layer's last byte is past the mapping
        std::free(spans.items);
        using M = keel_stream_pagein_mode;
        for (M mode : {M::pread, M::madvise, M::touch, M::readahead}) {
            keel_stream_pagein_job job{};
            // The start still succeeds with a range past the end; the failure comes out at the
            // join, which returns false and prints ok=0.
            ASSERT_TRUE(keel_gpu_stream_pagein_start(&cut, w, 4, 1, mode, false, &job));
            keel_stream_pagein_totals totals{};
            bool ok = false;
            const std::string line = stderrOf([&] { ok = keel_gpu_stream_pagein_join(&job, &totals); });
            EXPECT_EQ(ok, mode == M::readahead) << static_cast<int>(mode);
            EXPECT_TRUE(line.ends_with(mode == M::readahead ? " ok=1\n" : " ok=0\n")) << line;
            // Shows that the job had ranges to work on, so its result does not come from an empty
            // list.
            EXPECT_GT(totals.ranges, 0u);
        }
        // The whole mapping: touch and madvise count whole pages, read-ahead the bytes asked for.
        for (M mode : {M::madvise, M::touch, M::readahead}) {
            keel_stream_pagein_job job{};
            ASSERT_TRUE(keel_gpu_stream_pagein_start(m, w, 4, 1, mode, false, &job));
            keel_stream_pagein_totals totals{};
            EXPECT_TRUE(keel_gpu_stream_pagein_join(&job, &totals)) << static_cast<int>(mode);
            if (mode == M::readahead) EXPECT_EQ(totals.bytes_done, totals.bytes_requested);
            else EXPECT_GE(totals.bytes_done, totals.bytes_requested);
        }
        // Bad arguments, and a mode switched off, which starts nothing and joins true.
        keel_stream_pagein_job job{};
        // Layers count from 0, so n_layer is the first number past the end.
        EXPECT_FALSE(keel_gpu_stream_pagein_start(m, w, keel_active_variant.n_layer, 1, M::pread, false, &job));
        EXPECT_FALSE(keel_gpu_stream_pagein_start(nullptr, w, 0, 1, M::pread, false, &job));
        // Copied while the outer record is installed, so touch and readahead stay requested and
        // prepare alone changes. The inner scope ends first and gives the outer record back.
        base::Switches off = base::switches();
        off.keel_no_prefill_layer_prepare = true;
        base::ScopedSwitches scoped_off(off);
        EXPECT_TRUE(keel_gpu_stream_pagein_start(m, w, 0, 1, M::pread, false, &job));
        EXPECT_FALSE(job.started);
        EXPECT_TRUE(keel_gpu_stream_pagein_join(&job));
    });
}

TEST(PageIn, AFifthStartAtDepthFourFindsTheQueueFullAndEveryJobIsJoined) {
    withModel([](const keel_model* m, const keel_weights* w) {
        keel_stream_pagein_queue queue{};
        const keel_stream_pagein_request request{m, w, 8, keel_stream_pagein_mode::pread, false};
        // Layers 0 to 3 take records 0 to 3 in order, which the index checks further down rely on.
        for (std::uint32_t layer = 0; layer < 4; ++layer) ASSERT_TRUE(keel_gpu_stream_pagein_start_if_needed(&queue, request, layer, 4));
        EXPECT_TRUE(keel_gpu_stream_pagein_start_if_needed(&queue, request, 2, 4)) << "a queued layer is not started again";
        // Layer 4 is the first that finds no free record. The call returns false with a message
        // and does not wait for a job to end, so the caller has to join one before trying again.
        std::string err = stderrOf([&] { EXPECT_FALSE(keel_gpu_stream_pagein_start_if_needed(&queue, request, 4, 4)); });
        EXPECT_EQ(err, "keel: Metal streaming prefill prepare queue is full before layer 4\n");
        // There is nothing to prepare past the last layer, so this is true even with the queue
        // full; a caller can look ahead without checking the end itself.
        EXPECT_TRUE(keel_gpu_stream_pagein_start_if_needed(&queue, request, keel_active_variant.n_layer, 4)) << "past the last layer";
        // Layer 2's queued job joins; layer 5, never queued, pages in on the spare record.
        EXPECT_TRUE(keel_gpu_stream_pagein_join_layer(&queue, request, 2));
        EXPECT_FALSE(queue.active[2]);
        EXPECT_TRUE(keel_gpu_stream_pagein_join_layer(&queue, request, 5));
        // Record 4 is the spare, beyond the four that queued layers use, so joining a layer that
        // was not queued works even when the queue is full.
        EXPECT_FALSE(queue.jobs[4].started);
        EXPECT_TRUE(keel_gpu_stream_pagein_start_if_needed(&queue, request, 4, 4));
        // Joining layer 2 freed its record, and layer 4 now sits there. A record's index therefore
        // says nothing about its layer, which has to be looked up in layers.
        EXPECT_EQ(queue.layers[2], 4u) << "the freed record";
        EXPECT_TRUE(keel_gpu_stream_pagein_join_all(&queue));
        // Five records: four for the deepest queue and the spare.
        for (std::uint32_t i = 0; i < 5; ++i) {
            EXPECT_FALSE(queue.active[i]) << i;
            EXPECT_FALSE(queue.jobs[i].started) << i;
        }
        // Depth 1: the second layer waits for the first.
        ASSERT_TRUE(keel_gpu_stream_pagein_start_if_needed(&queue, request, 0, 1));
        // The depth passed in sets the limit, not the number of free records: one job is enough to
        // refuse the next.
        err = stderrOf([&] { EXPECT_FALSE(keel_gpu_stream_pagein_start_if_needed(&queue, request, 1, 1)); });
        EXPECT_EQ(err, "keel: Metal streaming prefill prepare queue is full before layer 1\n");
        // The jobs read through the model and weights, which the child releases when this body
        // returns, so they have to be joined first.
        EXPECT_TRUE(keel_gpu_stream_pagein_join_all(&queue));
    });
}

}  // namespace pagein_test
