// The output heads and what sits around them: the DeepSeek-V4 logits
// product over a few rows (its 8-row padding) on `keel-dsv4-k64`; on
// `keel-glm-gpu` the GLM head run alone against the forward's, the
// hidden-state dumps by layer (read back by numpy) and the per-tier working
// sets with their fallback; the routed-expert layout check on tensor
// records the test builds.
#include <cmath>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>

#include "../keel/keel_test_support.h"
#include "fixtures/keel_glm_gpu.h"
#include "gpu_test_support.h"
#include "glm_files.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_glm_dump.h"
#include "keel/gpu/keel_gpu_glm_forward.h"
#include "keel/gpu/keel_gpu_glm_graph.h"
#include "keel/gpu/keel_gpu_glm_head.h"
#include "keel/gpu/keel_gpu_graph_head.h"
#include "keel/gpu/keel_gpu_tensor.h"
#include "keel/keel_engine.h"
#include "keel/keel_variant.h"
#include "keel/keel_weights.h"
#include "tensor_reads.h"

namespace glm_heads_test {

using keel_gpu_test::read_floats;

using u32 = std::uint32_t;
using u64 = std::uint64_t;

// A model file opened and mapped for the GPU, its weights bound.
class OpenedFile : public keel_gpu_test::GpuTest {
protected:
    // Binds layers 0..layers-1 (0: all).
    void open(const std::filesystem::path& path, u32 layers) {
        // The engine receives a plain struct copy of the opened model, so its base pointer still
        // refers to what model_ holds open. That is why model_ stays a member instead of a local
        // here.
        model_.emplace(path);
        config_validate_model(model_->get());
        engine_->model = *model_->get();
        // The last layer index is inclusive: 8 binds layers 0 to 7, and 0 falls back to n_layer,
        // read only after config_validate_model has run on this file.
        weights_bind(&engine_->weights, model_->get(), 0, (layers != 0 ? layers : keel_active_variant.n_layer) - 1, true);
        start();
        ASSERT_TRUE(keel_gpu_set_model_map_range(engine_->model.base, engine_->model.size, 0, engine_->model.size,
                                                 engine_->model.max_tensor_bytes));
    }
    keel_gpu_model model() const { return {engine_->model.base, engine_->model.size}; }

    // Declared before engine_, so it is destroyed after it: the engine's copied model pointers
    // never outlive the opened file.
    std::optional<keel_test::OpenedModel> model_;
    std::unique_ptr<keel_engine> engine_ = std::make_unique<keel_engine>();
};

// ---------------------------------------------------------------------------
// The DeepSeek-V4 logits product.

class Dsv4LogitsRows : public OpenedFile {
protected:
    void SetUp() override {
        OpenedFile::SetUp();
        // Passing 0 binds every layer. The widths below are read after open() because they come
        // from the active variant, which has to belong to this file.
        open(keel_test::tinyDsv4K64File(), 0);
        E_ = keel_active_variant.n_embd;
        V_ = keel_active_variant.n_vocab;
    }
    void TearDown() override {
        for (keel_gpu_tensor t : tensors_) keel_gpu_tensor_free(t);
        OpenedFile::TearDown();
    }
    // Allocates a tensor with every float set to a known value, so a test can tell later which
    // parts were written. The fixture owns it until TearDown, so callers must not free it.
    keel_gpu_tensor tensor(u64 floats, float fill) {
        keel_gpu_tensor t = tensors_.emplace_back(keel_gpu_tensor_alloc(4 * floats));
        EXPECT_TRUE(keel_gpu_tensor_fill_f32(t, floats, fill));
        return t;
    }
    // Runs one product in its own command batch and reports whether it was both accepted and
    // completed. A null w means the engine's own weights; a caller passes another set only to
    // change a tensor record.
    bool run(keel_gpu_tensor normed, keel_gpu_tensor logits, u32 rows, const keel_weights* w = nullptr) {
        if (!keel_gpu_begin_commands()) return false;
        const bool ok = keel_gpu_graph_output_logits_rows(engine_->model.base, engine_->model.size, w != nullptr ? w : &engine_->weights,
                                                          normed, logits, rows, V_);
        // A refused product leaves the batch opened above, so it is synchronized before returning.
        // The result is false whatever synchronize reports, and the next run can begin a new
        // batch.
        if (!ok) return keel_gpu_synchronize() && false;
        return keel_gpu_end_commands() != 0;
    }
    // Row r of the seeded input.
    std::vector<float> input_row(u32 r) const {
        std::vector<float> row(E_);
        // The row number shifts the phase, so rows differ and a swapped or repeated row shows up:
        // element 0 is sin(0) = 0 in row 0 and sin(1.9), about 0.95, in row 1. The same r gives
        // the same bits on each call, which lets alone() and the batch test share inputs.
        for (u32 i = 0; i < E_; ++i) row[i] = std::sin(0.37f * static_cast<float>(i) + 1.9f * static_cast<float>(r));
        return row;
    }
    // The logits of row r alone (a one-row product).
    std::vector<float> alone(u32 r) {
        keel_gpu_tensor in = tensor(E_, 0.0f), out = tensor(V_, 0.0f);
        const std::vector<float> row = input_row(r);
        EXPECT_TRUE(keel_gpu_tensor_write(in, 0, row.data(), 4ull * E_));
        EXPECT_TRUE(run(in, out, 1));
        return read_floats(out, 0, V_);
    }

