#pragma once
// Walking the elements of strided arrays row by row: dimensions that are laid
// out back to back in every operand are merged first, so a contiguous operand
// becomes one long row.
#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "graph.h"
#include "thread_pool.h"

namespace mx::detail {

// Grain (in elements) below which elementwise work stays on one thread.
inline constexpr std::int64_t elementwise_grain = 1 << 13;

template <int N>
class Rows {
public:
    Rows(const Shape& shape, const std::array<const Strides*, N>& strides) {
        for (std::size_t d = 0; d < shape.size(); ++d) {
            if (shape[d] == 1) continue;
            bool merge = !shape_.empty();
            for (int k = 0; k < N && merge; ++k)
                merge = strides_[k].back() == (*strides[k])[d] * shape[d];
            if (merge) {
                shape_.back() *= shape[d];
                for (int k = 0; k < N; ++k) strides_[k].back() = (*strides[k])[d];
            } else {
                shape_.push_back(shape[d]);
                for (int k = 0; k < N; ++k) strides_[k].push_back((*strides[k])[d]);
            }
        }
        if (shape_.empty()) {
            shape_.push_back(1);
            for (int k = 0; k < N; ++k) strides_[k].push_back(0);
        }
        inner_ = shape_.back();
        for (int k = 0; k < N; ++k) inner_stride_[k] = strides_[k].back();
        rows_ = 1;
        for (std::size_t d = 0; d + 1 < shape_.size(); ++d) rows_ *= shape_[d];
    }

    std::int64_t rows() const { return rows_; }
    std::int64_t inner() const { return inner_; }
    std::int64_t inner_stride(int k) const { return inner_stride_[k]; }

    // fn(row offsets (elements, one per operand)) for rows [begin, end).
    template <class F>
    void for_rows(std::int64_t begin, std::int64_t end, F&& fn) const {
        int outer = static_cast<int>(shape_.size()) - 1;
        std::vector<std::int64_t> index(outer);
        std::array<std::int64_t, N> off{};
        std::int64_t r = begin;
        for (int d = outer - 1; d >= 0; --d) {
            index[d] = r % shape_[d];
            r /= shape_[d];
            for (int k = 0; k < N; ++k) off[k] += index[d] * strides_[k][d];
        }
        for (std::int64_t row = begin; row < end; ++row) {
            fn(off);
            for (int d = outer - 1; d >= 0; --d) {
                for (int k = 0; k < N; ++k) off[k] += strides_[k][d];
                if (++index[d] < shape_[d]) break;
                for (int k = 0; k < N; ++k) off[k] -= strides_[k][d] * shape_[d];
                index[d] = 0;
            }
        }
    }

    // for_rows over all rows, split across the pool. `element_cost`: the
    // work of one inner element in elementwise operations (more where each
    // element is a whole lane, as a sort along an axis is).
    template <class F>
    void parallel(F&& fn, std::int64_t element_cost = 1) const {
        const std::int64_t row_cost = std::max<std::int64_t>(inner_ * element_cost, 1);
        parallel_for(rows_, std::max<std::int64_t>(1, elementwise_grain / row_cost),
                     [&](std::int64_t b, std::int64_t e) { for_rows(b, e, fn); });
    }

    // fn(row offsets, from, to) over pieces [from, to) of the rows' inner
    // range, split across the pool: whole rows, or one long row (a vector
    // over a vocabulary, or every lane of a contiguous array) cut along its
    // length. `element_cost` as for parallel.
    template <class F>
    void parallel_pieces(F&& fn, std::int64_t element_cost = 1) const {
        if (rows_ == 1) {
            const std::array<std::int64_t, N> first{};
            const std::int64_t grain = std::max<std::int64_t>(1, elementwise_grain / std::max<std::int64_t>(element_cost, 1));
            parallel_for(inner_, grain, [&](std::int64_t b, std::int64_t e) { fn(first, b, e); });
            return;
        }
        parallel([&](const std::array<std::int64_t, N>& off) { fn(off, 0, inner_); }, element_cost);
    }

private:
    std::vector<std::int64_t> shape_;
    std::array<std::vector<std::int64_t>, N> strides_;
    std::int64_t inner_ = 1;
    std::array<std::int64_t, N> inner_stride_{};
    std::int64_t rows_ = 1;
};

}  // namespace mx::detail
