/*
 * Shifts arrays by slicing and joining, swaps feed-forward name suffixes through a table, and
 * frees a smear plan's lists.
 */
#include "video/ltx_edges.h"

#include <array>
#include <utility>

#include "models/mlx_helpers.h"
#include "mx/ops.h"

namespace ltx_video {

base::Result<mx::array> shiftEdge(const mx::array& x, int axis, int direction) {
    return mlx_helpers::checked([&] {
        // Thrown inside checked, which the function uses to hand failures back as a Result.
        if (x.ndim() != 3 || axis < 0 || axis > 2) throw std::invalid_argument("shiftEdge takes a 3-D array and an axis 0-2");
        const int n = x.shape(axis);
        if (direction == 0 || n < 2) return mx::copy(x);
        auto along = [&](int start, int stop) {
            mx::Shape begin{0, 0, 0}, end = x.shape();
            begin[static_cast<std::size_t>(axis)] = start;
            end[static_cast<std::size_t>(axis)] = stop;
            return mx::slice(x, begin, end, {1, 1, 1});
        };
        // Along the axis, [a, b, c] becomes [b, c, c] here and [a, a, b] in the branch below; the
        // length is unchanged.
        if (direction > 0) return mx::concatenate({along(1, n), along(n - 1, n)}, axis);
        return mx::concatenate({along(0, 1), along(0, n - 1)}, axis);
    });
}

std::string ffAlias(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kSwaps{{
        {".proj_in", ".net.0.proj"},
        {".proj_out", ".net.2"},
        {".net.0.proj", ".proj_in"},
        {".net.2", ".proj_out"},
    }};
    for (const auto& [suffix, alias] : kSwaps) {
        if (!name.ends_with(suffix)) continue;
        // The stem is kept: "ff.proj_in" has stem "ff" and becomes "ff.net.0.proj".
        const std::size_t stem = name.size() - suffix.size();
        if (stem + alias.size() > kMaxAliasBytes) return {};
        std::string out(name.substr(0, stem));
        out.append(alias);
        return out;
    }
    return {};
}

void SmearPlan::deinit() {
    // Swapping with an empty temporary releases the storage, whereas clear() would keep the
    // capacity.
    std::vector<std::uint32_t>().swap(src_frames);
    std::vector<std::uint32_t>().swap(out_start);
    std::vector<std::uint8_t>().swap(latent_marks);
}

}  // namespace ltx_video
