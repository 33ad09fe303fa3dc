// The GPU chain on lavapipe: the carried kernels are staged, the runtime
// compiles them, the Metal open maps the tiny file into model views, and a
// batched conversion of one of its F32 tensors equals numpy's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/switches.h"
#include "fixtures/keel_models.h"
#include "fixtures/temp_dir.h"
#include "gpu/gpu_buffer.h"
#include "gpu/gpu_device.h"
#include "keel/keel.h"
#include "keel/keel_engine.h"
#include "keel/keel_gpu_commands.h"
#include "keel/keel_gpu_copy.h"
#include "keel/keel_gpu_model_views.h"
#include "keel/keel_gpu_tensor.h"
#include "keel/keel_gpu_testing.h"
#include "keel/keel_kernel_staging.h"
#include "keel_test_support.h"

namespace {

using fixtures::KeelData;

std::vector<std::uint16_t> numpy_f16(const std::filesystem::path& folder, const float* values, std::size_t n) {
    const std::filesystem::path in = folder / "f32.bin";
    const std::filesystem::path out = folder / "f16.bin";
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(values), static_cast<std::streamsize>(n * 4));
    const std::string command = "/usr/bin/python3 -c \"import numpy as np, sys; np.fromfile(sys.argv[1], np.float32).astype(np.float16).tofile(sys.argv[2])\" " +
                                in.string() + " " + out.string();
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::vector<std::uint16_t> bits(n);
    std::ifstream(out, std::ios::binary).read(reinterpret_cast<char*>(bits.data()), static_cast<std::streamsize>(n * 2));
    return bits;
}

TEST(GpuChain, StagedKernelsMappedTinyFileAndABatchedConversion) {
    fixtures::TempDir home;
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("KEEL_LOCK_FILE", (home / "keel.lock").c_str(), 1);
    ::setenv("KEEL_GPU_VALIDATION", "1", 1);
    base::ScopedSwitches switches(base::readSwitches(std::getenv));
    keel_test::ScopedVariantRow row{KEEL_VARIANT_FLASH, keel_test::dsv4Row(fixtures::keelTinyDsv4Geometry())};
    fixtures::writeKeelDsv4(home / "dsv4.gguf", fixtures::keelTinyDsv4Geometry(), KeelData::seeded, true);

    ASSERT_TRUE(keel_stage_kernel_sources());
    const std::filesystem::path folder = home.path() / ".vantor/keel-metal" / keel_kernel_staging_digest();
    EXPECT_EQ(std::getenv("KEEL_METAL_CPY_SOURCE"), (folder / "cpy.metal").string());
    keel_gpu_set_required_kernels_for_testing({keel_gpu_plain_kernel("kernel_cpy_f32_f16"), keel_gpu_plain_kernel("kernel_cpy_contig_f32_f16_4")});

    const std::string path = (home / "dsv4.gguf").string();
    keel_engine_options o{};
    o.model_path = path.c_str();
    o.backend = KEEL_BACKEND_METAL;
    o.n_threads = 2;
    keel_engine* engine = nullptr;
    const std::string err = keel_test::stderrOf([&] { ASSERT_EQ(keel_engine_open(&engine, &o), 0); });
    ASSERT_NE(engine, nullptr) << err;
    EXPECT_NE(err.find("keel: Metal mapped mmaped model as 1 overlapping shared buffers\n"), std::string::npos) << err;
    EXPECT_TRUE(std::filesystem::exists(folder / "spirv"));

    // The largest F32 tensor of the file, converted on the GPU from its model view.
    const keel_model& model = engine->model;
    const keel_tensor* chosen = nullptr;
    for (std::uint64_t i = 0; i < model.n_tensors; ++i) {
        const keel_tensor& t = model.tensors[i];
        if (t.type == KEEL_TYPE_F32 && (chosen == nullptr || t.n_elements > chosen->n_elements)) chosen = &t;
    }
    ASSERT_NE(chosen, nullptr);
    std::uint64_t inner = 0;
    auto view = keel_gpu_wrap_model_range(model.base, model.size, chosen->offset, chosen->n_bytes, &inner);
    ASSERT_NE(view, nullptr);
    keel_gpu_tensor dst = keel_gpu_tensor_alloc(2 * chosen->n_elements);
    ASSERT_TRUE(keel_gpu_begin_commands());
    int must_commit = 1;
    ASSERT_TRUE(keel_gpu_encode_cpy_f32_f16_1d(keel_gpu_command_buffer(&must_commit), view, inner, dst->buffer, dst->offset, chosen->n_elements));
    ASSERT_TRUE(keel_gpu_end_commands());
    std::vector<std::uint16_t> got(chosen->n_elements);
    ASSERT_TRUE(keel_gpu_tensor_read(dst, 0, got.data(), 2 * got.size()));
    EXPECT_EQ(got, numpy_f16(home.path(), reinterpret_cast<const float*>(model.base + chosen->offset), chosen->n_elements));
    keel_gpu_tensor_free(dst);
    view.reset();  // a buffer must not outlive the runtime's device
    keel_engine_close(engine);
    EXPECT_EQ(gpu::validation_error_count(), 0);
    ::unsetenv("KEEL_GPU_VALIDATION");
}

}  // namespace
