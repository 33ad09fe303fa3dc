/*
 * Holds the GPU copy from F32 to F16 to numpy's rounding, bit for bit except that one NaN may
 * stand for another. The inputs go through a file to a Python process and come back as reference
 * halves; the GPU then converts the same values with each of two kernels, alone and inside a
 * command batch. A second test records the dispatches to show which kernel the environment switch
 * selects. A change to the switch is followed by reread_switches before the next copy.
 */
#include <cmath>
#include <cstring>
#include <random>

#include "gpu/gpu_commands.h"
#include "gpu_test_support.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_tensor.h"

namespace conversion_test {

using keel_gpu_test::GpuTest;

// Leaves 3 values over after groups of four, so a four-wide kernel has a tail to convert as well.
constexpr std::size_t value_count = 1000003;

float from_bits(std::uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// Random bit patterns (every exponent, NaNs, infinities) after the cases
// rounding gets wrong: F16 subnormals and their halfway points, the largest
// F16 and the first value that rounds to infinity.
std::vector<float> inputs() {
    // Ties go to the even half: 2^-25 (2.9802322e-8) becomes 0 while the next float up becomes
    // 2^-24, and 1 + 3/2048 goes up to 1 + 2/1024. 65520 lies midway between 65504 and 65536 and
    // becomes infinity.
    std::vector<float> v = {65520.0f, -65520.0f, 65519.99f, 65504.0f, 0.0f, -0.0f, 5.9604645e-8f, 2.9802322e-8f, 2.9802326e-8f,
                            8.940697e-8f, 6.097555e-5f, 6.1035156e-5f, 1.0f + 1.0f / 2048, 1.0f + 3.0f / 2048, from_bits(0x7fc00001u),
                            from_bits(0xff800001u), INFINITY, -INFINITY, 1e-45f};
    std::mt19937 random(107);
    while (v.size() < value_count) v.push_back(from_bits(static_cast<std::uint32_t>(random())));
    return v;
}

// numpy's float16 conversion of the same values, as bits.
std::vector<std::uint16_t> numpy_f16(const std::filesystem::path& folder, const std::vector<float>& values) {
    const std::filesystem::path in = folder / "f32.bin";
    const std::filesystem::path out = folder / "f16.bin";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // Python opens the file.
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * 4));
    const std::string command = "/usr/bin/python3 -c \"import numpy as np, sys; np.fromfile(sys.argv[1], np.float32).astype(np.float16).tofile(sys.argv[2])\" " +
                                in.string() + " " + out.string() + " 2>/dev/null";
    // EXPECT rather than ASSERT, which needs a function returning void. After a failure the result
    // still has one half for each value, so the caller can index it.
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::vector<std::uint16_t> bits(values.size());
    std::ifstream(out, std::ios::binary).read(reinterpret_cast<char*>(bits.data()), static_cast<std::streamsize>(bits.size() * 2));
    return bits;
}

bool is_f16_nan(std::uint16_t h) { return (h & 0x7c00u) == 0x7c00u && (h & 0x03ffu) != 0; }

void expect_same(const std::vector<std::uint16_t>& got, const std::vector<std::uint16_t>& want, const char* what) {
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
        // A NaN matches any other NaN, whatever its sign or payload; the rest must match in bits,
        // which tells 0x8000 (negative zero) from 0x0000.
        const bool same = is_f16_nan(want[i]) ? is_f16_nan(got[i]) : got[i] == want[i];
        if (!same && wrong++ < 5) ADD_FAILURE() << what << " value " << i << ": got 0x" << std::hex << got[i] << " want 0x" << want[i];
    }
    EXPECT_EQ(wrong, 0u) << what;
}

TEST_F(GpuTest, ConversionMatchesNumpyBatchedAndAloneWithBothKernels) {
    start();
    const std::vector<float> values = inputs();
    const std::vector<std::uint16_t> want = numpy_f16(root_, values);
    // Offsets that are not multiples of the storage alignment.
    keel_gpu_tensor src = keel_gpu_tensor_alloc(4 * value_count + 12);
    keel_gpu_tensor dst = keel_gpu_tensor_alloc(2 * value_count + 6);
    ASSERT_TRUE(keel_gpu_tensor_write(src, 12, values.data(), 4 * value_count));
    for (const char* generic : {"0", "1"}) {
        ::setenv("KEEL_METAL_DISABLE_CONTIG_F32_F16_COPY", generic, 1);
        reread_switches();
        for (const bool batched : {false, true}) {
            const std::string what = std::string(generic[0] == '1' ? "generic" : "contiguous") + (batched ? " batched" : " alone");
            // Clears the whole tensor, 2000012 / 4 = 500003 floats, so a pass that writes nothing
            // cannot succeed on the halves left by the pass before.
            ASSERT_TRUE(keel_gpu_tensor_fill_f32(dst, (2 * value_count + 6) / 4, 0.0f));
            if (batched) {
                ASSERT_TRUE(keel_gpu_begin_commands());
            }
            ASSERT_TRUE(keel_gpu_tensor_copy_f32_to_f16(dst, 6, src, 12, value_count)) << what;
            // The batch has to end before the read below, which expects the converted values.
            if (batched) {
                ASSERT_TRUE(keel_gpu_end_commands());
            }
            std::vector<std::uint16_t> got(value_count);
            ASSERT_TRUE(keel_gpu_tensor_read(dst, 6, got.data(), 2 * value_count));
            expect_same(got, want, what.c_str());
        }
    }
    keel_gpu_tensor_free(src);
    keel_gpu_tensor_free(dst);
}

TEST_F(GpuTest, TheSwitchPicksTheKernelTheTraceRecords) {
    start();
    std::vector<gpu::TracedDispatch> trace;
    gpu::dispatch_trace = &trace;
    keel_gpu_tensor src = keel_gpu_tensor_alloc(4 * 300);
    keel_gpu_tensor dst = keel_gpu_tensor_alloc(2 * 300);
    ::unsetenv("KEEL_METAL_DISABLE_CONTIG_F32_F16_COPY");
    reread_switches();
    ASSERT_TRUE(keel_gpu_tensor_copy_f32_to_f16(dst, 0, src, 0, 300));
    ::setenv("KEEL_METAL_DISABLE_CONTIG_F32_F16_COPY", "on", 1);
    // The value "on" turns the contiguous kernel off just as "1" does in the test above.
    reread_switches();
    ASSERT_TRUE(keel_gpu_tensor_copy_f32_to_f16(dst, 0, src, 0, 300));
    gpu::dispatch_trace = nullptr;
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_EQ(trace[0].kernel, "kernel_cpy_contig_f32_f16_4");
    EXPECT_EQ(trace[0].grid, (std::array<std::uint32_t, 3>{1, 1, 1}));  // 75 threads of 4 values, 256 a group
    EXPECT_EQ(trace[1].kernel, "kernel_cpy_f32_f16");
    EXPECT_EQ(trace[1].grid, (std::array<std::uint32_t, 3>{5, 1, 1}));  // 300 threads, 64 a group
    for (const gpu::TracedDispatch& d : trace) {
        EXPECT_EQ(d.bindings, (std::vector<std::uint32_t>{0, 1, 2}));
        EXPECT_EQ(d.label, "cpy f32 to f16");
    }
    keel_gpu_tensor_free(src);
    keel_gpu_tensor_free(dst);
}

}  // namespace conversion_test