    u32 E_ = 0, V_ = 0;
    std::vector<keel_gpu_tensor> tensors_;
};

// T rows in tensors of `capacity` rows: the first T are each row's product,
// the padded ones (to 8 when 2 <= T <= 7 and both tensors hold 8) come out
// 0 from zeroed input rows, and nothing past them is written.
TEST_F(Dsv4LogitsRows, AFewRowsArePaddedToEightWithZeroedInputsOthersRunAsGiven) {
    // computed counts the logits rows the product writes, padding included. With {2, 9, 8}, rows 0
    // and 1 are real, 2 to 7 are padding and row 8 must stay untouched; with {3, 3, 3} there is no
    // room to pad, so only 3 rows run.
    struct Case {
        u32 rows, capacity, computed;
    };
    const Case cases[] = {{3, 8, 8}, {7, 8, 8}, {2, 9, 8}, {1, 8, 1}, {3, 3, 3}, {8, 8, 8}, {9, 9, 9}};
    // Both fill values differ from 0 and from each other, so a zeroed padding row, an untouched
    // input row and an untouched logits row cannot be mistaken for one another.
    constexpr float garbage = 9.0f, unwritten = -7.0f;
    std::vector<std::vector<float>> want;
    // Nine references cover the largest case; each comes from a separate one-row product, which is
    // never padded.
    for (u32 r = 0; r < 9; ++r) want.push_back(alone(r));
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << " rows of " << c.capacity);
        // The capacity is not an argument of run(): the product can learn it only from the tensors
        // themselves, so their sizes are what selects padding here.
        keel_gpu_tensor normed = tensor(u64{c.capacity} * E_, garbage), logits = tensor(u64{c.capacity} * V_, unwritten);
        for (u32 r = 0; r < c.rows; ++r) {
            const std::vector<float> row = input_row(r);
            ASSERT_TRUE(keel_gpu_tensor_write(normed, 4ull * r * E_, row.data(), 4ull * E_));
        }
        ASSERT_TRUE(run(normed, logits, c.rows));
        // Looks at the input rows the test did not write. For {2, 9, 8}, rows 2 to 7 must have
        // been zeroed while row 8 still holds 9.0; when rows equals capacity the loop has nothing
        // to check.
        for (u32 r = c.rows; r < c.capacity; ++r) {
            const std::vector<float> in = read_floats(normed, u64{r} * E_, E_);
            const float expected = r < c.computed ? 0.0f : garbage;
            EXPECT_TRUE(std::all_of(in.begin(), in.end(), [&](float f) { return f == expected; })) << "input row " << r;
        }
        for (u32 r = 0; r < c.capacity; ++r) {
            const std::vector<float> got = read_floats(logits, u64{r} * V_, V_);
            // The order of the branches matters: rows past computed are also past rows, so they
            // must be caught first or they would be expected to be 0.
            if (r >= c.computed) {
                EXPECT_TRUE(std::all_of(got.begin(), got.end(), [&](float f) { return f == unwritten; })) << "row " << r;
            } else if (r >= c.rows) {
                EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](float f) { return f == 0.0f; })) << "padded row " << r;
            } else {
                // The error is measured against the row's largest reference logit, not element by
                // element, so logits near 0 do not demand an impossible precision. A scale of 20
                // allows a difference of 0.0002.
                double diff = 0, scale = 0;
                for (u32 i = 0; i < V_; ++i) {
                    diff = std::max(diff, std::fabs(static_cast<double>(got[i]) - want[r][i]));
                    scale = std::max(scale, std::fabs(static_cast<double>(want[r][i])));
                }
                // An all-zero reference would make the bound below 0 and let an all-zero result
                // pass, so the reference must hold something.
                EXPECT_GT(scale, 0.0) << "row " << r;
                // The batch kernels sum in another order than the one-row one.
                EXPECT_LE(diff, 1e-5 * scale) << "row " << r;
            }
        }
    }
}

