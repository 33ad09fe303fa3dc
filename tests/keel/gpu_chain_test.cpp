// The GPU chain on lavapipe: the carried kernels are staged, the runtime
// compiles them, the Metal open maps the tiny file into model views, a
// batched conversion of one of its F32 tensors equals numpy's, and a
// prompt's embedding repeated into the hyper-connection streams equals
// ggml's widening of the file's F16 rows.
#include <ggml.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/switches.h"
#include "fixtures/keel_models.h"
#include "fixtures/temp_dir.h"
#include "gpu/gpu_buffer.h"
#include "gpu/gpu_device.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_copy.h"
#include "keel/gpu/keel_gpu_embed.h"
#include "keel/gpu/keel_gpu_kernels.h"
#include "keel/gpu/keel_gpu_model_views.h"
#include "keel/gpu/keel_gpu_modes.h"
#include "keel/gpu/keel_gpu_tensor.h"
#include "keel/gpu/keel_gpu_testing.h"
#include "keel/gpu/keel_kernel_staging.h"
#include "keel/keel.h"
#include "keel/keel_engine.h"
#include "gpu_child_session.h"
#include "keel_test_support.h"

namespace gpu_chain_test {

using fixtures::KeelData;

// Reference conversion by numpy: the n floats go out through f32.bin, a python3 child casts them
// to half precision, and the n 16-bit patterns come back from f16.bin. Both files stay in folder,
// so a second call on the same folder overwrites them.
std::vector<std::uint16_t> numpy_f16(const std::filesystem::path& folder, const float* values, std::size_t n) {
    const std::filesystem::path in = folder / "f32.bin";
    const std::filesystem::path out = folder / "f16.bin";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before python opens it.
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(values), static_cast<std::streamsize>(n * 4));
    const std::string command = "/usr/bin/python3 -c \"import numpy as np, sys; np.fromfile(sys.argv[1], np.float32).astype(np.float16).tofile(sys.argv[2])\" " +
                                in.string() + " " + out.string();
    EXPECT_EQ(std::system(command.c_str()), 0);
    // The bits start at zero and the check on the command does not stop the function, so a failed
    // conversion yields zeros and the caller's comparison fails as well.
    std::vector<std::uint16_t> bits(n);
    std::ifstream(out, std::ios::binary).read(reinterpret_cast<char*>(bits.data()), static_cast<std::streamsize>(n * 2));
    return bits;
}

