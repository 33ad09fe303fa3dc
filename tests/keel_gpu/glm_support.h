#pragma once
// The GLM kernels' weight blobs mapped as the model, ggml's decoding of them,
// device caches seeded from the fixture, and the float64 torch reference
// (tests/keel/glm_reference.py) run on safetensors of what the kernels read.
#include <ggml.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "dense_support.h"
#include "fixtures/keel_glm_gpu.h"
#include "fixtures/safetensors_writer.h"

namespace keel_gpu_test {

// Rotary parameters with YaRN on, so the ramp and the magnitude factor are
// both in play; params() is the reference's rotary eight.
struct GlmRope {
    std::uint32_t n_ctx_orig = 4096;
    float freq_base = 10000.0f, freq_scale = 0.25f, ext_factor = 1.0f, attn_factor = 1.0f, beta_fast = 32.0f, beta_slow = 1.0f;
    std::vector<float> params(std::uint32_t pos0) const {
        return {static_cast<float>(pos0), static_cast<float>(n_ctx_orig), freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow};
    }
};

class GlmBlobs : public GpuTest {
protected:
    // Writes the blobs of the GPU GLM geometry with `experts` experts and maps them.
    void map_blobs(std::uint32_t experts = 16) {
        geometry_.experts = experts;
        writer_.set("general.architecture", fixtures::GgufValue::str("glm-dsa"));
        writer_.set("general.alignment", fixtures::GgufValue::u32(64));
        fixtures::addKeelGlmGpuBlobs(writer_, geometry_);
        offsets_ = fixtures::ggufDataOffsets(writer_);
        const std::filesystem::path path = root_ / "glm_blobs.gguf";
        writer_.write(path);
        mapModelFile(path, fd_, map_, size_);
    }
    void TearDown() override {
        keel_gpu_cleanup();
        if (map_ != nullptr) ::munmap(map_, size_);
        if (fd_ >= 0) ::close(fd_);
        GpuTest::TearDown();
    }
    std::uint64_t offset(const std::string& name) const { return offsets_.at(name); }
    const fixtures::GgufTensor& tensor(const std::string& name) { return *writer_.findTensor(name); }
    // ggml's decoding of the whole tensor.
    std::vector<float> values(const std::string& name) {
        const fixtures::GgufTensor& t = tensor(name);
        std::vector<float> v(t.elements());
        const auto* bytes = static_cast<const std::uint8_t*>(map_) + offset(name);
        if (t.type == fixtures::GgmlType::F32) {
            std::memcpy(v.data(), bytes, 4 * v.size());
        } else {
            ggml_get_type_traits(static_cast<ggml_type>(t.type))->to_float(bytes, v.data(), static_cast<std::int64_t>(v.size()));
        }
        return v;
    }
    // A device cache holding `values` (F16 or F32).
    static void fill_cache(DeviceTensor& cache, const std::vector<float>& values, bool f16) {
        const std::string bytes = fixtures::keelGlmGpuCacheBytes(values, f16);
        EXPECT_TRUE(keel_gpu_tensor_write(cache.t, 0, bytes.data(), bytes.size()));
    }
    // Runs `operation` of the reference on `in` and returns its `n` results.
    std::vector<double> reference(const std::string& operation, const fixtures::SafetensorsWriter& in, std::size_t n) {
        const std::filesystem::path input = root_ / "glm_in.safetensors", output = root_ / "glm_out.f64";
        in.write(input);
        std::filesystem::remove(output);
        const std::string command = std::string("/usr/bin/python3 ") + VANTOR_SOURCE_DIR + "/tests/keel/glm_reference.py " + operation +
                                    " " + input.string() + " " + output.string();
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        std::vector<double> out(n);
        std::ifstream file(output, std::ios::binary);
        file.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(8 * n));
        EXPECT_TRUE(file.good()) << operation << ": the reference wrote too little";
        EXPECT_EQ(file.peek(), std::char_traits<char>::eof()) << operation << ": the reference wrote too much";
        return out;
    }
    // Checks got[i] against want[i] within rel * scale + abs, where scale is
    // the largest |want| (the results are sums of many mixed-sign terms).
    static void expect_near(const std::vector<float>& got, const std::vector<double>& want, double rel, double abs, const std::string& what) {
        ASSERT_EQ(got.size(), want.size()) << what;
        double scale = 0;
        for (double w : want) scale = std::max(scale, std::fabs(w));
        int failures = 0;
        for (std::size_t i = 0; i < got.size(); ++i) {
            if (!(std::fabs(got[i] - want[i]) <= rel * scale + abs) && ++failures <= 3)
                ADD_FAILURE() << what << ": value " << i << " got " << got[i] << " want " << want[i] << " (scale " << scale << ")";
        }
        EXPECT_EQ(failures, 0) << what;
    }

    fixtures::KeelGlmGeometry geometry_ = fixtures::keelGpuGlmGeometry();
    fixtures::GgufWriter writer_;
    std::map<std::string, std::uint64_t> offsets_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    void* map_ = nullptr;
};

}  // namespace keel_gpu_test