TEST_F(Dsv4LogitsRows, RefusesTooFewLogitsRowsAndAnotherVocabularyType) {
    // The input holds 8 rows but the logits only 2. Three rows therefore do not fit, while two
    // rows still run without padding, since padding needs 8 rows in both tensors.
    keel_gpu_tensor normed = tensor(8ull * E_, 0.5f), logits = tensor(2ull * V_, 0.0f);
    EXPECT_FALSE(run(normed, logits, 3));
    EXPECT_FALSE(run(normed, nullptr, 1));
    // A copy of the output tensor's record with only the type changed, so the type alone can cause
    // the refusal. The bound weights stay as they are, and q4k must live as long as other points
    // to it.
    keel_tensor q4k = *engine_->weights.output;
    q4k.type = 12;
    keel_weights other = engine_->weights;
    other.output = &q4k;
    EXPECT_FALSE(run(normed, logits, 1, &other));
    // Comes last on purpose: it shows that the tensors are usable and that the three refusals left
    // no command batch in the way.
    EXPECT_TRUE(run(normed, logits, 2));
}

// ---------------------------------------------------------------------------
// The GLM head, dumps and working sets on `keel-glm-gpu` (8 normal layers).

constexpr u32 glm_layers = 8;

class GlmHeads : public OpenedFile {
protected:
    void SetUp() override {
        OpenedFile::SetUp();
        open(keel_gpu_test::glm_gpu_file(), glm_layers);
        E_ = keel_active_variant.n_embd;
        V_ = keel_active_variant.n_vocab;
    }
    void TearDown() override {
        // Covers every graph a test made, including those the tier map test has already freed
        // itself, so freeing a graph has to be repeatable.
        for (keel_gpu_glm_graph& g : graphs_) keel_gpu_glm_graph_free(&g);
        // The tier map and the environment variables are process-wide. The map handed over points
        // into a vector local to the test, which is gone by now, and a leftover dump prefix would
        // make later tests write files.
        keel_gpu_glm_graph_set_tier_map_for_testing(nullptr, 0);
        for (const char* name : {"KEEL_GLM_HIDDEN_DUMP", "KEEL_GLM_HIDDEN_DUMP_LAYER"}) ::unsetenv(name);
        OpenedFile::TearDown();
    }
    // Allocates a graph for layers 0 to last, inclusive, and keeps it until TearDown. Standard
    // error is captured during the allocation, so its text explains a failure and can be examined
    // through err. The final argument is true only for a slice that reaches layer 7, the same
    // condition under which run() asks for logits.
    keel_gpu_glm_graph& graph(std::string* err, u32 last = glm_layers - 1) {
        keel_gpu_glm_graph& g = graphs_.emplace_back();
        bool ok = false;
        const std::string text = keel_test::stderrOf([&] {
            ok = keel_gpu_glm_graph_alloc_slice(&g, engine_.get(), &engine_->weights, 32, false, false, 0, 0, last, true,
                                                last + 1 == glm_layers);
        });
        EXPECT_TRUE(ok) << text;
        if (err != nullptr) *err = text;
        return g;
    }
    // The logits of `tokens` from position 0; with `hidden` each position's
    // final row is appended there.
    std::vector<float> run(keel_gpu_glm_graph& g, const std::vector<std::int32_t>& tokens, std::vector<float>* hidden = nullptr) {
        // Both buffers are reused for each position, so the returned logits are those of the last
        // token, or all 0 for a slice that ends before layer 7. In hidden, the row of position p
        // starts at p * E_.
        std::vector<float> logits(V_), row(E_);
        for (u32 pos = 0; pos < tokens.size(); ++pos) {
            const bool head = g.last + 1 == glm_layers;
            EXPECT_TRUE(keel_gpu_glm_forward_token(&g, engine_.get(), &engine_->weights, tokens[pos], nullptr, pos, row.data(),
                                                   head ? logits.data() : nullptr, false))
                << pos;
            if (hidden != nullptr) hidden->insert(hidden->end(), row.begin(), row.end());
        }
        return logits;
    }