TEST(GpuChain, StagedKernelsMappedTinyFileAndABatchedConversion) {
    fixtures::TempDir home;
    // This sets HOME, the lock file and the validation variable, so it has to run before the next
    // line reads the environment into the switches.
    keel_gpu_child::use_validated_home(home.path());
    base::ScopedSwitches switches(base::readSwitches(std::getenv));
    fixtures::writeKeelDsv4(home / "dsv4.gguf", fixtures::keelTinyDsv4Geometry(), KeelData::seeded, true);

    ASSERT_TRUE(keel_stage_kernel_sources());
    // The staged folder lies under the private HOME and is named by the digest of the staged
    // sources; staging also points the cpy variable at the file inside it.
    const std::filesystem::path folder = home.path() / ".vantor/keel-metal" / keel_kernel_staging_digest();
    EXPECT_EQ(std::getenv("KEEL_METAL_CPY_SOURCE"), (folder / "cpy.metal").string());
    // Narrows the kernels required at start-up to the two F32 to F16 copies this test needs. The
    // list has to be in place before the engine opens.
    keel_gpu_set_required_kernels_for_testing({keel_gpu_plain_kernel("kernel_cpy_f32_f16"), keel_gpu_plain_kernel("kernel_cpy_contig_f32_f16_4")});

    // The options keep a bare pointer into this string, so it needs a name and must outlive the
    // open.
    const std::string path = (home / "dsv4.gguf").string();
    keel_engine_options o{};
    o.model_path = path.c_str();
    o.backend = KEEL_BACKEND_METAL;
    o.n_threads = 2;
    keel_engine* engine = nullptr;
    // An ASSERT inside the lambda returns from the lambda only, so the test body checks engine
    // again before using it.
    const std::string err = keel_test::stderrOf([&] { ASSERT_EQ(keel_engine_open(&engine, &o), 0); });
    ASSERT_NE(engine, nullptr) << err;
    EXPECT_NE(err.find("keel: Metal mapped mmaped model as 1 overlapping shared buffers\n"), std::string::npos) << err;
    EXPECT_TRUE(std::filesystem::exists(folder / "spirv"));

    // The largest F32 tensor of the file, converted on the GPU from its model view.
    const keel_model& model = engine->model;
    const keel_tensor* chosen = nullptr;
    for (std::uint64_t i = 0; i < model.n_tensors; ++i) {
        const keel_tensor& t = model.tensors[i];
        // The strict comparison keeps the first of equally large tensors: with F32 sizes 8, 32 and
        // 32 the second is chosen. The null test comes first so that the first F32 tensor is taken
        // without reading through chosen.
        if (t.type == KEEL_TYPE_F32 && (chosen == nullptr || t.n_elements > chosen->n_elements)) chosen = &t;
    }
    ASSERT_NE(chosen, nullptr);
    // Receives the tensor's byte offset inside the returned view, which need not start where the
    // tensor does; the encode below takes view and offset together.
    std::uint64_t inner = 0;
    auto view = keel_gpu_wrap_model_range(model.base, model.size, chosen->offset, chosen->n_bytes, &inner);
    ASSERT_NE(view, nullptr);
    // Two bytes for each half-precision element.
    keel_gpu_tensor dst = keel_gpu_tensor_alloc(2 * chosen->n_elements);
    ASSERT_TRUE(keel_gpu_begin_commands());
    int must_commit = 1;
    // Encoding puts the conversion into the batch opened above, so dst is read only after that
    // batch has ended.
    ASSERT_TRUE(keel_gpu_encode_cpy_f32_f16_1d(keel_gpu_command_buffer(&must_commit), view, inner, dst->buffer, dst->offset, chosen->n_elements));
    ASSERT_TRUE(keel_gpu_end_commands());
    std::vector<std::uint16_t> got(chosen->n_elements);
    ASSERT_TRUE(keel_gpu_tensor_read(dst, 0, got.data(), 2 * got.size()));
    // Compares bit patterns, so a result one rounding step away from numpy's fails. The reference
    // reads the same file bytes through the CPU mapping, which is why this stands before the
    // engine is closed.
    EXPECT_EQ(got, numpy_f16(home.path(), reinterpret_cast<const float*>(model.base + chosen->offset), chosen->n_elements));
    keel_gpu_tensor_free(dst);
    keel_engine_close(engine);
    // Counted after the close, so that validation errors raised while the engine is torn down fail
    // the test too.
    EXPECT_EQ(gpu::validation_error_count(), 0);
    ::unsetenv("KEEL_GPU_VALIDATION");
}

