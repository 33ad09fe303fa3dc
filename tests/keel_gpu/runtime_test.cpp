/*
 * Brings the GPU layer up on the software Vulkan driver lavapipe and checks its start-up log,
 * failure messages, shader cache, pipelines and buffer bindings. Most tests put shader sources in
 * place, choose the required kernels, set any switches and then call keel_gpu_init, because
 * start-up is where the sources are compiled and the kernels looked up. LibraryTest writes sources
 * into the working folder, so a test can supply small kernels of its own; others stage the
 * product's sources. The counters of compiled sections and validation errors belong to the
 * process, so tests compare them with a value taken earlier. keel_gpu_cleanup is needed before a
 * second keel_gpu_init can start afresh.
 */
#include <regex>

#include "gpu/gpu_commands.h"
#include "gpu/gpu_device.h"
#include "gpu/gpu_library.h"
#include "gpu/gpu_pipeline.h"
#include "child_run.h"
#include "dense_support.h"
#include "fixtures/keel_models.h"
#include "gpu_test_support.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_encode.h"
#include "keel/gpu/keel_gpu_shutdown.h"
#include "keel/gpu/keel_gpu_tensor.h"
#include "keel/gpu/keel_gpu_testing.h"
#include "keel/gpu/keel_kernel_sources.h"
#include "keel/gpu/keel_kernel_staging.h"
#include "keel/keel_engine.h"

namespace runtime_test {

using keel_gpu_test::GpuTest;

// A library in the working folder: every source empty but `extra`'s.
class LibraryTest : public GpuTest {
protected:
    // Goes through the product's list of sources, since start-up fails if one of them is missing.
    // A key in extra that matches no listed file name is ignored.
    void write_library(const std::map<std::string, std::string>& extra) {
        for (const keel_kernel_source& s : keel_kernel_sources) {
            const auto it = extra.find(s.file_name);
            write(std::string("metal/") + s.file_name, it == extra.end() ? "" : it->second);
        }
    }
};

// The product's start-up row for a kernel.
keel_gpu_required_kernel product_row(const std::string& name, const std::string& variant) {
    for (const keel_gpu_required_kernel& k : keel_gpu_startup_kernels) {
        if (k.name == name && k.variant == variant) return k;
    }
    // ADD_FAILURE marks the test as failed but does not stop it, so the caller carries on with an
    // empty row.
    ADD_FAILURE() << name << " " << variant << " is no start-up kernel";
    return {};
}

// A kernel that writes its constant 600 and an argument word to its output.
constexpr const char* constants_section = R"glsl(
#ifdef KEEL_KERNEL_kernel_write_nsg
layout(local_size_x = 1) in;
layout(constant_id = FC_MUL_MV) const int16_t nsg = int16_t(1);
layout(std430, binding = 0) buffer Out { int value[]; };
void main() { value[keel_pc.offset[0] / 4] = int(nsg); }
#endif
)glsl";

