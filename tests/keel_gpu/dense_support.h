#pragma once
// Seeded dense weights of every GGUF type in a mapped file, and the
// references the dense products are held to: a float64 product of ggml's
// decoding of the weights, with a bound from the path's roundings.
#include <fcntl.h>
#include <ggml.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fixtures/gguf_writer.h"
#include "gpu/gpu_commands.h"
#include "gpu_test_support.h"
#include "keel/gpu/keel_gpu_model_views.h"
#include "keel/gpu/keel_gpu_tensor.h"

namespace keel_gpu_test {

struct DeviceTensor {
    keel_gpu_tensor t;
    explicit DeviceTensor(std::uint64_t bytes) : t(keel_gpu_tensor_alloc(bytes)) {}
    DeviceTensor(const DeviceTensor&) = delete;
    ~DeviceTensor() { keel_gpu_tensor_free(t); }
    void write(const std::vector<float>& v) { EXPECT_TRUE(keel_gpu_tensor_write(t, 0, v.data(), 4 * v.size())); }
    std::vector<float> read(std::size_t n) {
        std::vector<float> out(n);
        EXPECT_TRUE(keel_gpu_tensor_read(t, 0, out.data(), 4 * n));
        return out;
    }
    void poison() {
        std::vector<std::uint32_t> s(t->bytes / 4, 0x7fa5a5a5u);
        EXPECT_TRUE(keel_gpu_tensor_write(t, 0, s.data(), 4 * s.size()));
    }
};

// One weight of the written file.
struct Weight {
    fixtures::GgmlType type;
    std::uint64_t in;
    std::uint64_t out;
    std::uint64_t padded = 0;  // values a stored row holds when more than `in` (whole blocks)
    std::uint64_t offset = 0;
    std::uint64_t stored() const { return padded != 0 ? padded : in; }
    std::uint64_t row_bytes() const { return ggml_row_size(static_cast<ggml_type>(type), stored()); }
};

// The roundings a path adds on top of ggml's decoding: F32 sums only, or
// half-staged weights and activations too (the tiles).
enum class Rounding { f32_sums, half_staged };

class DenseFile : public GpuTest {
protected:
    // Writes `weights` (seeded by index) and maps the file.
    void map_weights(std::vector<Weight>& weights) {
        fixtures::GgufWriter writer;
        writer.set("general.alignment", fixtures::GgufValue::u32(64));
        for (std::size_t i = 0; i < weights.size(); ++i) {
            writer.addTensorSeeded("w" + std::to_string(i), {weights[i].stored(), weights[i].out}, weights[i].type, 101 + i, 1.0f);
        }
        std::uint64_t at = writer.header().size();
        for (std::size_t i = 0; i < weights.size(); ++i) {
            weights[i].offset = at;
            at += (writer.tensors()[i].byteSize() + 63) / 64 * 64;
        }
        const std::filesystem::path path = root_ / "dense.gguf";
        writer.write(path);
        file_ = writer.bytes();
        keel_gpu_test::mapModelFile(path, fd_, map_, size_);
    }
    void TearDown() override {
        keel_gpu_cleanup();
        if (map_ != nullptr) ::munmap(map_, size_);
        if (fd_ >= 0) ::close(fd_);
        GpuTest::TearDown();
    }
    // ggml's decoding of row `row`.
    std::vector<float> row_values(const Weight& w, std::uint64_t row) const {
        std::vector<float> v(w.stored());
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(file_.data()) + w.offset + row * w.row_bytes();
        if (w.type == fixtures::GgmlType::F32) {
            std::memcpy(v.data(), bytes, 4 * v.size());
        } else if (w.type == fixtures::GgmlType::Q8_K) {  // ggml gives no decoding: d (F32), then 256 int8 values
            for (std::uint64_t b = 0; b < v.size() / 256; ++b) {
                float d;
                std::memcpy(&d, bytes + 292 * b, 4);
                for (int i = 0; i < 256; ++i) v[256 * b + i] = d * static_cast<float>(static_cast<std::int8_t>(bytes[292 * b + 4 + i]));
            }
        } else {
            ggml_get_type_traits(static_cast<ggml_type>(w.type))->to_float(bytes, v.data(), static_cast<std::int64_t>(w.stored()));
        }
        return v;
    }
    // Seeded activations in [-1, 1).
    static std::vector<float> activations(std::uint64_t count, unsigned seed) {
        std::mt19937 gen(seed);
        std::uniform_real_distribution<float> d(-1.0f, 1.0f);
        std::vector<float> v(count);
        for (float& f : v) f = d(gen);
        return v;
    }
    // Checks `got` (n_tok rows of w.out) against the float64 product of
    // columns [k_start, k_start + k_len) with activation rows of `x_stride`.
    void expect_product(const Weight& w, const std::vector<float>& x, std::uint64_t n_tok, const std::vector<float>& got, Rounding rounding,
                        const std::string& what, std::uint64_t k_start = 0, std::uint64_t k_len = 0, std::uint64_t x_stride = 0) {
        if (k_len == 0) k_len = w.in;
        if (x_stride == 0) x_stride = k_len;
        int failures = 0;
        for (std::uint64_t o = 0; o < w.out; ++o) {
            const std::vector<float> row = row_values(w, o);
            for (std::uint64_t t = 0; t < n_tok; ++t) {
                double truth = 0, magnitude = 0;
                for (std::uint64_t k = 0; k < k_len; ++k) {
                    const double p = static_cast<double>(row[k_start + k]) * x[t * x_stride + k];
                    truth += p;
                    magnitude += std::fabs(p);
                }
                // Each staged product carries two half roundings; every sum one F32 rounding a term.
                const double staged = rounding == Rounding::half_staged ? std::ldexp(1.0, -10) : 0.0;
                const double bound = (staged + static_cast<double>(k_len) * std::ldexp(1.0, -23)) * magnitude + 1e-30;
                const double value = got[t * w.out + o];
                if (!(std::fabs(value - truth) <= bound) && ++failures <= 3) {
                    ADD_FAILURE() << what << ": row " << o << " token " << t << " got " << value << " want " << truth << " bound " << bound;
                }
            }
        }
        EXPECT_EQ(failures, 0) << what;
    }
    std::string file_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    void* map_ = nullptr;
};

// Traces the dispatches of one call.
struct Trace {
    std::vector<gpu::TracedDispatch> dispatches;
    Trace() { gpu::dispatch_trace = &dispatches; }
    ~Trace() { gpu::dispatch_trace = nullptr; }
    // The value of specialisation constant `id` of dispatch `i` (-1 unset).
    int constant(std::size_t i, std::uint32_t id) const {
        for (const gpu::Constant& c : dispatches.at(i).constants) {
            if (c.id == id) return c.value;
        }
        return -1;
    }
};

}  // namespace keel_gpu_test