    u32 E_ = 0, V_ = 0;
    // A deque, because graph() hands out references that must survive the next emplace_back; a
    // vector could move its elements.
    std::deque<keel_gpu_glm_graph> graphs_;
};

// Four tokens, so the last is position 3. The offsets 3 * E_ and the file name ending in T03 below
// depend on this count.
const std::vector<std::int32_t> tokens = {72, 101, 108, 33};

// Run alone from a hidden row, the head gives the forward's logits of that
// row; without a head or a row it refuses.
TEST_F(GlmHeads, TheHeadRunAloneEqualsTheForwardsHead) {
    keel_gpu_glm_graph& g = graph(nullptr);
    std::vector<float> hidden;
    const std::vector<float> want = run(g, tokens, &hidden);
    keel_gpu_tensor row = keel_gpu_tensor_alloc(4ull * E_);
    // Takes the final row of position 3, the one that produced the logits in want.
    ASSERT_TRUE(keel_gpu_tensor_write(row, 0, &hidden[3ull * E_], 4ull * E_));
    // Starts from -1 so that logits the head failed to write would not match.
    std::vector<float> got(V_, -1.0f);
    EXPECT_TRUE(keel_gpu_glm_forward_output_head(&g, model(), &engine_->weights, row, got.data()));
    // Exact equality is intended: the same head on the same row must give the same bits, unlike
    // the batch product above, which sums in another order.
    EXPECT_EQ(got, want);
    keel_weights headless = engine_->weights;
    headless.output = nullptr;
    EXPECT_FALSE(keel_gpu_glm_forward_output_head(&g, model(), &headless, row, got.data()));
    EXPECT_FALSE(keel_gpu_glm_forward_output_head(&g, model(), &engine_->weights, nullptr, got.data()));
    // Neither the successful call nor the two refusals may leave a command batch open.
    EXPECT_FALSE(keel_gpu_commands_active());
    keel_gpu_tensor_free(row);
}

// Compares two raw little-endian float files through numpy's exit status. The dump must hold
// exactly the given number of floats and each must be equal, so a NaN counts as a difference. A
// missing python3 or numpy also yields false.
bool numpy_reads(const std::filesystem::path& dump, const std::filesystem::path& want, u32 floats) {
    const std::string command = "/usr/bin/python3 -c \"import sys, numpy as np; a = np.fromfile(sys.argv[1], '<f4'); "
                                "b = np.fromfile(sys.argv[2], '<f4'); sys.exit(0 if a.shape == (int(sys.argv[3]),) and "
                                "(a == b).all() else 1)\" " +
                                dump.string() + " " + want.string() + " " + std::to_string(floats);
    return std::system(command.c_str()) == 0;
}

