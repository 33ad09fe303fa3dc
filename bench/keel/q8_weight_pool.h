#pragma once
// Random Q8_0 blocks with one small finite scale in a 1 GiB pool, handed out
// as matrices at successive windows, so no pass of a bench finds its
// weights still cached.
#include <cstdint>
#include <cstring>
#include <vector>

#include "keel/keel_gguf.h"
#include "random_bytes.h"

namespace keel_bench {

class Q8WeightPool {
public:
    Q8WeightPool() : bytes_(std::size_t{1} << 30) {
        fillRandom(bytes_.data(), bytes_.size());
        for (std::size_t b = 0; b + 34 <= bytes_.size(); b += 34) {
            const std::uint16_t d = 0x2000;
            std::memcpy(bytes_.data() + b, &d, 2);
        }
        model_.fd = -1;
        model_.base = bytes_.data();
        model_.size = bytes_.size();
    }
    const keel_model* model() const { return &model_; }
    // A Q8_0 matrix of n_out rows of n_in values at the next window.
    keel_tensor next(std::uint64_t n_in, std::uint64_t n_out) {
        keel_tensor t{};
        t.type = KEEL_TYPE_Q8_0;
        t.n_dims = 2;
        t.dims[0] = n_in;
        t.dims[1] = n_out;
        const std::uint64_t size = n_in / 32 * 34 * n_out;
        if (offset_ + size > bytes_.size()) offset_ = 0;
        t.offset = offset_;
        offset_ = (offset_ + size + 33) / 34 * 34;
        return t;
    }

private:
    std::vector<std::uint8_t> bytes_;
    keel_model model_{};
    std::uint64_t offset_ = 0;
};

}  // namespace keel_bench
