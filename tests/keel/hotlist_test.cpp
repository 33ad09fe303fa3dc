// Expert hotlists for seeding the streaming cache: the file loader's lines,
// its cap and messages, and the built-in tables of the published models.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/temp_dir.h"
#include "keel/gpu/keel_gpu_stream_hotlist.h"
#include "keel/keel_variant.h"
#include "keel_test_support.h"

namespace hotlist_test {

using keel_test::stderrOf;

// Result of one load: the return value, what was printed to standard error, and the list itself,
// which sits on the heap so that a Loaded can be returned cheaply.
struct Loaded {
    bool ok = false;
    std::string err;
    std::unique_ptr<keel_stream_hotlist> h = std::make_unique<keel_stream_hotlist>();
    // (expert, score) of a layer's list, in order.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> layer(std::uint32_t l) const {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
        // lengths[l] bounds the used part of a layer's arrays; slots past it are not entries.
        for (std::uint32_t i = 0; i < h->lengths[l]; ++i) out.emplace_back(h->experts[l][i], h->scores[l][i]);
        return out;
    }
};

// The folder is made once and kept for the run, and each call overwrites the same hot.txt. The
// defaults describe a model of 43 layers with 256 experts, with a cap well above what the short
// texts hold.
Loaded loadText(const std::string& text, std::uint32_t cap = 100, std::uint32_t n_layer = 43, std::uint32_t n_expert = 256) {
    static fixtures::TempDir* dir = new fixtures::TempDir();
    const std::string path = (dir->path() / "hot.txt").string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the loader opens it.
    std::ofstream(path) << text;
    Loaded l;
    l.err = stderrOf([&] { l.ok = keel_stream_hotlist_load_file(path.c_str(), cap, n_layer, n_expert, l.h.get()); });
    return l;
}

using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// A line is layer, expert, count, and text after the count is ignored. Of the lines here three
// become entries. The zero count does not mark expert 12 as listed, or the following "7 12 3"
// would be dropped as a repeat.
TEST(Hotlist, FileLinesAreCountedUnlessZeroRepeatedOrOutOfRange) {
    const Loaded l = loadText(
        "# keel expert hotlist v1\n"
        "\n"
        "  7 12 0 1.5\n"  // a zero count: ignored
        "7 12 3\n"
        "\t7 4 9 0.25 and more\n"
        "7 12 8\n"     // listed already: the first score stays
        "43 1 5\n"     // layer past the model
        "2 256 5\n"    // expert past the model
        "2 255 99999999999\n");
    ASSERT_TRUE(l.ok) << l.err;
    EXPECT_EQ(l.err, "");
    EXPECT_EQ(l.layer(7), (Pairs{{12, 3}, {4, 9}}));
    // 99999999999 fits 64 bits but not the 32-bit score, so it is clamped to 2^32 - 1 rather than
    // wrapped.
    EXPECT_EQ(l.layer(2), (Pairs{{255, 4294967295u}}));
    EXPECT_EQ(l.h->count, 3u);
    EXPECT_EQ(l.h->listed[7][12], 1);
}

TEST(Hotlist, AMalformedLineFailsTheFileNamingItsNumber) {
    for (const char* bad : {"7 x 3", "7 12", "-1 2 3", "7 12 18446744073709551616"}) {
        const Loaded l = loadText(std::string("# header\n1 2 3\n") + bad + "\n");
        EXPECT_FALSE(l.ok) << bad;
        EXPECT_TRUE(l.err.starts_with("keel: invalid streaming expert hotlist line 3 in ")) << l.err;
        EXPECT_TRUE(l.err.ends_with("hot.txt\n")) << l.err;
    }
}

// If a long line were read in pieces, the end of the comment could pass for the entry "1 2 3". The
// check that layer 1 is empty catches that, and the 260 leading spaces test the same for a real
// entry.
TEST(Hotlist, LongLinesAreReadWholeSoACommentsTailIsNoEntry) {
    const std::string comment = "# " + std::string(300, 'a') + " 1 2 3\n";
    const Loaded l = loadText(comment + "4 5 6\n" + std::string(260, ' ') + "8 9 10\n");
    ASSERT_TRUE(l.ok) << l.err;
    EXPECT_EQ(l.h->count, 2u);
    EXPECT_EQ(l.layer(1), Pairs{});
    EXPECT_EQ(l.layer(8), (Pairs{{9, 10}}));
}

TEST(Hotlist, ReadingStopsAtTheCap) {
    std::string text;
    // The experts are all different, so none is dropped as a repeat and the cap alone decides that
    // ten remain.
    for (int i = 0; i < 12; ++i) text += "3 " + std::to_string(i) + " 1\n";
    const Loaded l = loadText(text + "not a line\n", 10);
    ASSERT_TRUE(l.ok) << l.err;  // the malformed line after the tenth entry is never read
    EXPECT_EQ(l.h->count, 10u);
    EXPECT_EQ(l.h->lengths[3], 10u);
}

