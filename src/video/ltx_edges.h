#pragma once
// Small services of the LTX pipeline: the edge-repeating shift of a 3-D
// array, the two names LTX checkpoints give a feed-forward layer, and the
// smear plan's release.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mx/array.h"

namespace ltx_video {

// x (3-D) moved one place along `axis` (0 to 2), the edge element repeated:
// direction > 0 gives y[i] = x[min(i + 1, n − 1)], direction < 0 gives
// y[i] = x[max(i − 1, 0)]; direction 0 or n < 2 gives x's values. Errors:
// MlxError.
base::Result<mx::array> shiftEdge(const mx::array& x, int axis, int direction);

// The longest name an alias may have.
inline constexpr std::size_t kMaxAliasBytes = 512;

// The name with its feed-forward suffix swapped: ".proj_in" ↔ ".net.0.proj",
// ".proj_out" ↔ ".net.2". Empty when it ends in none of them or the alias
// would be longer than kMaxAliasBytes.
std::string ffAlias(std::string_view name);

// The frame-repetition plan of the smear repair; its three lists are all it owns.
struct SmearPlan {
    std::vector<std::uint32_t> src_frames;   // per output pixel frame: the source frame shown
    std::vector<std::uint32_t> out_start;    // per source pixel frame: its first output frame
    std::vector<std::uint8_t> latent_marks;  // per output latent frame: 1 when it holds a repeated frame
    std::uint32_t latent_frames = 0, pixel_frames = 0, out_frames = 0;
    bool active = false;

    // Frees the three lists; the counts and the flag stay as they are.
    void deinit();
};

}  // namespace ltx_video
