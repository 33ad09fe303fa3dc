// Which product's weights the pool reads ahead before each node of an
// evaluation: the first product after the node, the node itself never.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "read_ahead.h"

namespace {

TEST(MxReadAhead, EachNodeLooksToTheFirstProductAfterIt) {
    struct Case {
        std::vector<std::string> names;
        std::vector<std::size_t> next;  // the node count where none follows
    };
    const std::string q = "quantized_matmul";
    const std::vector<Case> cases = {
        {{}, {}},
        {{q}, {1}},
        {{"add", "rms_norm", "matmul"}, {3, 3, 3}},
        {{"add", q, "add"}, {1, 3, 3}},
        {{q, q, q}, {1, 2, 3}},
        {{"rms_norm", q, "rope", "scaled_dot_product_attention", q, "add"}, {1, 4, 4, 4, 6, 6}},
        {{"gather_qmm", "dequantize", q}, {2, 2, 3}},
    };
    for (const Case& c : cases) {
        const std::vector<std::size_t> next =
            mx::detail::next_products(c.names.size(), [&](std::size_t i) -> std::string_view { return c.names[i]; });
        std::string seq;
        for (const std::string& n : c.names) seq += n + " ";
        EXPECT_EQ(next, c.next) << seq;
    }
}

}  // namespace