TEST(GpuChain, APromptsEmbeddingFromTheTinyFileRepeatedIntoFourStreams) {
    fixtures::TempDir home;
    keel_gpu_child::use_validated_home(home.path());
    base::ScopedSwitches switches(base::readSwitches(std::getenv));
    const fixtures::KeelDsv4Geometry geometry = fixtures::keelTinyDsv4Geometry();
    fixtures::writeKeelDsv4(home / "dsv4.gguf", geometry, KeelData::seeded, true);
    ASSERT_TRUE(keel_stage_kernel_sources());
    std::vector<keel_gpu_required_kernel> kernels;
    for (const keel_gpu_required_kernel& k : keel_gpu_startup_kernels) {
        // Takes the two entries from the start-up list itself, so they keep the settings the
        // runtime would normally build them with.
        if (k.name == "kernel_get_rows_f16" || k.name == "kernel_repeat_f32") kernels.push_back(k);
    }
    keel_gpu_set_required_kernels_for_testing(kernels);
    const std::string path = (home / "dsv4.gguf").string();
    keel_engine_options o{};
    o.model_path = path.c_str();
    o.backend = KEEL_BACKEND_METAL;
    o.n_threads = 2;
    keel_engine* engine = nullptr;
    const std::string err = keel_test::stderrOf([&] { ASSERT_EQ(keel_engine_open(&engine, &o), 0); });
    ASSERT_NE(engine, nullptr) << err;

    const keel_model& model = engine->model;
    const keel_tensor* table = nullptr;
    for (std::uint64_t i = 0; i < model.n_tensors; ++i) {
        // The name is built from its stored length, so the comparison does not depend on a
        // terminating zero in the mapped file.
        if (std::string(model.tensors[i].name, model.tensors[i].name_len) == "token_embd.weight") table = &model.tensors[i];
    }
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->type, KEEL_TYPE_F16);
    // The first dimension is the row width and the second the number of rows, so token id r starts
    // r * n_embd elements into the table.
    const auto n_embd = static_cast<std::uint32_t>(table->dims[0]);
    const auto n_vocab = static_cast<std::uint32_t>(table->dims[1]);
    constexpr std::uint32_t n_tokens = 64;
    constexpr std::uint32_t n_hc = 4;
    std::vector<std::int32_t> prompt(n_tokens);
    // Scatters the ids over the table, 5, 42, 79 and so on before wrapping; the remainder keeps
    // each one below n_vocab.
    for (std::uint32_t t = 0; t < n_tokens; ++t) prompt[t] = static_cast<std::int32_t>((t * 37 + 5) % n_vocab);
    // The last token takes the table's final row, so the upper edge of the lookup is covered. The
    // one-token call below uses the same id.
    prompt[n_tokens - 1] = static_cast<std::int32_t>(n_vocab - 1);
    keel_gpu_tensor ids = keel_gpu_tensor_alloc(4 * n_tokens);
    // Four-byte floats laid out by token, then stream, then embedding element. The 4ull makes the
    // whole product 64-bit.
    keel_gpu_tensor streams = keel_gpu_tensor_alloc(4ull * n_tokens * n_hc * n_embd);
    keel_gpu_tensor one = keel_gpu_tensor_alloc(4ull * n_hc * n_embd);
    ASSERT_TRUE(keel_gpu_tensor_write(ids, 0, prompt.data(), 4 * n_tokens));
    ASSERT_TRUE(keel_gpu_begin_commands());
    ASSERT_EQ(keel_gpu_embed_tokens_hc_tensor(streams, ids, model.base, model.size, table->offset, n_vocab, n_tokens, n_embd, n_hc), 1);
    ASSERT_TRUE(keel_gpu_end_commands());
    // Called with no batch open, unlike the prompt version above, and its output is read back
    // without any further submit.
    ASSERT_EQ(keel_gpu_embed_token_hc_tensor(one, model.base, model.size, table->offset, n_vocab, prompt[n_tokens - 1], n_embd, n_hc), 1);

    std::vector<float> got(std::size_t{n_tokens} * n_hc * n_embd);
    std::vector<float> got_one(std::size_t{n_hc} * n_embd);
    ASSERT_TRUE(keel_gpu_tensor_read(streams, 0, got.data(), 4 * got.size()));
    ASSERT_TRUE(keel_gpu_tensor_read(one, 0, got_one.data(), 4 * got_one.size()));
    const auto* rows = reinterpret_cast<const ggml_fp16_t*>(model.base + table->offset);
    std::vector<float> want(n_embd);
    for (std::uint32_t t = 0; t < n_tokens; ++t) {
        // Widening a half to a float is exact, so the GPU's floats can be held to ggml's byte for
        // byte with no tolerance.
        ggml_fp16_to_fp32_row(rows + std::size_t(prompt[t]) * n_embd, want.data(), n_embd);
        for (std::uint32_t h = 0; h < n_hc; ++h) {
            // Stream h of token t is row t * n_hc + h of the output: token 2, stream 1 is row 9
            // and starts at float 9 * n_embd. Each of the four streams must hold the same
            // embedding row.
            ASSERT_EQ(std::memcmp(got.data() + (std::size_t{t} * n_hc + h) * n_embd, want.data(), 4 * n_embd), 0) << "token " << t << " stream " << h;
            if (t == n_tokens - 1) {
                ASSERT_EQ(std::memcmp(got_one.data() + std::size_t{h} * n_embd, want.data(), 4 * n_embd), 0) << "one token, stream " << h;
            }
        }
    }
    // The test's own tensors are released before the engine closes.
    for (keel_gpu_tensor t : {ids, streams, one}) keel_gpu_tensor_free(t);
    keel_engine_close(engine);
    EXPECT_EQ(gpu::validation_error_count(), 0);
    ::unsetenv("KEEL_GPU_VALIDATION");
}

