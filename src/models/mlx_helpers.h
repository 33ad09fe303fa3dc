#pragma once
// Small helpers between the model code and the array runtime: the
// wired-memory policy, the stream choice, array shapes, the call counter with
// its status check, and the residual dtype tracer of the forward passes.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "mx/array.h"
#include "mx/device.h"

namespace mlx_helpers {

// ---- wired-memory policy ----

enum class WiredMode : std::uint8_t { off = 0, max = 1, fit = 2 };
// "off", "max", "fit".
std::string_view wiredModeName(WiredMode mode);

struct WiredPolicy {
    std::uint64_t limit = 0;  // bytes
    bool applied = false;
    WiredMode mode = WiredMode::max;
};

// What the policy reads from and sets on the runtime.
struct WiredPlatform {
    bool metal_available = false;
    std::function<std::uint64_t()> recommended_working_set;  // 0 when unknown
    std::function<std::uint64_t()> active_memory;
    std::function<void()> clear_cache;
    std::function<void(std::uint64_t)> set_wired_limit;
};

// The policy for the given VANTOR_WIRED and VANTOR_WIRED_SLACK_MB values
// (none: unset). Unset, empty, "max" or an unknown word: max; "off" or "0":
// off; "fit": active memory + slack (64 MiB when unset or not a number),
// capped at the recommended working set less 256 MiB.
WiredPolicy applyWiredPolicyWith(std::optional<std::string_view> wired, std::optional<std::string_view> slack_mb,
                                 const WiredPlatform& platform);
// The policy from the environment on the runtime. Without Metal nothing is set.
WiredPolicy applyWiredPolicy();

// ---- streams and shapes ----

// A GPU stream when Metal is available, else the default CPU stream.
mx::Stream gpuStream();
// The array's dimensions (empty for a scalar), valid while the array lives.
const mx::Shape& getShape(const mx::array& a);

// ---- call counter and status check ----

// Runtime calls the server's own code has made: every operation the array
// runtime records, plus the calls counted by checked() and countCall().
std::uint64_t callCount();
void countCall();

// Runs one runtime call, counts it (whatever its outcome) and turns a failure
// into MlxError.
template <class F>
auto checked(F&& fn) -> base::Result<std::invoke_result_t<F>> {
    auto result = mx::capture(std::forward<F>(fn));
    countCall();
    return result;
}

// ---- dtype tracer ----

// Reports, once per forward-pass family (label), where the residual stream
// changes element type. At most 12 labels are traced per process.
struct DtypeTrace {
    std::string label;
    mx::Dtype dtype = mx::float32;
    bool active = false;

    // first_weight: none (not given, "n/a"), a null pointer ("null"), or the weight.
    static DtypeTrace begin(std::string_view label, const mx::array& residual,
                            std::optional<const mx::array*> first_weight = std::nullopt);
    void layer(const mx::array& residual, std::size_t index);
    void end(const mx::array& output) const;
};

inline constexpr std::size_t kMaxTracedLabels = 12;

}  // namespace mlx_helpers
