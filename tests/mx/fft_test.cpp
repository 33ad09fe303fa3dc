// The real transforms against numpy.fft (tests/mx/fft_reference.py): every
// length from 1 to 1024, inputs cut and padded to the transform's length, and
// transforms along the inner and the outer axis of batched arrays with rows
// enough to split over threads, at 1, 3, 7 and 16 threads, which must also
// agree bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fixtures/temp_dir.h"
#include "mx/fft.h"
#include "mx/io.h"
#include "mx/kernel_support.h"
#include "mx/ops.h"
#include "mx/random.h"
#include "test_util.h"

namespace fft_test {

using mx_test::values;

// The key finds the expected result in the reference's output, so it must be unique; the "i"
// prefix keeps the inverse cases apart from the forward ones.
struct Case {
    std::string key;
    int n = 0, axis = 0;
    bool inverse = false;
    bool threaded = false;  // run at every thread count
    mx::array re, im;  // the input: real for rfft, re + i im for irfft

    // Puts direction, length and axis in front of the key, as in rfft/7/-1/len7, so the parameters
    // travel with the arrays in the saved file.
    std::string inputName() const {
        return std::string(inverse ? "irfft/" : "rfft/") + std::to_string(n) + "/" + std::to_string(axis) + "/" + key;
    }
    // The inverse takes a complex input, put together here from the two float arrays that are also
    // what gets saved.
    mx::array run() const {
        if (!inverse) return mx::fft::rfft(re, n, axis);
        const mx::complex64_t i(0.0f, 1.0f);
        return mx::fft::irfft(mx::add(re, mx::multiply(im, mx::array(&i, {}))), n, axis);
    }
};

mx::array normal(const mx::Shape& shape, std::uint64_t seed) {
    return mx::random::normal(shape, mx::float32, 0.0f, 1.0f, mx::random::key(seed));
}

std::vector<Case> cases() {
    std::vector<Case> all;
    std::uint64_t seed = 1;
    bool threaded = false;
    // Both lambdas capture seed and threaded by reference: each array gets a seed of its own, and
    // setting threaded later marks just the cases added after it.
    auto forward = [&](std::string key, int n, int axis, const mx::Shape& shape) {
        all.push_back({std::move(key), n, axis, false, threaded, normal(shape, seed++), {}});
    };
    auto inverse = [&](std::string key, int n, int axis, const mx::Shape& shape) {
        all.push_back({std::move(key), n, axis, true, threaded, normal(shape, seed), normal(shape, seed + 1)});
        seed += 2;
    };
    for (int n = 1; n <= 1024; ++n) {
        forward("len" + std::to_string(n), n, -1, {2, n});
        // A real signal of length n has n / 2 + 1 independent bins: 5 for n = 8 and also for n =
        // 9, which is why n is always passed along.
        inverse("ilen" + std::to_string(n), n, -1, {2, n / 2 + 1});
    }
    // Inputs longer and shorter than the transform.
    forward("cut", 4, 1, {3, 7});
    forward("padded", 10, 1, {3, 7});
    // Length 4 reads 3 of the 5 bins, while lengths 12 and 13 below both want 7 and get 2 bins of
    // zeros.
    inverse("icut", 4, 1, {3, 5});
    inverse("ipadded", 12, 1, {3, 5});
    inverse("ipadded_odd", 13, 1, {3, 5});
    // Batched arrays along an inner and the outer axis, with a few thousand
    // rows of short transforms and dozens of long ones.
    threaded = true;
    for (int n : {1, 2, 7, 16, 97, 1000}) {
        const std::string tag = std::to_string(n);
        // The inner cases split the rows over two other axes: 3 x 500 transforms when short, 3 x
        // 13 when long.
        const int rows = n < 100 ? 1500 : 40;
        forward("inner" + tag, n, 1, {3, n, rows / 3});
        forward("outer" + tag, n, 0, {n, rows});
        inverse("iinner" + tag, n, 1, {3, n / 2 + 1, rows / 3});
        inverse("iouter" + tag, n, 0, {n / 2 + 1, rows});
    }
    return all;
}

// ‖ours − reference‖ / ‖reference‖ over real and imaginary parts together.
double relativeError(const std::vector<mx::array>& ours, const std::vector<const mx::array*>& reference) {
    // Pooling the parts matters where one of them vanishes: at n = 1 the imaginary part is all
    // zero and has no scale of its own.
    double diff = 0, norm = 0;
    for (std::size_t p = 0; p < ours.size(); ++p) {
        const std::vector<double> a = values(ours[p]), b = values(*reference[p]);
        EXPECT_EQ(a.size(), b.size());
        // The size check above does not stop the function, so the loop stays within both vectors.
        for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
            diff += (a[i] - b[i]) * (a[i] - b[i]);
            norm += b[i] * b[i];
        }
    }
    // The floor keeps an all-zero reference from dividing by zero: equal zeros give 0, while a
    // real difference still gives a huge error.
    return std::sqrt(diff) / std::max(std::sqrt(norm), 1e-30);
}

