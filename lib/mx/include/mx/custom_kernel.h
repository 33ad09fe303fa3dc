#pragma once
// Custom kernels by name. Kernels that other code gives as GPU source text are
// C++ functions here, registered under the kernel's name. Creating a kernel
// whose name has no registered function fails, and the caller takes its
// fallback path.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "mx/array.h"
#include "mx/chunk_fn.h"

namespace mx {

using TemplateArg = std::variant<int, bool, Dtype>;

struct KernelConfig {
    std::vector<std::pair<Shape, Dtype>> outputs;
    int grid[3] = {1, 1, 1};
    int thread_group[3] = {1, 1, 1};
    std::vector<std::pair<std::string, TemplateArg>> template_args;
    std::optional<float> init_value;  // fill for outputs before the kernel runs
    bool verbose = false;

    void add_output_arg(Shape shape, Dtype dtype) { outputs.emplace_back(std::move(shape), dtype); }
    void set_grid(int x, int y, int z) { grid[0] = x, grid[1] = y, grid[2] = z; }
    void set_thread_group(int x, int y, int z) { thread_group[0] = x, thread_group[1] = y, thread_group[2] = z; }
    void add_template_arg(std::string name, TemplateArg value) { template_args.emplace_back(std::move(name), value); }
    // The named template argument (throws std::invalid_argument when absent).
    const TemplateArg& template_arg(const std::string& name) const;
};

// A registered kernel body. Inputs are evaluated (row-contiguous when the
// kernel asked for it); outputs are allocated with the configured shapes and
// dtypes (filled with init_value when set) and must be written in full.
using KernelFunction =
    std::function<void(const std::vector<array>& inputs, std::vector<array>& outputs, const KernelConfig& config)>;

// Kernels registered from the start:
//
// "gated_delta_step", "gated_delta_step_seq", "gated_delta_blocked_tb16",
// "gated_delta_blocked_tb32", "gated_delta_blocked_tb48": the gated delta
// recurrence over a state matrix S per value head (Dv rows × Dk columns),
// per step S ← g·S; δ ← (v − S·k)·β; S ← S + δ·kᵀ; y ← S·q, in float32 with
// each state row kept in registers across the steps of a call. Inputs q, k
// [B, T, Hk, Dk], v [B, T, Hv, Dv], g, beta [B, T, Hv], state_in [B, Hv, Dv,
// Dk] (each float32, bfloat16 or float16), T (an integer scalar) and, for
// "_seq", seq_stride = B·Hv·Dv·Dk (int64); value head h reads key head
// h / (Hv / Hk). Outputs y [B, T, Hv, Dv] of type OutT, for "_seq" the state
// after every step [T, B, Hv, Dv, Dk], and the final state [B, Hv, Dv, Dk],
// both of type StT; while recording, each step goes on from its state
// rounded to StT. Template arguments OutT and StT (float types, as the
// outputs are configured), Hk, Hv, Dk and Dv. They take Dk a multiple of 32
// and Hv a multiple of Hk; the blocked ones (tokens staged 16, 32 or 48 at a
// time for blocks of 32 rows) Dk 128 and Dv a multiple of 32. The blocked and
// per-step kernels give each step the same bits, so a call may be split
// between them.

// Registers (or replaces) the function for a kernel name.
void register_kernel(const std::string& name, KernelFunction fn);
bool has_kernel(const std::string& name);

// For kernel bodies: fn(begin, end) over disjoint chunks covering [0, n),
// each at least `grain` long (except the last), on the runtime's worker pool
// and the calling thread.
void parallel_for(std::int64_t n, std::int64_t grain, ChunkFn fn);

class CustomKernel {
public:
    // Error "KernelNotFound" when no function is registered under `name`.
    static base::Result<CustomKernel> create(std::string name, std::vector<std::string> input_names,
                                             std::vector<std::string> output_names, std::string source = {},
                                             std::string header = {}, bool ensure_row_contiguous = true,
                                             bool atomic_outputs = false);

    // Records the kernel as a node; returns one array per configured output.
    std::vector<array> apply(const std::vector<array>& inputs, const KernelConfig& config) const;

    const std::string& name() const { return name_; }
    const std::vector<std::string>& input_names() const { return input_names_; }
    const std::vector<std::string>& output_names() const { return output_names_; }

private:
    std::string name_;
    std::vector<std::string> input_names_;
    std::vector<std::string> output_names_;
    bool ensure_row_contiguous_ = true;
    KernelFunction fn_;
};

}  // namespace mx