TEST_F(GpuTest, StartsOnLavapipeFromTheStagedSources) {
    keel_gpu_set_required_kernels_for_testing({keel_gpu_plain_kernel("kernel_cpy_f32_f16"), keel_gpu_plain_kernel("kernel_cpy_contig_f32_f16_4")});
    // Comes before keel_gpu_init, which reads the staged files. The end of the test finds the
    // staging folder through KEEL_METAL_CPY_SOURCE.
    ASSERT_TRUE(keel_stage_kernel_sources());
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(keel_gpu_init(), 1);
    const std::string log = keel_gpu_test::withoutValidationLines(::testing::internal::GetCapturedStderr());
    EXPECT_TRUE(std::regex_search(log, std::regex("^keel: Metal device llvmpipe \\(.*\\), [0-9]+\\.[0-9]{2} GiB RAM\n"))) << log;
    // The flags as they stand with no switch set: the first two on and the other four off.
    EXPECT_NE(log.find("keel: drift-patch flags hc_stable=on norm_unify=on kv_raw_f32=off rope_exp2_log2=off math_safe=off "
                       "tensor_matmul=off\n"),
              std::string::npos)
        << log;
    EXPECT_GT(keel_gpu_recommended_working_set_size(), 0u);
    ::testing::internal::CaptureStderr();
    // A second call while the GPU is already up succeeds and prints nothing, so the device and
    // flag lines are not repeated.
    EXPECT_EQ(keel_gpu_init(), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    const std::filesystem::path staged = std::filesystem::path(std::getenv("KEEL_METAL_CPY_SOURCE")).parent_path();
    // The compiled shaders are kept in a spirv folder beside the sources they came from.
    EXPECT_TRUE(std::filesystem::exists(staged / "spirv"));
}

// A validation message: the device's line carries keel's prefix, and the
// error is counted (so this fixture does not ask for no new error).
class ValidationLine : public GpuTest {
protected:
    // Replaces GpuTest::TearDown without calling it, so the clean-up this test needs is spelled
    // out here. A step added to the base version does not reach this fixture by itself.
    void TearDown() override {
        keel_gpu_cleanup();
        keel_gpu_use_product_kernels_for_testing();
        ::chdir("/");
        switches_.reset();
    }
};

TEST_F(ValidationLine, AMessageIsPrintedWithKeelsPrefixAndCounted) {
    start();
    // Other tests in the same process may have counted errors already, so the check is for one
    // more than this.
    const int before = gpu::validation_error_count();
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = 0;  // must be above 0
    info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    VkBuffer buffer = VK_NULL_HANDLE;
    ::testing::internal::CaptureStderr();
    // The validation layer reports the zero size, but the driver below it may still create the
    // buffer, so the result is kept to decide whether there is something to destroy.
    const VkResult made = vkCreateBuffer(keel_gpu_device()->device, &info, nullptr, &buffer);
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (made == VK_SUCCESS) vkDestroyBuffer(keel_gpu_device()->device, buffer, nullptr);
    // rfind with position 0 can match only at the start, so this requires the output to begin with
    // the prefix.
    EXPECT_EQ(err.rfind("keel: Vulkan validation: ", 0), 0u) << err;
    EXPECT_NE(err.find("VkBufferCreateInfo-size"), std::string::npos) << err;
    EXPECT_EQ(gpu::validation_error_count(), before + 1);
}

TEST_F(GpuTest, NoneSelectsNoDevice) {
    ::setenv("KEEL_GPU_DEVICE", "none", 1);
    reread_switches();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(keel_gpu_init(), 0);
    EXPECT_EQ(keel_gpu_recommended_working_set_size(), 0u);
    // The message appears twice because both calls above look for a device and each reports that
    // there is none.
    EXPECT_EQ(keel_gpu_test::withoutValidationLines(::testing::internal::GetCapturedStderr()),
              "keel: Metal device not available\nkeel: Metal device not available\n");
    ::setenv("KEEL_GPU_DEVICE", "llvm", 1);
    reread_switches();
    keel_gpu_set_required_kernels_for_testing({});
    // Writes just the first source, which lets start-up get past the choice of device and print
    // its line before failing.
    write("metal/flash_attn.metal", "");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(keel_gpu_init(), 0);  // a name part picks lavapipe; the second source is missing
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("keel: Metal device llvmpipe"), std::string::npos);
}