TEST(Fft, RealTransformsAgreeWithNumpyAtEveryLengthAxisAndThreadCount) {
    const std::vector<Case> all = cases();
    fixtures::TempDir dir;
    const std::string in = (dir.path() / "in.safetensors").string(), out = (dir.path() / "out.safetensors").string();
    std::vector<std::pair<std::string, mx::array>> inputs;
    // All inputs go into one file, so the Python process starts once rather than once per case.
    for (const Case& c : all) {
        if (!c.inverse) {
            inputs.emplace_back(c.inputName(), c.re);
        } else {
            inputs.emplace_back(c.inputName() + ".re", c.re);
            inputs.emplace_back(c.inputName() + ".im", c.im);
        }
    }
    ASSERT_TRUE(mx::save_safetensors(in, inputs));
    const std::string command =
        std::string("/usr/bin/python3 ") + VANTOR_SOURCE_DIR + "/tests/mx/fft_reference.py " + in + " " + out;
    // Fatal, because without the reference's output nothing below can be compared.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    auto reference = mx::load_safetensors(out);
    ASSERT_TRUE(reference) << "the reference wrote nothing (python3-numpy installed?)";

    std::vector<std::vector<double>> firstRun(all.size());
    // 16 has to come first: it runs every case and fills firstRun, which the other counts are
    // compared with.
    for (int threads : {16, 1, 3, 7}) {
        mx::cpu::set_thread_count(threads);
        // Cases skipped at this thread count keep a default array, which valid() reports as false
        // in the loop below.
        std::vector<mx::array> results(all.size());
        for (std::size_t k = 0; k < all.size(); ++k)
            if (threads == 16 || all[k].threaded) results[k] = all[k].run();
        for (std::size_t k = 0; k < all.size(); ++k) {
            const Case& c = all[k];
            if (!results[k].valid()) continue;
            std::vector<mx::array> parts;
            std::vector<const mx::array*> expected;
            if (c.inverse) {
                EXPECT_EQ(results[k].dtype(), mx::float32);
                parts = {results[k]};
                expected = {reference->find(c.key)};
            } else {
                EXPECT_EQ(results[k].dtype(), mx::complex64);
                parts = {mx::real(results[k]), mx::imag(results[k])};
                expected = {reference->find(c.key + ".re"), reference->find(c.key + ".im")};
            }
            // A key absent from the reference gives a null pointer, so this check must precede the
            // dereferences that follow.
            for (const mx::array* e : expected) ASSERT_NE(e, nullptr) << c.key;
            // Comparing the first part's shape is enough here; relativeError checks the sizes of
            // both parts.
            ASSERT_EQ(parts[0].shape(), expected[0]->shape()) << c.key;
            EXPECT_LT(relativeError(parts, expected), 1e-5) << c.key << " at " << threads << " threads";
            std::vector<double> flat;
            // Flattened so that real and imaginary parts are compared in one step, with no
            // tolerance, against the run at 16 threads.
            for (const mx::array& p : parts)
                for (double v : values(p)) flat.push_back(v);
            if (threads == 16)
                firstRun[k] = std::move(flat);
            else
                EXPECT_EQ(flat, firstRun[k]) << c.key << " at " << threads << " threads";
        }
    }
    // Without this the loop's last count, 7, would stay in force for later tests in the process.
    mx::cpu::set_thread_count(0);
}

TEST(Fft, RefusesEmptyLengthsComplexInputAndScalars) {
    const mx::complex64_t one(1.0f, 0.0f);
    const mx::array complexInput = mx::multiply(mx::ones({4}), mx::array(&one, {}));
    // The lambdas delay each call until capture runs it, which turns the exception into an error
    // value whose name can be checked.
    for (auto make : std::vector<std::function<mx::array()>>{
             [] { return mx::fft::rfft(mx::ones({4}), 0, -1); },
             [&] { return mx::fft::rfft(complexInput); },
             [] { return mx::fft::rfft(mx::array(1.0f)); },
             [] { return mx::fft::irfft(mx::ones({1})); },  // n = 0
         }) {
        auto made = mx::capture(make);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().name, "MlxError");
    }
}

}  // namespace fft_test