// An empty path fails silently, while a file that cannot be opened fails with the system's reason.
// A readable file without a usable entry still succeeds and prints a notice, so callers must look
// at count and not just at the result.
TEST(Hotlist, EmptyMissingAndUselessFiles) {
    keel_stream_hotlist h;
    std::string err = stderrOf([&] { EXPECT_FALSE(keel_stream_hotlist_load_file("", 10, 43, 256, &h)); });
    EXPECT_EQ(err, "");
    err = stderrOf([&] { EXPECT_FALSE(keel_stream_hotlist_load_file("/nonexistent/hot.txt", 10, 43, 256, &h)); });
    EXPECT_EQ(err, "keel: failed to open streaming expert hotlist /nonexistent/hot.txt: No such file or directory\n");
    const Loaded l = loadText("# nothing\n5 5 0\n", 10);
    EXPECT_TRUE(l.ok);
    EXPECT_TRUE(l.err.starts_with("keel: streaming expert hotlist ")) << l.err;
    EXPECT_TRUE(l.err.ends_with("hot.txt had no usable nonzero entries\n")) << l.err;
}

TEST(Hotlist, BuiltInTablesAreDistinctInRangePairsOfTheirSizes) {
    // first and last are inclusive layer bounds, experts is an exclusive bound, and head is the
    // pair expected at index 0.
    struct Case {
        std::uint32_t variant, size, first, last, experts;
        keel_hotlist_pair head;
    };
    const Case cases[] = {{KEEL_VARIANT_FLASH, 6436, 0, 42, 256, {25, 53}},
                          {KEEL_VARIANT_PRO, 6884, 0, 60, 384, {44, 213}},
                          {KEEL_VARIANT_GLM, 6501, 3, 77, 256, {50, 118}}};
    for (const Case& c : cases) {
        const auto table = keel_stream_hotlist_builtin(c.variant);
        // Fatal on purpose: the next lines index table[0], which needs a table that is not empty.
        ASSERT_EQ(table.size(), c.size) << c.variant;
        EXPECT_EQ(table[0].layer, c.head.layer);
        EXPECT_EQ(table[0].expert, c.head.expert);
        std::set<std::pair<int, int>> seen;
        for (const keel_hotlist_pair& p : table) {
            EXPECT_TRUE(p.layer >= c.first && p.layer <= c.last && p.expert < c.experts) << p.layer << " " << p.expert;
            // insert reports false in second when the pair is already in the set, which is how a
            // repeat is found.
            EXPECT_TRUE(seen.insert({p.layer, p.expert}).second) << "repeated " << p.layer << " " << p.expert;
        }
    }
    const auto pro = keel_stream_hotlist_builtin(KEEL_VARIANT_PRO);
    EXPECT_EQ(std::make_pair(pro[3].layer, pro[3].expert), std::make_pair(std::uint16_t{19}, std::uint16_t{161}));
    EXPECT_TRUE(keel_stream_hotlist_builtin(KEEL_VARIANT_DSV4_OTHER).empty());
}

TEST(Hotlist, TheBuiltInTableScoresFallFromTheCapInTableOrder) {
    keel_stream_hotlist h;
    // With a cap of 6 the first pair scores 6 and the sixth scores 1, so an earlier place in the
    // table means a higher score.
    ASSERT_TRUE(keel_stream_hotlist_load_default(KEEL_VARIANT_FLASH, 6, 43, 256, &h));
    EXPECT_EQ(h.count, 6u);
    // The measured pairs, then the fill's first pairs: (0, 0), (1, 53).
    const std::uint32_t layers[6] = {25, 22, 38, 40, 0, 1}, experts[6] = {53, 66, 63, 104, 0, 53};
    for (std::uint32_t i = 0; i < 6; ++i) {
        // The six pairs lie on six different layers, so each one is the sole entry, at index 0, of
        // its layer.
        ASSERT_EQ(h.lengths[layers[i]], 1u) << i;
        EXPECT_EQ(h.experts[layers[i]][0], experts[i]);
        EXPECT_EQ(h.scores[layers[i]][0], 6 - i);
    }
    // A smaller model keeps what lies in it, scored by entries used before.
    ASSERT_TRUE(keel_stream_hotlist_load_default(KEEL_VARIANT_FLASH, 3, 6, 16, &h));
    EXPECT_EQ(h.count, 3u);
    const std::uint32_t small[3][2] = {{0, 0}, {5, 9}, {3, 4}};  // the fill's first pairs inside 6 x 16
    for (std::uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(h.lengths[small[i][0]], 1u) << i;
        EXPECT_EQ(h.experts[small[i][0]][0], small[i][1]);
        EXPECT_EQ(h.scores[small[i][0]][0], 3 - i);
    }
    // A variant without a table loads successfully as an empty list, which also clears the three
    // entries of the previous load.
    ASSERT_TRUE(keel_stream_hotlist_load_default(KEEL_VARIANT_DSV4_OTHER, 10, 6, 16, &h));
    EXPECT_EQ(h.count, 0u);
}

}  // namespace hotlist_test