TEST_F(LibraryTest, StartUpFailures) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> files;
        std::vector<keel_gpu_required_kernel> required;
        std::string message;
    };
    // The messages follow the order of start-up: compile errors come first, then required kernels
    // in list order. In the third case the absent optional kernel is reported and passed over, and
    // the plain kernel after it ends the start-up.
    const std::vector<Case> cases = {
        {"broken section", {{"unary.metal", "#ifdef KEEL_KERNEL_kernel_broken\nvoid main() { undeclared = 1; }\n#endif\n"}}, {},
         "keel: Metal shader compilation failed: kernel_broken:"},
        {"missing variant", {}, {keel_gpu_plain_kernel("kernel_touch_u8_stride"), product_row("kernel_unary_f32_f32_4", "sigmoid")},
         "keel: Metal kernel_unary_f32_f32_4 sigmoid function not found: "},
        {"missing optional kernel", {}, {product_row("kernel_dsv4_rope_tail_f32_inplace_pair_shared4", ""), keel_gpu_plain_kernel("kernel_absent")},
         "keel: optional Metal shared-head RoPE kernel unavailable; using per-head path\nkeel: Metal kernel_absent function not found\n"},
        {"missing plain kernel", {}, {keel_gpu_plain_kernel("kernel_get_rows_f32")}, "keel: Metal kernel_get_rows_f32 function not found\n"},
    };
    for (const Case& c : cases) {
        // Rewrites every source, so the broken section of the first case is gone before the next
        // one starts.
        write_library(c.files);
        keel_gpu_set_required_kernels_for_testing(c.required);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(keel_gpu_init(), 0) << c.what;
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.message), std::string::npos) << c.what << ": " << log;
        // A failed start-up leaves the GPU uninitialised, which is why the next case can call
        // keel_gpu_init without a clean-up in between.
        EXPECT_FALSE(keel_gpu_initialized_for_testing());
    }
}

TEST_F(LibraryTest, SourceLookup) {
    ::testing::internal::CaptureStderr();
    // No source has been written yet, so the lookup stops at the first one and names both the path
    // it tried and the variable that overrides it.
    EXPECT_EQ(keel_gpu_init(), 0);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  "keel: Metal source metal/flash_attn.metal not found (set KEEL_METAL_FLASH_ATTN_SOURCE to override)\n"),
              std::string::npos);
    // An empty variable and one naming a missing file both fall back to the working folder.
    write_library({});
    // This kernel is found even though every source file is empty, so start-up can succeed here
    // and the lookup alone is under test.
    keel_gpu_set_required_kernels_for_testing({keel_gpu_plain_kernel("kernel_touch_u8_stride")});
    ::setenv("KEEL_METAL_FLASH_ATTN_SOURCE", "", 1);
    ::setenv("KEEL_METAL_DENSE_SOURCE", (root_ / "absent.metal").c_str(), 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(keel_gpu_init(), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr().find("not found"), std::string::npos);
}

// The SPIR-V cache across processes: what one process compiled the next
// reads; a cut or foreign file is compiled again and rewritten whole.
TEST_F(LibraryTest, SpirvCacheSharedBetweenProcessesAndGarbageRecompiled) {
    // Two sections, T_one and T_two, told apart by the prefix T_ that is passed to
    // compile_library. They write different values, so their compiled code differs.
    const std::string text =
        "#version 450\nlayout(local_size_x = 1) in;\nlayout(std430, binding = 0) buffer B { uint v[]; };\n"
        "#ifdef T_one\nvoid main() { v[0] = 1u; }\n#endif\n#ifdef T_two\nvoid main() { v[0] = 2u; }\n#endif\n";
    const std::filesystem::path cache = root_ / "cache";
    std::filesystem::create_directories(cache);
    // The sections compiled by a call, in this process.
    auto compiles = [&] {
        // The lambda returns how many sections were really compiled, and -1 when the library
        // failed or does not hold both kernels. A cache hit counts as 0, so 2 means nothing came
        // from the cache.
        const int before = gpu::sections_compiled();
        auto library = gpu::compile_library(text, "T_", {}, cache.string());
        return library && library->kernels.size() == 2 ? gpu::sections_compiled() - before : -1;
    };
    // The child does the first compile and hands its count back as the exit status.
    const keel_gpu_test::Child writer = keel_gpu_test::run_child(root_, compiles);
    EXPECT_EQ(writer.status, 2) << writer.err;
    // This process has compiled neither section itself, so a count of 0 shows that the child's
    // files were read from disk.
    EXPECT_EQ(compiles(), 0);

    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(cache)) files.push_back(entry.path());
    ASSERT_EQ(files.size(), 2u);  // one per section, no temporary file left
    for (const auto& file : files) EXPECT_EQ(file.extension(), ".spv");
    // One file cut to its first half (its SPIR-V header kept), one not SPIR-V at all.
    std::filesystem::resize_file(files[0], std::filesystem::file_size(files[0]) / 8 * 4);
    // 64 bytes are sixteen whole words, so the length alone does not give this file away; its
    // first word is not the SPIR-V magic number.
    std::ofstream(files[1], std::ios::binary | std::ios::trunc) << std::string(64, 'x');
    // Both damaged files cost a compile, and the next call costs none because they were replaced.
    EXPECT_EQ(compiles(), 2);
    EXPECT_EQ(compiles(), 0);
    // Rewritten whole: what the cache hands back is what the compiler gives.
    const auto cached = gpu::compile_library(text, "T_", {}, cache.string());
    const auto fresh = gpu::compile_library(text, "T_", {}, "");
    ASSERT_TRUE(cached && fresh);
    // Compares the kernels themselves, which a count of compiles cannot do: a cache file that
    // loads but holds different code would fail here.
    EXPECT_EQ(cached->kernels, fresh->kernels);
}