// "all" dumps every layer's row of every token and the final row; a layer
// number only that layer's, and no final row; unset, only the final row.
// Layer 5's rows are those a slice ending at layer 5 hands on.
TEST_F(GlmHeads, HiddenDumpsWriteTheSelectedLayersRowsAndTheFinalRow) {
    std::vector<float> front_rows;
    // A separate graph ending at layer 5 supplies the reference, so the dump of layer 5 is checked
    // against rows that did not come from the dump code.
    run(graph(nullptr, 5), tokens, &front_rows);
    const std::filesystem::path want = root_ / "want.f32";
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before numpy opens it.
    std::ofstream(want, std::ios::binary).write(reinterpret_cast<const char*>(&front_rows[3ull * E_]), 4ll * E_);

    struct Case {
        const char* layer;
        std::vector<u32> layers;
        bool final_row;
    };
    // With four tokens and three kinds of file, "all" expects 8 * 4 * 3 + 1 = 97 files, "5"
    // expects 12 and the unset case just one.
    const Case cases[] = {{"all", {0, 1, 2, 3, 4, 5, 6, 7}, true}, {"5", {5}, false}, {nullptr, {}, true}};
    keel_gpu_glm_graph& g = graph(nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layer != nullptr ? c.layer : "unset");
        // Each case gets its own folder, so the listing below cannot pick up files of the case
        // before.
        const std::filesystem::path dir = root_ / (std::string("dump-") + (c.layer != nullptr ? c.layer : "unset"));
        std::filesystem::create_directories(dir);
        const std::filesystem::path prefix = dir / "h";
        ::setenv("KEEL_GLM_HIDDEN_DUMP", prefix.c_str(), 1);
        if (c.layer != nullptr)
            ::setenv("KEEL_GLM_HIDDEN_DUMP_LAYER", c.layer, 1);
        else
            ::unsetenv("KEEL_GLM_HIDDEN_DUMP_LAYER");
        // The variables have to be reread after they change and before the run, or the forward
        // would still work with the previous case's settings.
        reread_switches();
        std::vector<float> hidden;
        run(g, tokens, &hidden);
        std::set<std::string> want_files;
        for (u32 il : c.layers) {
            for (u32 t = 0; t < tokens.size(); ++t) {
                char name[32];
                // The kind goes between prefix and layer: layer 5 at position 3 gives h.L05.T03,
                // h.sel.L05.T03 and h.selw.L05.T03.
                for (const char* kind : {"", ".sel", ".selw"}) {
                    std::snprintf(name, sizeof name, "h%s.L%02u.T%02u", kind, il, t);
                    want_files.insert(name);
                }
            }
        }
        // The final row is written under the bare prefix, with no layer or token part.
        if (c.final_row) want_files.insert("h");
        std::set<std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) files.insert(entry.path().filename().string());
        // Comparing whole sets catches extra files as well as missing ones.
        EXPECT_EQ(files, want_files);
        if (std::find(c.layers.begin(), c.layers.end(), 5u) != c.layers.end()) {
            EXPECT_TRUE(numpy_reads(dir / "h.L05.T03", want, E_));
            // The .sel file holds 4 bytes for each expert used per token.
            EXPECT_EQ(std::filesystem::file_size(dir / "h.sel.L05.T03"), 4ull * keel_active_variant.n_expert_used);
        }
        if (c.final_row) {
            // Kept outside the case's folder so that it never counts among the dumped files. The
            // bare file must equal the row of the last token.
            const std::filesystem::path last = root_ / "last.f32";
            std::ofstream(last, std::ios::binary).write(reinterpret_cast<const char*>(&hidden[3ull * E_]), 4ll * E_);
            EXPECT_TRUE(numpy_reads(dir / "h", last, E_));
        }
    }
}

