#pragma once
// The evaluators' side of the pool's read-ahead (thread_pool.h): while the
// nodes before a few-row product run, the idle workers fetch its weights,
// each worker the rows it will take. A decode step's products read their
// weights at the bandwidth; the small nodes between them leave memory idle.
#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

#include "graph.h"
#include "thread_pool.h"

namespace mx::detail {

// Whether plans post anything (mx::cpu::set_read_ahead).
bool read_ahead_enabled();
void set_read_ahead_enabled(bool on);

// Whether a node of this name and result shape is a few-row product
// (quantized, or of float weights), whose weights are read ahead (a product
// of more rows cuts its work otherwise: the workers would fetch rows they do
// not take); `weights_at_hand`: its inputs after the first exist before the
// evaluation starts (a product of two values the evaluation computes, as
// attention's scores are, has nothing to fetch before it runs).
bool reads_ahead(std::string_view name, const Shape& shape, bool weights_at_hand);

// For each of `count` nodes in evaluation order, the index of the first
// product after it, or `count` when none follows; is_product(i) tells
// whether node i is one (reads_ahead, its weights at hand).
template <class IsProduct>
std::vector<std::size_t> next_products(std::size_t count, IsProduct&& is_product) {
    std::vector<std::size_t> next(count, count);
    for (std::size_t i = count; i-- > 1;) next[i - 1] = is_product(i) ? i : next[i];
    return next;
}

// One evaluation's read-ahead: before each node, the pool is given the
// weights of the product after it. The list is cleared when the evaluation
// ends, so no worker keeps fetching memory nothing will read.
class ReadAheadPlan {
public:
    explicit ReadAheadPlan(const std::vector<std::size_t>& next) : next_(next), posted_(next.size()) {}
    ReadAheadPlan(const ReadAheadPlan&) = delete;
    ReadAheadPlan& operator=(const ReadAheadPlan&) = delete;
    ~ReadAheadPlan();

    // Before node i: input_of(p, j) is input j of node p, or nullptr when
    // it has no input j. A product's inputs after the first are its
    // weights; one whose weights are not all computed yet is not read ahead.
    template <class InputOf>
    void before(std::size_t i, InputOf&& input_of) {
        const std::size_t p = read_ahead_enabled() ? next_[i] : next_.size();
        if (p == posted_) return;
        posted_ = p;
        std::array<ReadAhead, max_read_ahead_spans> spans;
        std::size_t count = 0;
        for (std::size_t j = 1; p < next_.size() && count < spans.size(); ++j) {
            const array* a = input_of(p, j);
            if (a == nullptr) break;
            if (!a->valid() || !a->is_available()) {
                count = 0;
                break;
            }
            spans[count++] = {base(*a), a->nbytes()};
        }
        read_ahead({spans.data(), count});
    }

private:
    const std::vector<std::size_t>& next_;
    std::size_t posted_;  // the product posted, next_.size() for none
};

}  // namespace mx::detail