TEST_F(LibraryTest, PipelinesPerKeyAndWarmCache) {
    write_library({{"dense.metal", constants_section}});
    keel_gpu_set_required_kernels_for_testing({});
    // The count is the process's: the sections this start-up compiled.
    const int before = gpu::sections_compiled();
    ASSERT_EQ(keel_gpu_init(), 1);
    // The running total, not the difference. The second start-up at the end of the test must leave
    // it unchanged.
    const int cold = gpu::sections_compiled();
    EXPECT_EQ(cold - before, 2);  // the prelude's kernel and the test's
    const gpu::Pipeline* two = keel_gpu_get_mul_mv_pipeline("kernel_write_nsg", 2);
    ASSERT_NE(two, nullptr);
    // The same name and constant give back the same pipeline object, while the value 4 below gives
    // a different one.
    EXPECT_EQ(keel_gpu_get_mul_mv_pipeline("kernel_write_nsg", 2), two);
    const gpu::Pipeline* four = keel_gpu_get_mul_mv_pipeline("kernel_write_nsg", 4);
    ASSERT_NE(four, nullptr);
    EXPECT_NE(four, two);
    // Each pipeline hands its kernel its own constant 600; the second binds
    // 4 bytes past an aligned start, which reaches the kernel as its remainder.
    keel_gpu_tensor out = keel_gpu_tensor_alloc(8);
    // Both words start at zero, so a dispatch that wrote to the wrong place leaves a 0 where 2 or
    // 4 is expected.
    ASSERT_TRUE(keel_gpu_tensor_fill_f32(out, 2, 0.0f));
    ASSERT_TRUE(keel_gpu_begin_commands());
    int must_commit = 1;
    gpu::CommandBuffer* cb = keel_gpu_command_buffer(&must_commit);
    cb->bind_buffer(0, out->buffer, 0);
    cb->dispatch(*two, {1, 1, 1}, "nsg 2");
    // The kernel writes to value[offset / 4]. With 4 bytes left as the remainder that is value[1],
    // so the second result lands beside the first and does not overwrite it.
    cb->bind_buffer(0, out->buffer, 4);
    cb->dispatch(*four, {1, 1, 1}, "nsg 4");
    ASSERT_TRUE(keel_gpu_end_commands());
    std::int32_t values[2] = {};
    ASSERT_TRUE(keel_gpu_tensor_read(out, 0, values, sizeof values));
    EXPECT_EQ(values[0], 2);
    EXPECT_EQ(values[1], 4);
    keel_gpu_tensor_free(out);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(keel_gpu_get_pipeline("kernel_absent"), nullptr);
    // Asked for twice on purpose: a failed lookup is reported each time, not just the first.
    EXPECT_EQ(keel_gpu_get_pipeline("kernel_absent"), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "keel: Metal kernel_absent function not found\nkeel: Metal kernel_absent function not found\n");
    // A fresh start-up over the same sources finds every section compiled.
    keel_gpu_cleanup();
    ASSERT_EQ(keel_gpu_init(), 1);
    EXPECT_EQ(gpu::sections_compiled(), cold);
    EXPECT_TRUE(std::filesystem::exists(root_ / "work/metal/spirv/pipelines.cache"));
}