// Engine open and close on the GPU backend over the tiny file.
class GpuOpen : public ::testing::Test {
protected:
    // The environment is set first, then the switches are read, then the kernels are staged with
    // no start-up pipelines. Tests open the engine themselves, so they can still change options_.
    void SetUp() override {
        keel_gpu_child::use_validated_home(home_.path());
        switches_.emplace(base::readSwitches(std::getenv));
        fixtures::writeKeelDsv4(home_ / "dsv4.gguf", fixtures::keelTinyDsv4Geometry(), KeelData::seeded, true);
        ASSERT_TRUE(keel_gpu_child::stage_kernels());
        // Kept as a member because options_ points into it for each open a test makes.
        path_ = (home_ / "dsv4.gguf").string();
        options_.model_path = path_.c_str();
        options_.backend = KEEL_BACKEND_METAL;
        options_.n_threads = 2;
    }
    // Runs even when a test stops at a fatal assertion. The variables and the GPU modes belong to
    // the whole process, so they are cleared here to keep one test's streaming or timing settings
    // from reaching the next.
    void TearDown() override {
        EXPECT_EQ(gpu::validation_error_count(), 0);
        for (const char* name : {"KEEL_GPU_VALIDATION", "KEEL_METAL_STREAMING_EXPERT_TIMING_SUMMARY"}) ::unsetenv(name);
        keel_gpu_modes() = {};
    }
    // Returns the engine with the captured log and asserts nothing; engine stays null when the
    // open fails, so callers check it and print the log.
    std::pair<keel_engine*, std::string> open() {
        keel_engine* engine = nullptr;
        const std::string err = keel_test::stderrOf([&] { keel_engine_open(&engine, &options_); });
        return {engine, err};
    }
    static std::string close(keel_engine* engine) {
        return keel_test::stderrOf([&] { keel_engine_close(engine); });
    }
    fixtures::TempDir home_;
    std::optional<base::ScopedSwitches> switches_;  // read once the test's lock file is set
    std::string path_;
    keel_engine_options options_{};
};

// The positions of `lines` in `text`, each after the one before; npos when missing.
std::size_t in_order(const std::string& text, const std::vector<std::string>& lines) {
    std::size_t at = 0;
    for (const std::string& line : lines) {
        // Searches from the end of the previous match, so a line that occurs only earlier counts
        // as missing: "a" then "b" in the text "b a" gives npos.
        at = text.find(line, at);
        if (at == std::string::npos) return at;
        at += line.size();
    }
    // The end of the last match; an empty list gives 0, which callers comparing with npos take as
    // found.
    return at;
}

TEST_F(GpuOpen, TheOpenStartsMapsAndReportsInOrderAndSupportViewsAreAppended) {
    auto [engine, err] = open();
    ASSERT_NE(engine, nullptr) << err;
    EXPECT_NE(in_order(err, {"keel: Metal device ", "keel: drift-patch flags ", "keel: Metal model views created in ",
                             "keel: Metal mapped mmaped model as 1 overlapping shared buffers\n",
                             "keel: metal backend initialized for graph diagnostics\n"}),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("SSD streaming"), std::string::npos);
    // Read while the engine is open, since closing it drops the views. It is the baseline for the
    // second open, where the support file should add exactly one.
    const std::uint32_t main_views = keel_gpu_model_view_stats_read().views;
    close(engine);

    fixtures::writeKeelSupportMtp(home_ / "mtp.gguf", fixtures::keelTinyDsv4Geometry(), KeelData::seeded);
    const std::string support = (home_ / "mtp.gguf").string();
    options_.support_path = support.c_str();
    std::tie(engine, err) = open();
    ASSERT_NE(engine, nullptr) << err;
    ASSERT_TRUE(engine->has_mtp) << err;
    EXPECT_EQ(keel_gpu_model_view_stats_read().views, main_views + 1) << err;
    // Each file's last tensor is found in a view over that file.
    std::vector<const gpu::Buffer*> found;
    for (const keel_model* m : {&engine->model, &engine->support}) {
        // The last entry of each tensor table is looked up through its own model's base and size,
        // which is how the lookup tells the two mapped files apart.
        const keel_tensor& last = m->tensors[m->n_tensors - 1];
        std::uint64_t inner = 0;
        const auto view = keel_gpu_wrap_model_range(m->base, m->size, last.offset, last.n_bytes, &inner);
        ASSERT_NE(view, nullptr);
        // Equal addresses show that the view lies over the file's own mapping and is not a copy of
        // it.
        EXPECT_EQ(static_cast<const std::uint8_t*>(view->mapped) + inner, m->base + last.offset);
        // The bare pointers outlive view and are only compared with each other below, never read
        // through.
        found.push_back(view.get());
    }
    EXPECT_NE(found[0], found[1]);
    close(engine);
}