// A selector of -2 matches every layer tried, including -1; any other selector matches just its
// own number. Unset gives -1, in line with the dump test, where only the final row is then
// written. Text that is no number reads as 0 and so selects layer 0.
TEST(GlmHiddenDumpSelector, ReadsAllNegativeAndLayerNumbers) {
    struct Case {
        const char* value;
        int selector;
        bool layer_minus_one, layer_zero, layer_five;
    };
    const Case cases[] = {
        {nullptr, -1, true, false, false}, {"", -1, true, false, false}, {"all", -2, true, true, true},
        {"-2", -2, true, true, true},     {"5", 5, false, false, true}, {"x", 0, false, true, false},
    };
    for (const Case& c : cases) {
        // Starts from the current switches and replaces only this one; the override lasts for one
        // round of the loop.
        base::Switches s = base::switches();
        s.keel_glm_hidden_dump_layer = c.value != nullptr ? std::optional<std::string>(c.value) : std::nullopt;
        base::ScopedSwitches scoped(s);
        const char* what = c.value != nullptr ? c.value : "unset";
        EXPECT_EQ(keel_gpu_glm_hidden_dump_layer(), c.selector) << what;
        EXPECT_EQ(keel_gpu_glm_hidden_dump_layer_match(-1), c.layer_minus_one) << what;
        EXPECT_EQ(keel_gpu_glm_hidden_dump_layer_match(0), c.layer_zero) << what;
        EXPECT_EQ(keel_gpu_glm_hidden_dump_layer_match(5), c.layer_five) << what;
    }
}

// A raw dump without a token has no ".T" part; a prefix in a folder that
// does not exist writes nothing and says nothing.
TEST_F(GlmHeads, RawDumpsNameTheirTokenOnlyWhenGiven) {
    keel_gpu_tensor t = keel_gpu_tensor_alloc(16);
    const float values[4] = {1, 2, 3, 4};
    ASSERT_TRUE(keel_gpu_tensor_write(t, 0, values, 16));
    // A null file name marks the prefix for which no file is expected.
    const std::pair<std::filesystem::path, const char*> prefixes[] = {{root_ / "missing" / "p", nullptr}, {root_ / "p", "p.sel.L03"}};
    for (const auto& [prefix, file] : prefixes) {
        ::setenv("KEEL_GLM_HIDDEN_DUMP", prefix.c_str(), 1);
        reread_switches();
        // Asks for 8 of the tensor's 16 bytes, for layer 3 and with -1 as the token, so the file
        // is p.sel.L03 and 8 bytes long.
        EXPECT_EQ(keel_test::stderrOf([&] { keel_gpu_glm_dump_raw_layer(t, "sel", 8, 3, -1); }), "");
        if (file != nullptr) EXPECT_EQ(std::filesystem::file_size(root_ / file), 8u);
    }
    // The dump must not create the folder either.
    EXPECT_FALSE(std::filesystem::exists(root_ / "missing"));
    keel_gpu_tensor_free(t);
}

// A tier map naming tier 1 (never given by this engine, set here) cannot be
// served by one device: the graph says so and runs on its base buffers,
// logits unchanged. A map of tier 0 alone gets its copies, released with
// the graph.
TEST_F(GlmHeads, ATierMapNamingTier1FallsBackToTheBaseBuffers) {
    const std::vector<std::int32_t> two(tokens.begin(), tokens.begin() + 2);
    // Computed before any tier map is set. This graph stays allocated until TearDown, so it is
    // already part of each live count taken below.
    const std::vector<float> plain = run(graph(nullptr), two);
    // Layer il has its entry at index 1 + il, so layer 3 is entry 4 of the 9.
    std::vector<std::int32_t> map(1 + glm_layers, 0);
    struct Case {
        std::int32_t layer3_tier;
        bool enabled, line;
    };
    for (const Case& c : {Case{1, false, true}, Case{0, true, false}}) {
        SCOPED_TRACE(testing::Message() << "layer 3 on tier " << c.layer3_tier);
        map[1 + 3] = c.layer3_tier;
        // Must come before graph(), since the working sets are made, or given up, during
        // allocation.
        keel_gpu_glm_graph_set_tier_map_for_testing(map.data(), static_cast<u32>(map.size()));
        const u64 live = keel_gpu_tensor_stats_read().live_count;
        std::string err;
        keel_gpu_glm_graph& g = graph(&err);
        const std::string line = "keel: GLM per-tier working-set alloc failed (tier 1); falling back to base buffers\n";
        EXPECT_EQ(err.find(line) != std::string::npos, c.line) << err;
        EXPECT_EQ(g.ws_enabled, c.enabled);
        // The fallback drops the tier 0 copies too: one tier that cannot be served disables them
        // all. The base set starts with the graph's own cur tensor in both cases.
        EXPECT_EQ(g.ws_tier[0].t[0] != nullptr, c.enabled);
        EXPECT_EQ(g.ws_tier[1].t[0], nullptr);
        EXPECT_EQ(g.ws_base.t[0], g.cur);
        EXPECT_EQ(run(g, two), plain);
        // Freed here and not left to TearDown, so that the live count can show that the tier
        // copies went with the graph.
        keel_gpu_glm_graph_free(&g);
        EXPECT_EQ(keel_gpu_tensor_stats_read().live_count, live);
    }
}