// The compiled kernels follow the sources' text, not their folder: the
// same sources read from another folder (a fresh staging's) whose kernel
// cache is the first folder's compile nothing; a changed source compiles
// its sections again.
TEST_F(LibraryTest, TheSameSourcesElsewhereReadTheCompiledKernels) {
    write_library({{"dense.metal", constants_section}});
    keel_gpu_set_required_kernels_for_testing({});
    const int before = gpu::sections_compiled();
    ASSERT_EQ(keel_gpu_init(), 1);
    const int cold = gpu::sections_compiled();
    ASSERT_EQ(cold - before, 2);
    keel_gpu_cleanup();
    const std::filesystem::path elsewhere = root_ / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    // The link makes the second folder's spirv the first folder's cache, so a hit there depends on
    // the text of the sources and not on where they lie.
    std::filesystem::create_directory_symlink(root_ / "work/metal/spirv", elsewhere / "spirv");
    for (const keel_kernel_source& s : keel_kernel_sources) {
        // Copied unchanged, with each source's variable then pointing at its copy, so start-up
        // reads all of them from the new folder.
        std::filesystem::copy_file(root_ / "work/metal" / s.file_name, elsewhere / s.file_name);
        ::setenv(s.variable, (elsewhere / s.file_name).c_str(), 1);
    }
    ASSERT_EQ(keel_gpu_init(), 1);
    EXPECT_EQ(gpu::sections_compiled(), cold);
    keel_gpu_cleanup();
    // A trailing comment does not change what the shader does, but it changes the text, and that
    // is enough to compile both sections again: the total rises by 2, as on the cold start.
    std::ofstream(elsewhere / "dense.metal", std::ios::app) << "\n// changed\n";
    ASSERT_EQ(keel_gpu_init(), 1);
    EXPECT_EQ(gpu::sections_compiled(), cold + 2);
    // The variables name files in this test's own folder, so they are removed before the test
    // ends.
    for (const keel_kernel_source& s : keel_kernel_sources) ::unsetenv(s.variable);
}

TEST_F(LibraryTest, SwitchesReachTheDriftLineAndMacros) {
    // The section compiles only when the macros the switches define are there.
    write_library({{"norm.metal", "#ifdef KEEL_KERNEL_kernel_needs_macros\n#if !defined(KEEL_METAL_KV_RAW_F32) || defined(KEEL_METAL_HC_STABLE)\n"
                                  "#error switches not applied\n#endif\nlayout(local_size_x = 1) in;\nvoid main() {}\n#endif\n"}});
    keel_gpu_set_required_kernels_for_testing({keel_gpu_plain_kernel("kernel_needs_macros")});
    ::setenv("KEEL_METAL_HC_STABLE", "off", 1);
    ::setenv("KEEL_METAL_KV_RAW_F32", "1", 1);
    ::setenv("KEEL_METAL_MATH_SAFE", "yes", 1);
    // The variables were changed with setenv directly, so the switches are read again before
    // start-up uses them.
    reread_switches();
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(keel_gpu_init(), 1);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("keel: Metal shader library math mode = safe (strict IEEE-754) by KEEL_METAL_MATH_SAFE\n"), std::string::npos);
    // norm_unify was not touched and keeps its default of on, while the three switches set above
    // show their new values.
    EXPECT_NE(log.find("keel: drift-patch flags hc_stable=off norm_unify=on kv_raw_f32=on rope_exp2_log2=off math_safe=on tensor_matmul=off\n"),
              std::string::npos)
        << log;
}

TEST_F(GpuTest, TheProductStartUpBuildsEveryStartUpAndHotKernel) {
    // No required list is set in this test, so start-up works through the product's own lists.
    ASSERT_TRUE(keel_stage_kernel_sources());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(keel_gpu_init(), 1);
    const std::string log = ::testing::internal::GetCapturedStderr();
    // Start-up succeeds even when an optional kernel is absent, so the result code is not enough
    // and the log is searched for reports of missing ones.
    EXPECT_EQ(log.find("function not found"), std::string::npos) << log;
    EXPECT_EQ(log.find("gathered KV staging"), std::string::npos) << log;
    EXPECT_EQ(log.find("kernel_get_rows_f32"), std::string::npos) << log;
}

