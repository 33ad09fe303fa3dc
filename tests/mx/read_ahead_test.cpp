// Which product's weights the pool reads ahead before each node of an
// evaluation: the first few-row product of weights at hand after the node,
// the node itself never.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "read_ahead.h"

namespace read_ahead_test {

TEST(MxReadAhead, OnlyFewRowProductsOfWeightsAtHandAreReadAhead) {
    struct Case {
        std::string name;
        mx::Shape shape;
        bool at_hand, reads;
    };
    const std::vector<Case> cases = {
        {"quantized_matmul", {1, 1, 2048}, true, true},   // one decode row
        {"quantized_matmul", {16, 1, 2048}, true, true},  // sixteen sequences, a row each
        {"quantized_matmul", {1, 32, 5632}, true, true},
        {"quantized_matmul", {1, 33, 5632}, true, false},  // the many-row product cuts its work otherwise
        {"quantized_matmul", {1, 512, 2048}, true, false},
        {"quantized_matmul", {1, 0}, true, false},
        {"quantized_matmul", {1, 2048}, false, false},  // a weight the evaluation computes
        {"matmul", {1, 2048}, true, true},               // a float weight
        {"matmul", {4, 1, 256}, true, true},             // a batch of them, a row each
        {"matmul", {1, 512, 2048}, true, false},
        {"matmul", {1, 8, 64}, false, false},  // scores of the step's own queries and keys
        {"gather_qmm", {6, 1, 256}, true, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mx::detail::reads_ahead(c.name, c.shape, c.at_hand), c.reads) << c.name << " " << c.shape.size();
}

TEST(MxReadAhead, EachNodeLooksToTheFirstProductAfterIt) {
    struct Case {
        std::string products;  // 'p' a product, '.' another node
        std::vector<std::size_t> next;  // the node count where none follows
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"p", {1}},
        {"...", {3, 3, 3}},
        {".p.", {1, 3, 3}},
        {"ppp", {1, 2, 3}},
        {".p..p.", {1, 4, 4, 4, 6, 6}},
    };
    for (const Case& c : cases) {
        const std::vector<std::size_t> next =
            mx::detail::next_products(c.products.size(), [&](std::size_t i) { return c.products[i] == 'p'; });
        EXPECT_EQ(next, c.next) << c.products;
    }
}

}  // namespace read_ahead_test
