// The products of one position with several linears in one pass: the bits of
// each product on its own, on every thread count, and each product on its
// own wherever one pass does not apply.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/tts_layers.h"
#include "audio/tts_products.h"
#include "mx/custom_kernel.h"
#include "mx/kernel_support.h"
#include "mx/ops.h"
#include "mx/random.h"

namespace tts_products_test {

std::vector<float> hostOf(const mx::array& a) {
    mx::array c = mx::contiguous(mx::astype(a, mx::float32));
    c.eval();
    return std::vector<float>(c.data<float>(), c.data<float>() + c.size());
}

mx::array uniform(const mx::Shape& shape, mx::Dtype type, std::uint64_t seed) {
    mx::array a = mx::astype(mx::random::uniform(mx::array(-1.0f), mx::array(1.0f), shape, mx::float32,
                                                 mx::random::key(seed)),
                             type);
    a.eval();
    return a;
}

// A dense linear kept as the evaluated transpose of its [out, in] rows, as the loader keeps it.
tts::TtsLinear linear(int in, int out, mx::Dtype type, std::uint64_t seed) {
    tts::TtsLinear l;
    l.weight = mx::transpose(uniform({out, in}, type, seed), {1, 0});
    l.weight.eval();
    return l;
}

void expectSeparateBits(const mx::array& x, const std::vector<const tts::TtsLinear*>& linears,
                        const std::string& what) {
    const std::vector<mx::array> together = tts::sharedInputProducts(x, linears);
    ASSERT_EQ(together.size(), linears.size()) << what;
    for (std::size_t i = 0; i < linears.size(); ++i) {
        const mx::array alone = tts::linearForward(*linears[i], x);
        EXPECT_EQ(together[i].shape(), alone.shape()) << what << ", product " << i;
        EXPECT_EQ(together[i].dtype(), alone.dtype()) << what << ", product " << i;
        EXPECT_EQ(hostOf(together[i]), hostOf(alone)) << what << ", product " << i;
    }
}

TEST(TtsProducts, OnePassGivesEachProductsBitsOnEveryThreadCount) {
    struct Case {
        int k;
        std::vector<int> outs;
    };
    // Widths with a partial last block of 16, products longer and shorter than a stretch.
    const Case cases[] = {{40, {8, 3}}, {300, {1000, 7, 130}}, {1024, {2048, 1024, 1024}}};
    for (mx::Dtype type : {mx::bfloat16, mx::float16})
        for (const Case& c : cases) {
            std::vector<tts::TtsLinear> store;
            for (std::size_t i = 0; i < c.outs.size(); ++i) store.push_back(linear(c.k, c.outs[i], type, 10 + i));
            std::vector<const tts::TtsLinear*> linears;
            for (const auto& l : store) linears.push_back(&l);
            const mx::array x = uniform({1, 1, c.k}, type, 3);
            for (int threads : {1, 3, 16}) {
                mx::cpu::set_thread_count(threads);
                expectSeparateBits(x, linears, std::string(mx::dtype_name(type)) + " k " + std::to_string(c.k) +
                                                   ", threads " + std::to_string(threads));
            }
        }
    mx::cpu::set_thread_count(0);
    // The one-pass kernel ran for two and three products.
    EXPECT_TRUE(mx::has_kernel("vantor_tts_shared_input_2"));
    EXPECT_TRUE(mx::has_kernel("vantor_tts_shared_input_3"));
}

TEST(TtsProducts, ProductsOnePassCannotTakeRunAlone) {
    const tts::TtsLinear a = linear(64, 32, mx::bfloat16, 1), b = linear(64, 16, mx::bfloat16, 2);
    tts::TtsLinear biased = b;
    biased.bias = uniform({16}, mx::bfloat16, 4);
    tts::TtsLinear pending = b;
    pending.weight = mx::transpose(uniform({16, 64}, mx::bfloat16, 5), {1, 0});  // not evaluated yet
    tts::TtsLinear plainRows = b;
    plainRows.weight = uniform({64, 16}, mx::bfloat16, 6);  // row-contiguous [in, out]
    const mx::array one = uniform({1, 1, 64}, mx::bfloat16, 7);
    struct Case {
        const char* what;
        mx::array x;
        const tts::TtsLinear* second;
    };
    const Case cases[] = {{"two positions", uniform({1, 2, 64}, mx::bfloat16, 8), &b},
                          {"float32 row", mx::astype(one, mx::float32), &b},
                          {"a bias", one, &biased},
                          {"an unevaluated weight", one, &pending},
                          {"a weight stored as [in, out]", one, &plainRows}};
    for (const Case& c : cases) {
        expectSeparateBits(c.x, {&a, c.second}, c.what);
    }
}

}  // namespace tts_products_test