// The engine opens the tiny GLM and DeepSeek-V4 files on the GPU backend
// with the product's start-up and hot lists.
TEST_F(GpuTest, TheEngineOpensTheTinyFilesOnTheGpuWithTheProductLists) {
    fixtures::writeKeelGlm(root_ / "glm.gguf", fixtures::keelTinyGlmGeometry(), fixtures::KeelData::seeded, true);
    fixtures::writeKeelDsv4(root_ / "dsv4.gguf", fixtures::keelTinyDsv4Geometry(), fixtures::KeelData::seeded, true);
    ASSERT_TRUE(keel_stage_kernel_sources());
    for (const char* file : {"glm.gguf", "dsv4.gguf"}) {
        // Kept in a variable because the options hold just a pointer to its characters; a
        // temporary would be gone before the engine is opened.
        const std::string path = (root_ / file).string();
        keel_engine_options o{};
        o.model_path = path.c_str();
        o.backend = KEEL_BACKEND_METAL;
        o.n_threads = 2;
        keel_engine* engine = nullptr;
        ::testing::internal::CaptureStderr();
        const int status = keel_engine_open(&engine, &o);
        const std::string log = ::testing::internal::GetCapturedStderr();
        // EXPECT and not ASSERT, so after a failure the engine is still closed, the GPU cleaned up
        // and the second file tried.
        EXPECT_EQ(status, 0) << file << "\n" << log;
        EXPECT_EQ(log.find("function not found"), std::string::npos) << file << "\n" << log;
        EXPECT_NE(log.find("keel: Metal mapped mmaped model as"), std::string::npos) << file << "\n" << log;
        if (engine != nullptr) keel_engine_close(engine);
        // Follows the close of the engine, and makes the next file go through a complete start-up
        // of its own.
        keel_gpu_cleanup();
    }
}

TEST_F(LibraryTest, AMissingOptionalKernelLeavesANullSlot) {
    write_library({{"dense.metal", constants_section}});
    // An optional kernel that no source defines comes first, then one that exists. Start-up has to
    // pass the gap and still fill the second slot.
    keel_gpu_set_required_kernels_for_testing({product_row("kernel_dsv4_output_hc_weights4", ""), keel_gpu_plain_kernel("kernel_write_nsg")});
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(keel_gpu_init(), 1);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("keel: optional Metal output HC weights4 kernel unavailable\n"), std::string::npos);
    EXPECT_EQ(keel_gpu_startup_slot_for_testing("kernel_dsv4_output_hc_weights4", ""), nullptr);
    const gpu::Pipeline* slot = keel_gpu_startup_slot_for_testing("kernel_write_nsg", "");
    ASSERT_NE(slot, nullptr);
    // A filled slot is handed back as it is, so asking for a hot kernel gives the pipeline built
    // at start-up.
    EXPECT_EQ(keel_gpu_hot_pipeline(slot, "kernel_write_nsg"), slot);
}

// A kernel over every binding: output word i (binding 31) is the first
// word of binding i, each read at its own offset; and one over bindings 3
// and 31.
std::string all_bindings_section() {
    std::string text = "#ifdef KEEL_KERNEL_kernel_test_all_bindings\nlayout(local_size_x = 1) in;\n";
    // Declares inputs 0 to 30 and stops one short of max_bindings, because binding 31 is the
    // output.
    for (std::uint32_t i = 0; i + 1 < gpu::max_bindings; ++i) {
        const std::string n = std::to_string(i);
        text += "layout(std430, binding = " + n + ") readonly buffer In" + n + " { uint in" + n + "[]; };\n";
    }
    text += "layout(std430, binding = 31) buffer Out { uint out_words[]; };\nvoid main() {\n";
    for (std::uint32_t i = 0; i + 1 < gpu::max_bindings; ++i) {
        const std::string n = std::to_string(i);
        // For i = 2 this generates out_words[keel_pc.offset[31] / 4u + 2u] = in2[keel_pc.offset[2]
        // / 4u]. Offsets are in bytes and the arrays in words, hence the divisions by 4.
        text += "    out_words[keel_pc.offset[31] / 4u + " + n + "u] = in" + n + "[keel_pc.offset[" + n + "] / 4u];\n";
    }
    return text + "}\n#endif\n" + R"glsl(
#ifdef KEEL_KERNEL_kernel_test_two_bindings
layout(local_size_x = 1) in;
layout(std430, binding = 3) readonly buffer In { uint in3[]; };
layout(std430, binding = 31) buffer Out { uint out_words[]; };
void main() { out_words[keel_pc.offset[31] / 4u] = in3[keel_pc.offset[3] / 4u]; }
#endif
)glsl";
}