TEST_F(GpuOpen, StreamingMapsTheTokenEmbeddingOnlyAndSkipsTheWarmUp) {
    options_.ssd_streaming = 1;
    options_.expert_cache_experts = 64;
    auto [engine, err] = open();
    ASSERT_NE(engine, nullptr) << err;
    EXPECT_NE(in_order(err, {"keel: Metal SSD streaming mode enabled; full model residency and warmup are skipped\n",
                             "keel: SSD streaming initial metal model map restricted to token embedding (1 spans, ",
                             "keel: metal backend initialized for graph diagnostics\n"}),
              std::string::npos)
        << err;
    EXPECT_TRUE(keel_gpu_model_warmup_bytes().empty());
    EXPECT_EQ(keel_gpu_modes().ssd_streaming, 1);
    EXPECT_NE(keel_gpu_modes().stream_expert_bytes, 0u);
    // While streaming, the runtime holds the engine's own descriptor; after the close it must read
    // -1, so that no later use reaches a closed file.
    EXPECT_EQ(keel_gpu_model_fd(), engine->model.fd);
    const keel_tensor* embd = engine->weights.token_embd;
    std::uint64_t inner = 0;
    // A non-null view means the restricted map covers the whole embedding tensor, from its offset
    // through its n_bytes.
    EXPECT_NE(keel_gpu_wrap_model_range(engine->model.base, engine->model.size, embd->offset, embd->n_bytes, &inner), nullptr);
    close(engine);
    EXPECT_EQ(keel_gpu_model_fd(), -1);
}

TEST_F(GpuOpen, TheTimingSummaryPrintsTheReportAtCloseAndTheNextOpenStartsFromNothing) {
    ::setenv("KEEL_METAL_STREAMING_EXPERT_TIMING_SUMMARY", "", 1);
    // SetUp read the switches before this variable existed, so they are read again. emplace
    // destroys the earlier override before it builds the new one, so the two never overlap.
    switches_.emplace(base::readSwitches(std::getenv));
    auto [engine, err] = open();
    ASSERT_NE(engine, nullptr) << err;
    const std::string closing = close(engine);
    // rfind with position 0 can match only at the start, so this checks that the report's first
    // line opens the closing output.
    EXPECT_EQ(closing.rfind("keel: Metal memory at cleanup: runtime ", 0), 0u) << closing;
    EXPECT_NE(closing.find("keel:   mmap model wrapper spans 1 buffers "), std::string::npos) << closing;
    // Closing the engine also shuts the runtime down and drops its model views, so the next open
    // has to start the device and map the file again.
    EXPECT_FALSE(keel_gpu_initialized_for_testing());
    EXPECT_EQ(keel_gpu_model_view_stats_read().views, 0u);
    std::tie(engine, err) = open();
    ASSERT_NE(engine, nullptr) << err;
    EXPECT_NE(err.find("keel: Metal device "), std::string::npos) << "the device starts again: " << err;
    EXPECT_NE(err.find("keel: Metal mapped mmaped model as 1 overlapping shared buffers\n"), std::string::npos) << err;
    close(engine);
}

}  // namespace gpu_chain_test
