#pragma once
// The evaluators' side of the pool's read-ahead (thread_pool.h): while the
// nodes before a quantized product run, the idle workers fetch its weights,
// each worker the rows it will take. A decode step's products read their
// weights at the bandwidth; the small nodes between them leave memory idle.
#include <cstddef>
#include <string_view>
#include <vector>

#include "mx/array.h"

namespace mx::detail {

// Whether plans post anything (mx::cpu::set_read_ahead).
bool read_ahead_enabled();
void set_read_ahead_enabled(bool on);

// Whether a node of this name is a product whose weights are read ahead.
bool reads_ahead(std::string_view name);

// For each of `count` nodes in evaluation order, the index of the first
// product after it, or `count` when none follows; name_of(i) names node i.
template <class NameOf>
std::vector<std::size_t> next_products(std::size_t count, NameOf&& name_of) {
    std::vector<std::size_t> next(count, count);
    for (std::size_t i = count; i-- > 1;) next[i - 1] = reads_ahead(name_of(i)) ? i : next[i];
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
        std::vector<const array*> weights;
        for (std::size_t j = 1; p < next_.size(); ++j) {
            const array* a = input_of(p, j);
            if (a == nullptr) break;
            if (!a->valid() || !a->is_available()) {
                weights.clear();
                break;
            }
            weights.push_back(a);
        }
        post(weights);
    }

private:
    void post(const std::vector<const array*>& weights);

    const std::vector<std::size_t>& next_;
    std::size_t posted_;  // the product posted, next_.size() for none
};

}  // namespace mx::detail