TEST_F(LibraryTest, AKernelReadsAllThirtyTwoBindingsAtTheirOffsetsAndBindingsEndWithTheDispatch) {
    // The shader text and the loops below write 31 as a plain number, so a change of max_bindings
    // must stop the build here.
    static_assert(gpu::max_bindings == 32);
    write_library({{"dense.metal", all_bindings_section()}});
    keel_gpu_set_required_kernels_for_testing({});
    ASSERT_EQ(keel_gpu_init(), 1);
    const gpu::Pipeline* pipeline = keel_gpu_get_pipeline("kernel_test_all_bindings");
    const gpu::Pipeline* two = keel_gpu_get_pipeline("kernel_test_two_bindings");
    ASSERT_NE(pipeline, nullptr);
    ASSERT_NE(two, nullptr);
    // Seven words for each of the 31 inputs, holding 1000 to 1216. Every word is different, so a
    // value read back tells exactly which word was read.
    std::vector<std::uint32_t> words(31 * 7);
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = 1000 + static_cast<std::uint32_t>(i);
    // The output has 31 words for the first dispatch and three in front of them; the second
    // dispatch writes to the first of those three.
    keel_gpu_test::DeviceTensor in(4 * words.size()), out(4 * (3 + 31));
    ASSERT_TRUE(keel_gpu_tensor_write(in.t, 0, words.data(), 4 * words.size()));
    keel_gpu_test::Trace trace;
    ASSERT_EQ(keel_gpu_encode_on_current("bindings test", [&](gpu::CommandBuffer& cb) {
                  // Binding i at word 7 i: aligned starts with a remainder below them.
                  for (std::uint32_t i = 0; i < 31; ++i) cb.bind_buffer(i, in.t->buffer, in.t->offset + 28ull * i);
                  // Byte 12 is word 3, where the first kernel's results begin. Binding 3, for one,
                  // starts at byte 84, which is word 21, so out word 6 must be 1021.
                  cb.bind_buffer(31, out.t->buffer, out.t->offset + 12);
                  cb.dispatch(*pipeline, {1, 1, 1}, "bindings test");
                  // Binding 3 is bound again at byte 8, which is word 2 and holds 1002. Had the
                  // first dispatch's binding stayed in force, the second kernel would have read
                  // 1021.
                  cb.bind_buffer(3, in.t->buffer, in.t->offset + 8);
                  cb.bind_buffer(31, out.t->buffer, out.t->offset);
                  cb.dispatch(*two, {1, 1, 1}, "bindings test");
                  return true;
              }),
              1);
    std::vector<std::uint32_t> got(3 + 31);
    ASSERT_TRUE(keel_gpu_tensor_read(out.t, 0, got.data(), 4 * got.size()));
    EXPECT_EQ(got[0], 1002u);
    for (std::uint32_t i = 0; i < 31; ++i) EXPECT_EQ(got[3 + i], 1000 + 7 * i) << "binding " << i;
    ASSERT_EQ(trace.dispatches.size(), 2u);
    EXPECT_EQ(trace.dispatches[0].bindings.size(), 32u);
    // The second dispatch lists its own two bindings and none of the 32 before it, so each
    // dispatch has to bind everything its kernel uses.
    EXPECT_EQ(trace.dispatches[1].bindings, (std::vector<std::uint32_t>{3, 31}));
}

}  // namespace runtime_test