// ---------------------------------------------------------------------------
// The routed-expert layout check at the widths of `keel-glm-gpu`.

TEST(GlmExpertLayout, GateAndUpShareARoutedTypeDownMayAlsoBeQ6K) {
    // The check takes its widths from the global variant, so these are set for the test and put
    // back at the end. The expectations below do not return early, so the restoring line is
    // reached even when one fails.
    const keel_model_variant saved = keel_active_variant;
    keel_active_variant.n_embd = 256;
    keel_active_variant.n_ff_exp = 256;
    keel_active_variant.n_expert = 16;
    // The cases keep pointers to these records while more are added, which a deque allows and a
    // vector would not.
    std::deque<keel_tensor> store;
    const auto t = [&](u32 type, std::initializer_list<u64> dims) {
        keel_tensor& k = store.emplace_back();
        k.type = type;
        k.n_dims = static_cast<u32>(dims.size());
        std::copy(dims.begin(), dims.end(), k.dims);
        return &k;
    };
    const std::initializer_list<u64> in = {256, 256, 16};
    // gate_row also serves for up, because an accepted layout has gate and up of the same type and
    // width.
    struct Case {
        const char* what;
        const keel_tensor *gate, *up, *down;
        bool ok;
        u64 gate_row, down_row;
    };
    // A row of 256 weights is exactly one block of these K-quant and IQ2 types, so the row sizes
    // are block sizes: 84 bytes for Q2_K, 210 for Q6_K, 66 for IQ2_XXS, 144 for Q4_K and 176 for
    // Q5_K. The 2-D down has as many weights as the 3-D one and is still refused.
    const Case cases[] = {
        {"Q2_K with a Q6_K down", t(10, in), t(10, in), t(14, in), true, 84, 210},
        {"IQ2_XXS with a Q4_K down", t(16, in), t(16, in), t(12, in), true, 66, 144},
        {"Q5_K", t(13, in), t(13, in), t(13, in), true, 176, 176},
        {"Q6_K gate", t(14, in), t(14, in), t(14, in), false, 0, 0},
        {"gate and up apart", t(12, in), t(10, in), t(12, in), false, 0, 0},
        {"Q8_0 down", t(12, in), t(12, in), t(8, in), false, 0, 0},
        {"2-D down", t(12, in), t(12, in), t(12, {256, 256 * 16}), false, 0, 0},
        {"up of another width", t(12, in), t(12, {256, 512, 16}), t(12, in), false, 0, 0},
        {"down of fewer experts", t(12, in), t(12, in), t(12, {256, 256, 8}), false, 0, 0},
        {"no down", t(12, in), t(12, in), nullptr, false, 0, 0},
    };
    for (const Case& c : cases) {
        // Reset for each case, since a refused layout is expected to leave all three at 0.
        u64 gate = 0, up = 0, down = 0;
        EXPECT_EQ(keel_gpu_glm_validate_expert_layout(c.gate, c.up, c.down, &gate, &up, &down), c.ok) << c.what;
        EXPECT_EQ(gate, c.gate_row) << c.what;
        EXPECT_EQ(up, c.gate_row) << c.what;
        EXPECT_EQ(down, c.down_row) << c.what;
    }
    keel_active_variant = saved;
}

}  // namespace glm_heads_test
