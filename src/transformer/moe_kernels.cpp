/*
 * Routes tokens to experts and multiplies activations by the selected experts' quantised rows,
 * through custom kernels whose bodies here run on a thread pool. A public launcher first checks
 * switches, types and shapes and returns an empty optional when the kernel does not apply, so that
 * the caller can take another path; an error means that a launch or its preparation failed. It
 * then fetches the kernel and a cached configuration from thread-local slots and launches. Bodies
 * read inputs by position and settings by template name, so the name lists, the launchers' input
 * vectors and the bodies' indices have to change together.
 */
#include "transformer/moe_kernels.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/logger.h"
#include "base/switches.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "transformer/feed_forward.h"
#include "transformer/kernel_support.h"
#include "transformer/quantized_products.h"

namespace transformer {
namespace {

using kernel_support::FloatView;
using kernel_support::kernelOnce;
using kernel_support::roundTo;

bool isFloat(mx::Dtype t) { return t == mx::float16 || t == mx::float32 || t == mx::bfloat16; }
bool isHalf(mx::Dtype t) { return t == mx::float16 || t == mx::bfloat16; }
// std::get throws when the stored type differs, so the configurations have to add these settings
// as int; flags are passed as 1 or 0, not as bool.
int intArg(const mx::KernelConfig& c, const char* name) { return std::get<int>(c.template_arg(name)); }
mx::Dtype dtypeArg(const mx::KernelConfig& c, const char* name) { return std::get<mx::Dtype>(c.template_arg(name)); }

void logOnce(std::atomic<bool>& done, const std::string& line) {
    // exchange returns the old value, so just one of several racing threads sees false and writes
    // the line.
    if (!done.exchange(true)) base::logging::info("{}", line);
}

// ---------------------------------------------------------------- expert rows

// An expert stack of a kernel's inputs (w_q, scales, then biases unless
// nvfp4) as the runtime's quantized row products read it.
mx::QuantizedRows expertRows(const std::vector<mx::array>& in, int at, const mx::KernelConfig& c) {
    // An nvfp4 stack has no biases and takes two inputs where an affine one takes three. That is
    // why the input positions in the bodies depend on NV.
    const bool nv = intArg(c, "NV") != 0;
    return mx::QuantizedRows(in[at], in[at + 1], nv ? std::nullopt : std::optional<mx::array>(in[at + 2]),
                             intArg(c, "GS"), intArg(c, "BITS"), nv ? "nvfp4" : "affine");
}

// `rows` rows of x in the order the row products of q read them.
mx::QuantizedRows::Prepared preparedRows(const mx::QuantizedRows& q, const mx::array& x, int rows) {
    // Reads rows * width values from the start of x whatever its rank; the launchers compare x's
    // total size with this beforehand.
    const std::int64_t n = rows * q.width();
    std::vector<float> plain(static_cast<std::size_t>(n));
    kernel_support::readFloats(FloatView(x), 0, n, plain.data());
    return q.prepare(plain.data(), rows, x.dtype() == mx::bfloat16);
}

// Output rows go out in blocks: one task is one block of one expert slot,
// about 64 KiB of weights (a long enough stretch for the prefetcher to
// stream), at least 32 rows.
constexpr int kMaxRowBlock = 256;
constexpr std::int64_t kTaskBytes = 64 * 1024;
struct RowBlock {
    int first = 0, count = 0;
};
// Rounds down to a multiple of eight rows, then clamps. A width of 2048 at 4 bits is 1024 bytes a
// row, so 64 rows; 4096 at 8 bits gives 16, raised to 32; 512 at 2 bits gives 512, cut to 256.
int rowsPerTask(const mx::QuantizedRows& q) {
    // The lower bound of 1 keeps the division below defined for a very narrow row.
    const std::int64_t row_bytes = std::max<std::int64_t>(q.width() * q.bits() / 8, 1);
    return static_cast<int>(std::clamp<std::int64_t>(kTaskBytes / row_bytes / 8 * 8, 32, kMaxRowBlock));
}

// task(slot, block) for every slot < k and block of `rows` of N rows, spread
// over the pool: each thread takes the next task when done, so a core that
// is busy elsewhere delays no one.
template <class Task>
void forEachSlotBlock(int k, int N, int rows, Task&& task) {
    // Rounds up, so the last block may be short: 200 rows in blocks of 64 make 4 blocks, the last
    // with rows 192 to 199.
    const int blocks = (N + rows - 1) / rows;
    const std::int64_t count = static_cast<std::int64_t>(k) * blocks;
    std::atomic<std::int64_t> next{0};
    // The range handed to the lambda is ignored. Every call drains the shared counter, and a call
    // that starts after the last task was taken returns at once.
    mx::parallel_for(count, 1, [&](std::int64_t, std::int64_t) {
        // The atomic increment gives each task to one thread. With 4 blocks per slot, task 5 is
        // slot 1, block 1, which starts at row 64 when blocks have 64 rows.
        for (std::int64_t t = next++; t < count; t = next++) {
            const int first = static_cast<int>(t % blocks) * rows;
            task(static_cast<int>(t / blocks), RowBlock{first, std::min(rows, N - first)});
        }
    });
}

// Rows r.first .. of expert inds[slot] times prepared x row `row`, into out.
void slotRows(const mx::QuantizedRows& q, const mx::QuantizedRows::Prepared& x, int row, std::uint32_t expert, int N,
              RowBlock r, float* out) {
    // The stack is addressed as one long list of rows: expert 3 with N = 200 and first row 64
    // starts at row 664. The cast comes before the multiplication so that large stacks do not
    // overflow int.
    q.product(x, row, 1, static_cast<std::int64_t>(expert) * N + r.first, r.count, out, 0);
}

bool nvfp4Kernel(const mx::KernelConfig& c) { return intArg(c, "NV") != 0; }

// "vantor_moe_gather_qmv[_px][_nvfp4]": y[s, n] = T(row n of expert inds[s] · x_s).
void gatherQmvBody(const std::vector<mx::array>& in, std::vector<mx::array>& out, const mx::KernelConfig& c) {
    const bool nv = nvfp4Kernel(c);
    const bool per_slot = intArg(c, "PX") != 0;
    // The inputs are x, weights, scales, biases for affine, inds, K, N; without biases everything
    // after the scales moves down by one.
    const mx::array& inds_arr = in[nv ? 3 : 4];
    const int N = in[nv ? 5 : 6].item<std::int32_t>();
    const int k = static_cast<int>(inds_arr.size());
    const mx::QuantizedRows stack = expertRows(in, 1, c);
    // x is prepared once before the threads start and then just read. Without PX all slots share
    // its single row 0.
    const auto x = preparedRows(stack, in[0], per_slot ? k : 1);
    const std::uint32_t* inds = inds_arr.data<std::uint32_t>();
    const FloatView y(out[0]);
    forEachSlotBlock(k, N, rowsPerTask(stack), [&](int s, RowBlock r) {
        float v[kMaxRowBlock];
        slotRows(stack, x, per_slot ? s : 0, inds[s], N, r, v);
        // Each block has its own range of y, so the threads write without a lock.
        kernel_support::writeFloats(y, static_cast<std::int64_t>(s) * N + r.first, r.count, v);
    });
}

// Gate+up with SwiGLU of one block of one slot: act[i] = T(T(g · sig(g)) · u)
// for the block's rows, g and u the gate and up products rounded to T and
// sig from the table.
struct GateUpRows {
    const mx::QuantizedRows &gate, &up;
    const mx::QuantizedRows::Prepared& x;
    const std::uint32_t* inds;
    const std::uint16_t* sigtab;
    mx::Dtype t;
    int N;
    void operator()(int s, RowBlock r, float* act) const {
        float g_rows[kMaxRowBlock], u_rows[kMaxRowBlock];
        slotRows(gate, x, 0, inds[s], N, r, g_rows);
        slotRows(up, x, 0, inds[s], N, r, u_rows);
        for (int i = 0; i < r.count; ++i) {
            // The table is indexed by the bit pattern of the rounded gate value, so rounding has
            // to come first. This works for 16-bit types alone, which is why gateUpRows refuses
            // float32.
            const std::uint16_t g_bits = kernel_support::toBits(g_rows[i], t);
            const float g = kernel_support::toFloat(g_bits, t);
            const float u = roundTo(u_rows[i], t);
            const float sig = kernel_support::toFloat(sigtab[g_bits], t);
            // The product with the sigmoid is rounded before u is applied. Rounding just once at
            // the end could change the last bit of the result.
            act[i] = roundTo(roundTo(g * sig, t) * u, t);
        }
    }
};

// What a gate+up launch's inputs (x, both stacks, inds, sigtab, K, N) hold,
// the stacks' quantization taken from the configuration.
struct GateUpInputs {
    // gate is declared before x because x is prepared with it, and members are initialised in
    // declaration order.
    mx::QuantizedRows gate, up;
    mx::QuantizedRows::Prepared x;
    const std::uint32_t* inds;
    const std::uint16_t* sigtab;
    int N, k;
    // up starts at input 3 for nvfp4 and at 4 for affine, right after the gate stack. x is
    // prepared once, with gate, and serves both products.
    GateUpInputs(const std::vector<mx::array>& in, const mx::KernelConfig& c)
        : gate(expertRows(in, 1, c)), up(expertRows(in, nvfp4Kernel(c) ? 3 : 4, c)), x(preparedRows(gate, in[0], 1)),
          inds(in[stacksEnd(c)].data<std::uint32_t>()), sigtab(in[stacksEnd(c) + 1].data<std::uint16_t>()),
          N(in[stacksEnd(c) + 3].item<std::int32_t>()), k(static_cast<int>(in[stacksEnd(c)].size())) {}
    // inds, sigtab, K, N follow the two stacks.
    static int stacksEnd(const mx::KernelConfig& c) { return nvfp4Kernel(c) ? 5 : 7; }
    GateUpRows rows(mx::Dtype t) const { return GateUpRows{gate, up, x, inds, sigtab, t, N}; }
};

// "vantor_moe_gather_qmv_gateup[_nvfp4]": y [k, N] of gate+up with SwiGLU.
void gateUpBody(const std::vector<mx::array>& in, std::vector<mx::array>& out, const mx::KernelConfig& c) {
    const GateUpInputs g(in, c);
    const GateUpRows rows = g.rows(dtypeArg(c, "T"));
    const FloatView y(out[0]);
    // The gate's block size is used for both stacks; gateUpRows has made sure that they have equal
    // shapes, and the bit width is common to them.
    forEachSlotBlock(g.k, g.N, rowsPerTask(g.gate), [&](int s, RowBlock r) {
        float act[kMaxRowBlock];
        rows(s, r, act);
        kernel_support::writeFloats(y, static_cast<std::int64_t>(s) * g.N + r.first, r.count, act);
    });
}

// total[i] = the sum over slots of T(T(products[slot * N + i]) * w[slot]),
// added in slot order and rounded to T after every addition, for i < count.
void sumSlots(const float* products, int N, const std::vector<float>& w, mx::Dtype t, int count, float* total) {
    std::fill_n(total, count, 0.0f);
    for (std::size_t slot = 0; slot < w.size(); ++slot) {
        const float* p = products + slot * N;
        const float ws = w[slot];
        // Same three roundings as the general loop, in the same order, written with the bfloat16
        // helper; a change to one branch has to be made in the other.
        if (t == mx::bfloat16) {
            using kernel_support::roundBf16;
            kernel_support::forEachBlocked(
                count, [&](std::int64_t i) { total[i] = roundBf16(total[i] + roundBf16(roundBf16(p[i]) * ws)); });
        } else {
            for (int i = 0; i < count; ++i) total[i] = roundTo(total[i] + roundTo(roundTo(p[i], t) * ws, t), t);
        }
    }
}

// Down+reduce over the k slots: every slot's products of a block of output
// rows kept, and the task that finishes a block's last slot sums that block
// in slot order into y.
class DownReduce {
public:
    // Member order matters here: blocks_ is computed from rows_, and slots_left_ is sized by
    // blocks_. The stack and the expert ids are kept by reference and pointer and must outlive the
    // object.
    DownReduce(const mx::QuantizedRows& down, const std::uint32_t* inds, const FloatView& scores, int k, int N,
               mx::Dtype t, const FloatView& y)
        : down_(down), inds_(inds), N_(N), t_(t), rows_(rowsPerTask(down)), blocks_((N + rows_ - 1) / rows_), y_(y),
          w_(static_cast<std::size_t>(k)), products_(static_cast<std::size_t>(k) * N),
          slots_left_(static_cast<std::size_t>(blocks_)) {
        for (int s = 0; s < k; ++s) w_[s] = scores.get(s);
        // Relaxed order is enough because the counters are set before the parallel work begins.
        for (std::atomic<int>& left : slots_left_) left.store(k, std::memory_order_relaxed);
    }
    int rows() const { return rows_; }
    int blocks() const { return blocks_; }
    // Block r of slot s against row `row` of x.
    void run(const mx::QuantizedRows::Prepared& x, int row, int s, RowBlock r) {
        // Slot s owns the range from s * N_, and the block a part of it, so concurrent tasks do
        // not overlap.
        slotRows(down_, x, row, inds_[s], N_, r, products_.data() + static_cast<std::size_t>(s) * N_ + r.first);
        // A previous value of 1 marks the last slot of this block. Release publishes this task's
        // products, and acquire lets the last thread see those of the other slots. With 64-row
        // blocks, first row 128 uses counter 2.
        if (slots_left_[r.first / rows_].fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        float total[kMaxRowBlock];
        // Runs once per block, on the thread that finished it, so y needs no lock either.
        sumSlots(products_.data() + r.first, N_, w_, t_, r.count, total);
        kernel_support::writeFloats(y_, r.first, r.count, total);
    }

private:
    const mx::QuantizedRows& down_;
    const std::uint32_t* inds_;
    int N_;
    mx::Dtype t_;
    int rows_, blocks_;
    FloatView y_;
    std::vector<float> w_;
    std::vector<float> products_;
    std::vector<std::atomic<int>> slots_left_;
};

// "vantor_moe_gather_qmv_downred[_nvfp4]": per output row, the k slots'
// products rounded to T, each times its score (rounded), summed in slot
// order with rounding after every addition.
void downReduceBody(const std::vector<mx::array>& in, std::vector<mx::array>& out, const mx::KernelConfig& c) {
    const int k = intArg(c, "TOPK");
    // Position of inds after x and the down stack; scores, K and N follow it.
    const int base = nvfp4Kernel(c) ? 3 : 4;  // inds, scores, K, N
    const int N = in[base + 3].item<std::int32_t>();
    const mx::QuantizedRows down = expertRows(in, 1, c);
    // x holds one activation row per slot, so slot s reads row s below.
    const auto x = preparedRows(down, in[0], k);
    DownReduce reduce(down, in[base].data<std::uint32_t>(), FloatView(in[base + 1]), k, N, dtypeArg(c, "T"),
                      FloatView(out[0]));
    // The block size must be reduce.rows(), or the counters in DownReduce would not match the
    // blocks.
    forEachSlotBlock(k, N, reduce.rows(), [&](int s, RowBlock r) { reduce.run(x, s, s, r); });
}

// Tells an x86 core that it is in a spin loop; on other targets it does nothing and the loop
// simply spins.
void pause() {
#if defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

// "vantor_moe_gather_qmv_gateup_downred[_nvfp4]": gate+up with SwiGLU and
// down+reduce in one pass over the threads, with the roundings of the two
// kernels. The tasks are every gate+up block, slot by slot, then every down
// block, slot by slot; the task that completes a slot's activation row
// prepares it for the down rows, whose tasks wait for it (all gate+up tasks
// are taken before any down task, so the wait is for running work only).
// Threads done with gate+up go on with the slots that are ready instead of
// waiting for the slowest gate+up task.
void gateUpDownBody(const std::vector<mx::array>& in, std::vector<mx::array>& out, const mx::KernelConfig& c) {
    const GateUpInputs g(in, c);
    const mx::Dtype t = dtypeArg(c, "T");
    const GateUpRows gate_up = g.rows(t);
    // Input 9 for nvfp4 and 11 for affine.
    const int down_at = GateUpInputs::stacksEnd(c) + 4;  // after inds, sigtab, K, N
    // The scores follow the down stack, at input 11 or 14, and H is the input after them.
    const int scores_at = down_at + (nvfp4Kernel(c) ? 2 : 3), H = in[scores_at + 1].item<std::int32_t>();
    const mx::QuantizedRows down = expertRows(in, down_at, c);
    DownReduce reduce(down, g.inds, FloatView(in[scores_at]), g.k, H, t, FloatView(out[0]));

    // The gate+up and down stages have their own block sizes, since their rows differ in width and
    // number.
    const int gu_rows = rowsPerTask(g.gate), gu_blocks = (g.N + gu_rows - 1) / gu_rows;
    const std::int64_t gu_tasks = static_cast<std::int64_t>(g.k) * gu_blocks;
    // With 4 slots, 8 gate+up blocks and 4 down blocks, tasks 0 to 31 are gate+up and 32 to 47 are
    // down; task 35 is slot 0, down block 3.
    const std::int64_t count = gu_tasks + static_cast<std::int64_t>(g.k) * reduce.blocks();
    // One activation row of N values per slot, filled in pieces by the gate+up tasks.
    std::vector<float> act(static_cast<std::size_t>(g.k) * g.N);
    std::vector<mx::QuantizedRows::Prepared> x_down(static_cast<std::size_t>(g.k));
    std::vector<std::atomic<int>> blocks_left(static_cast<std::size_t>(g.k));
    // The flags are value-initialised, so no slot starts out ready.
    std::vector<std::atomic<bool>> ready(static_cast<std::size_t>(g.k));
    for (int s = 0; s < g.k; ++s) blocks_left[s].store(gu_blocks, std::memory_order_relaxed);
    const bool bf16 = t == mx::bfloat16;

    std::atomic<std::int64_t> next{0};
    mx::parallel_for(count, 1, [&](std::int64_t, std::int64_t) {
        for (std::int64_t task = next++; task < count; task = next++) {
            if (task < gu_tasks) {
                const int s = static_cast<int>(task / gu_blocks), first = static_cast<int>(task % gu_blocks) * gu_rows;
                float* row = act.data() + static_cast<std::size_t>(s) * g.N;
                gate_up(s, RowBlock{first, std::min(gu_rows, g.N - first)}, row + first);
                // Just the thread that finishes the slot's last block goes on to prepare the row.
                // The acquire side makes the pieces written by other threads visible to it.
                if (blocks_left[s].fetch_sub(1, std::memory_order_acq_rel) != 1) continue;
                x_down[s] = down.prepare(row, 1, bf16);
                // This must come after x_down[s] is written. The release store pairs with the
                // acquire load in the wait, so a thread that sees true also sees the prepared row.
                ready[s].store(true, std::memory_order_release);
                continue;
            }
            const std::int64_t d = task - gu_tasks;
            // The slot's row may still be in the making, hence the wait below. With a single
            // thread it never spins, because that thread has finished the gate+up tasks itself.
            const int s = static_cast<int>(d / reduce.blocks()), first = static_cast<int>(d % reduce.blocks()) * reduce.rows();
            while (!ready[s].load(std::memory_order_acquire)) pause();
            // Every slot has its own one-row Prepared, so the row is 0 here, unlike in
            // downReduceBody, where x holds k rows.
            reduce.run(x_down[s], 0, s, RowBlock{first, std::min(reduce.rows(), H - first)});
        }
    });
}

// ---------------------------------------------------------------- router

float stableSigmoid(float l) {
    // Computes the sigmoid of -|l|, at most 0.5, and mirrors it for l >= 0: l = -2 gives 0.119 and
    // l = 2 gives 0.881. For a huge |l| the exponential becomes infinite and y becomes 0, so the
    // result is 0 or 1 and not NaN.
    const float y = 1.0f / (1.0f + std::exp(std::fabs(l)));
    return l < 0 ? y : 1.0f - y;
}

// The selection of k experts of one row: each pass takes the largest
// remaining key, the lowest id among equals.
void selectTopK(std::vector<float>& keys, int k, int* chosen) {
    for (int pass = 0; pass < k; ++pass) {
        int best = 0;
        // The strict comparison keeps the lower id on a tie. Comparisons with NaN are false, so
        // without the second test a NaN in first place would never be replaced.
        for (int e = 1; e < static_cast<int>(keys.size()); ++e)
            if (keys[e] > keys[best] || (std::isnan(keys[best]) && !std::isnan(keys[e]))) best = e;
        chosen[pass] = best;
        // Takes the chosen key out of the later passes.
        keys[best] = -std::numeric_limits<float>::infinity();
    }
}

// "vantor_moe_router_softmax" / "vantor_moe_router_sigmoid".
void routerBody(const std::vector<mx::array>& in, std::vector<mx::array>& out, const mx::KernelConfig& c) {
    const int E = intArg(c, "NE"), k = intArg(c, "NK");
    const bool norm = intArg(c, "NORM") != 0, sigmoid = intArg(c, "SIGMOID") != 0;
    const mx::Dtype t = dtypeArg(c, "TOUT");
    // The leading dimensions are flattened: logits [B, T, E] are handled as B * T independent
    // rows.
    const std::int64_t rows = static_cast<std::int64_t>(in[0].size()) / E;
    const FloatView logits(in[0]);
    // The softmax kernel has logits as its single input, so bias and scale may be read in sigmoid
    // mode alone.
    std::optional<FloatView> bias;
    float scale = 1.0f;
    if (sigmoid) {
        bias.emplace(in[1]);
        scale = in[2].item<float>();
    }
    std::uint32_t* inds = out[0].data<std::uint32_t>();
    const FloatView scores(out[1]);
    mx::parallel_for(rows, 4, [&](std::int64_t b, std::int64_t e) {
        // The scratch buffers are allocated once per range of rows and reused from row to row.
        std::vector<float> l(static_cast<std::size_t>(E)), keys(static_cast<std::size_t>(E));
        std::vector<int> chosen(static_cast<std::size_t>(k));
        std::vector<float> w(static_cast<std::size_t>(k));
        for (std::int64_t r = b; r < e; ++r) {
            kernel_support::readFloats(logits, r * E, E, l.data());
            float smax = 0.0f, snorm = 1.0f;
            if (sigmoid) {
                // The bias takes part in the choice of experts but not in their weights, which are
                // computed from the plain logits further down.
                for (int i = 0; i < E; ++i) keys[i] = stableSigmoid(l[i]) + bias->get(i);
            } else {
                // Softmax keeps the order of the logits, so they serve as keys directly.
                keys = l;
                // Subtracting the maximum makes the largest exponent 0, so finite logits cannot
                // overflow exp and the sum is at least 1.
                smax = -std::numeric_limits<float>::infinity();
                for (float v : l) smax = std::max(smax, v);
                float sum = 0.0f;
                for (float v : l) sum += std::exp(v - smax);
                snorm = 1.0f / sum;
            }
            selectTopK(keys, k, chosen.data());
            if (sigmoid) {
                float total = 0.0f;
                // total is taken from the unrounded weights; rounding to the output type waits
                // until the scale is applied.
                for (int s = 0; s < k; ++s) total += w[s] = stableSigmoid(l[chosen[s]]);
                for (int s = 0; s < k; ++s) {
                    // The small constant avoids a division by zero when the chosen sigmoids are
                    // all 0. A single expert keeps its plain sigmoid even with NORM set.
                    if (norm && k > 1) w[s] = w[s] / (total + 1e-20f);
                    // Scaling follows normalisation: sigmoids 0.6 and 0.2 with scale 2 become 1.5
                    // and 0.5.
                    w[s] = roundTo(w[s] * scale, t);
                }
            } else {
                // Softmax weights are renormalised over the chosen k whatever NORM says. Logits
                // {2, 1, 0} with k = 2 have probabilities 0.665 and 0.245, which become 0.731 and
                // 0.269.
                float total = 0.0f;
                for (int s = 0; s < k; ++s) {
                    w[s] = roundTo(std::exp(l[chosen[s]] - smax) * snorm, t);
                    // The sum is rounded at every step, in selection order, so the divisor depends
                    // on that order.
                    total = roundTo(total + w[s], t);
                }
                for (int s = 0; s < k; ++s) w[s] = roundTo(w[s] / total, t);
            }
            for (int s = 0; s < k; ++s) {
                // The outputs are packed k per row, largest key first, and inds and scores share
                // the same position.
                inds[r * k + s] = static_cast<std::uint32_t>(chosen[s]);
                scores.set(r * k + s, w[s]);
            }
        }
    });
}

// ---------------------------------------------------------------- kernel objects and configurations

const char* const kKernelNames[] = {"vantor_moe_router_softmax",       "vantor_moe_router_sigmoid",
                                    "vantor_moe_gather_qmv",           "vantor_moe_gather_qmv_px",
                                    "vantor_moe_gather_qmv_nvfp4",     "vantor_moe_gather_qmv_nvfp4_px",
                                    "vantor_moe_gather_qmv_gateup",    "vantor_moe_gather_qmv_gateup_nvfp4",
                                    "vantor_moe_gather_qmv_downred",   "vantor_moe_gather_qmv_downred_nvfp4",
                                    "vantor_moe_gather_qmv_gateup_downred",
                                    "vantor_moe_gather_qmv_gateup_downred_nvfp4"};

base::Result<const mx::CustomKernel*> getMoeRouterKernel(RouterVariant v) {
    // The slots are thread_local, so threads share no kernel object and need no lock here.
    thread_local std::optional<mx::CustomKernel> slots[2];
    if (v == RouterVariant::softmax)
        return kernelOnce(slots[0], kKernelNames[0], {"logits"}, {"inds", "scores"}, routerBody);
    return kernelOnce(slots[1], kKernelNames[1], {"logits", "bias", "scale"}, {"inds", "scores"}, routerBody);
}

base::Result<const mx::CustomKernel*> getGatherQmvKernel(bool nvfp4, bool per_slot) {
    thread_local std::optional<mx::CustomKernel> slots[4];
    // Index 0 is affine, 1 affine per slot, 2 nvfp4 and 3 nvfp4 per slot; the names from entry 2
    // of the table follow the same order.
    const int i = (nvfp4 ? 2 : 0) + (per_slot ? 1 : 0);
    if (nvfp4)
        return kernelOnce(slots[i], kKernelNames[2 + i], {"x", "w_q", "scales", "inds", "K_size", "N_size"}, {"y"},
                          gatherQmvBody);
    return kernelOnce(slots[i], kKernelNames[2 + i], {"x", "w_q", "scales", "biases", "inds", "K_size", "N_size"},
                      {"y"}, gatherQmvBody);
}

// The two input lists differ just in the biases. gateUpBody finds the inputs after the stacks
// through stacksEnd, so any input added before inds changes that number.
base::Result<const mx::CustomKernel*> getGatherQmvGateUpKernel(bool nvfp4) {
    thread_local std::optional<mx::CustomKernel> slots[2];
    if (nvfp4)
        return kernelOnce(slots[1], kKernelNames[7],
                          {"x", "wg_q", "g_scales", "wu_q", "u_scales", "inds", "sigtab", "K_size", "N_size"}, {"y"},
                          gateUpBody);
    return kernelOnce(slots[0], kKernelNames[6],
                      {"x", "wg_q", "g_scales", "g_biases", "wu_q", "u_scales", "u_biases", "inds", "sigtab", "K_size",
                       "N_size"},
                      {"y"}, gateUpBody);
}

// downReduceBody counts on inds, scores, K_size and N_size following the stack in this order.
base::Result<const mx::CustomKernel*> getGatherQmvDownReduceKernel(bool nvfp4) {
    thread_local std::optional<mx::CustomKernel> slots[2];
    if (nvfp4)
        return kernelOnce(slots[1], kKernelNames[9], {"x", "w_q", "scales", "inds", "scores", "K_size", "N_size"},
                          {"y"}, downReduceBody);
    return kernelOnce(slots[0], kKernelNames[8], {"x", "w_q", "scales", "biases", "inds", "scores", "K_size", "N_size"},
                      {"y"}, downReduceBody);
}

// The list begins like the gate+up list, which lets the body reuse GateUpInputs; the down stack,
// scores and H_size are appended.
base::Result<const mx::CustomKernel*> getGatherQmvGateUpDownKernel(bool nvfp4) {
    thread_local std::optional<mx::CustomKernel> slots[2];
    if (nvfp4)
        return kernelOnce(slots[1], kKernelNames[11],
                          {"x", "wg_q", "g_scales", "wu_q", "u_scales", "inds", "sigtab", "K_size", "N_size", "wd_q",
                           "d_scales", "scores", "H_size"},
                          {"y"}, gateUpDownBody);
    return kernelOnce(slots[0], kKernelNames[10],
                      {"x", "wg_q", "g_scales", "g_biases", "wu_q", "u_scales", "u_biases", "inds", "sigtab", "K_size",
                       "N_size", "wd_q", "d_scales", "d_biases", "scores", "H_size"},
                      {"y"}, gateUpDownBody);
}

// One cached configuration per launcher variant, rebuilt when its key changes.
struct LaunchKey {
    int k = 0, n = 0, bits = 0, group = 0;
    mx::Dtype dtype = mx::float32;
    // Holds the per-slot flag for gatherQmv and the output row count for the combined kernel; the
    // other launchers leave it 0.
    int flags = 0;
    bool operator==(const LaunchKey&) const = default;
};
struct RouterKey {
    mx::Shape shape;
    int k = 0;
    bool normalize = false;
    mx::Dtype dtype = mx::float32;
    // The scale is part of the key because its array is stored beside the configuration and has to
    // be rebuilt when it changes.
    float scale = 1.0f;
    bool operator==(const RouterKey&) const = default;
};
template <class Key = LaunchKey>
struct ConfigSlot {
    // Empty until the first build, which forces that build whatever the key is.
    std::optional<Key> key;
    mx::KernelConfig config;
    mx::array scalar;  // the router's scale, kept with its configuration
};

// Whatever build reads that can vary for a slot must be in the key, or an old configuration would
// be reused. The returned reference points into the slot and holds the right settings until the
// next rebuild.
template <class Key, class Build>
const mx::KernelConfig& cachedConfig(ConfigSlot<Key>& slot, const Key& key, Build build) {
    if (!slot.key || !(*slot.key == key)) {
        // The key is stored after the build, so a build that throws does not leave the new key
        // beside the old configuration.
        slot.config = build();
        slot.key = key;
    }
    return slot.config;
}

base::Result<std::vector<mx::array>> launch(const mx::CustomKernel& kernel, const std::vector<mx::array>& inputs,
                                            const mx::KernelConfig& config, std::size_t outputs) {
    auto outs = mx::capture([&] { return kernel.apply(inputs, config); });
    if (!outs) return outs;
    // The launchers index the outputs without a further test, so a wrong count has to stop here.
    if (outs->size() != outputs) return base::fail("MetalKernelBadOutputCount", kernel.name());
    return outs;
}

// The quantization rules the gathered kernels accept.
bool kernelQuantOk(int bits, int group, int mode, const mx::array& scales, const mx::array& biases) {
    if (!scales.valid()) return false;
    if (mode == 0)
        return (bits == 2 || bits == 4 || bits == 8) && (group == 32 || group == 64 || group == 128) &&
               isFloat(scales.dtype()) && biases.valid();
    // nvfp4 is accepted in a single layout: 4 bits, groups of 16, uint8 scales and no biases.
    // Modes other than 0 and 1 are refused.
    if (mode == 1) return bits == 4 && group == 16 && scales.dtype() == mx::uint8 && !biases.valid();
    return false;
}

// w_q [E, N, Kp] with K = Kp·32/bits divisible by the group; K, or 0 when the
// stack does not fit.
int stackWidth(const mx::array& w, int bits, int group) {
    if (w.ndim() != 3 || w.dtype() != mx::uint32) return 0;
    // The last dimension counts 32-bit words: 512 words at 4 bits hold 4096 weights. bits is a
    // divisor here, so callers run kernelQuantOk first.
    const int K = w.shape(2) * 32 / bits;
    return K % group == 0 ? K : 0;
}

bool indsOk(const mx::array& inds) { return inds.dtype() == mx::uint32 && inds.ndim() == 1; }

// The launch of the row kernels: y [k, N] of type t, one 32-lane group per
// output row, eight rows per threadgroup.
mx::KernelConfig rowsConfig(int k, int N, mx::Dtype t, int group, int bits, bool nv, bool per_slot) {
    mx::KernelConfig c;
    c.add_output_arg({k, N}, t);
    // The grid is split into groups of eight rows, so N has to be a multiple of 8; the launchers
    // test this before they ask for a configuration.
    c.set_grid(32, N, k);
    c.set_thread_group(32, 8, 1);
    c.add_template_arg("T", t);
    c.add_template_arg("GS", group);
    c.add_template_arg("BITS", bits);
    c.add_template_arg("NV", nv ? 1 : 0);
    c.add_template_arg("PX", per_slot ? 1 : 0);
    return c;
}

// The launch of the kernels that end in the weighted sum: y [N] of type t,
// one 32-lane group per slot and row, four rows per threadgroup.
mx::KernelConfig reduceConfig(int k, int N, mx::Dtype t, int group, int bits, bool nv) {
    mx::KernelConfig c;
    c.add_output_arg({N}, t);
    // N * k * 8 lanes in groups of 32 * k make N / 4 threadgroups: N = 2048 with k = 8 gives
    // 131072 / 256 = 512. N must therefore be a multiple of 4, which downReduceRows checks.
    c.set_grid(N * k * 8, 1, 1);
    c.set_thread_group(32 * k, 1, 1);
    c.add_template_arg("T", t);
    c.add_template_arg("GS", group);
    c.add_template_arg("BITS", bits);
    // downReduceBody takes its slot count from here and not from the size of inds.
    c.add_template_arg("TOPK", k);
    c.add_template_arg("ROWS", 4);
    c.add_template_arg("NV", nv ? 1 : 0);
    return c;
}

// One flag per message. The gate+up kernel and the combined kernel share g_gateup_logged, so
// whichever runs first writes the line.
std::atomic<bool> g_router_logged{false}, g_gateup_logged{false}, g_gather_logged{false}, g_downred_logged{false};

}  // namespace

int moeRouterThreadgroup(int E) {
    // Rounds up to a multiple of 32 before clamping: 60 experts give 64, 8 give 32, and 300 give
    // 320, cut to 256.
    const int rounded = (E + 31) / 32 * 32;
    return std::clamp(rounded, 32, 256);
}

base::Result<std::optional<RouterTopK>> moeRouterTopK(const mx::array& logits, const mx::array& bias, int k,
                                                      RouterVariant variant, bool normalize, mx::Dtype out_dtype,
                                                      float scale) {
    using None = std::optional<RouterTopK>;
    // An empty optional tells the caller that this kernel does not take the input; it is not an
    // error.
    if (!base::switches().moe_router_fused) return None{};
    const bool sigmoid = variant == RouterVariant::sigmoid_bias;
    if (!logits.valid() || logits.ndim() < 1 || logits.ndim() > 4 || !isFloat(logits.dtype())) return None{};
    const int E = logits.shape(-1);
    // These bounds also protect the body: selectTopK needs at least k keys, and E is a divisor
    // below.
    if (E < k || E > 2048 || k < 1 || k > 32) return None{};
    // The body reads one bias per expert, so the size has to match exactly.
    if (sigmoid && (!bias.valid() || bias.size() != static_cast<std::size_t>(E) || !isFloat(bias.dtype()))) return None{};
    // Refuses logits without a single row, for example when a leading dimension is 0.
    if (logits.size() / static_cast<std::size_t>(E) < 1) return None{};

    auto kernel = getMoeRouterKernel(variant);
    if (!kernel) return std::unexpected(kernel.error());
    const int tg = moeRouterThreadgroup(E);
    const int rows = static_cast<int>(logits.size() / static_cast<std::size_t>(E));
    mx::Shape shape = logits.shape();
    // The outputs keep the leading dimensions of the logits: [B, T, E] becomes [B, T, k].
    shape.back() = k;
    thread_local ConfigSlot<RouterKey> slots[2];
    ConfigSlot<RouterKey>& slot = slots[sigmoid ? 1 : 0];
    const RouterKey key{logits.shape(), k, normalize, out_dtype, scale};
    const mx::KernelConfig& config = cachedConfig(slot, key, [&] {
        mx::KernelConfig c;
        c.add_output_arg(shape, mx::uint32);
        c.add_output_arg(shape, out_dtype);
        c.set_grid(tg, rows, 1);
        c.set_thread_group(tg, 1, 1);
        c.add_template_arg("TOUT", out_dtype);
        c.add_template_arg("NE", E);
        c.add_template_arg("NK", k);
        c.add_template_arg("TG", tg);
        c.add_template_arg("NORM", normalize ? 1 : 0);
        c.add_template_arg("SIGMOID", sigmoid ? 1 : 0);
        // Made together with the configuration, so repeated launches with the same key reuse the
        // same scale array.
        slot.scalar = mx::array(scale, mx::float32);
        return c;
    });
    std::vector<mx::array> inputs{logits};
    // The softmax kernel declares logits alone, so bias and scale must not be passed to it.
    if (sigmoid) inputs.insert(inputs.end(), {bias, slot.scalar});
    auto outs = launch(**kernel, inputs, config, 2);
    if (!outs) return std::unexpected(outs.error());
    logOnce(g_router_logged, std::string("[moe] fused router kernel engaged: mode=") +
                                 (sigmoid ? "sigmoid_bias" : "softmax") + " E=" + std::to_string(E) +
                                 " K=" + std::to_string(k) + " tg=" + std::to_string(tg));
    return RouterTopK{(*outs)[0], (*outs)[1]};
}

base::Result<std::optional<mx::array>> gatherQmv(const mx::array& x, const mx::array& w_q, const mx::array& scales,
                                                 const mx::array& biases, const mx::array& inds, int bits, int group,
                                                 int mode, bool per_slot) {
    using None = std::optional<mx::array>;
    if (base::switches().moe_gather_qmv_off) return None{};
    if (!kernelQuantOk(bits, group, mode, scales, biases)) return None{};
    if (!x.valid() || !isFloat(x.dtype()) || !indsOk(inds)) return None{};
    const int K = stackWidth(w_q, bits, group);
    const int k = static_cast<int>(inds.size());
    // The total size is compared, not the shape, so leading dimensions of 1 do no harm. Per slot,
    // x must hold k rows of K values.
    if (K == 0 || x.size() != static_cast<std::size_t>(per_slot ? k * K : K)) return None{};
    const int N = w_q.shape(1);
    if (N % 8 != 0) return None{};

    const bool nv = mode == 1;
    auto kernel = getGatherQmvKernel(nv, per_slot);
    if (!kernel) return std::unexpected(kernel.error());
    thread_local ConfigSlot<> slots[4];
    // The slot stands for the quantisation mode and the row mode, so nv needs no place in the key.
    ConfigSlot<>& slot = slots[(nv ? 2 : 0) + (per_slot ? 1 : 0)];
    const mx::KernelConfig& config = cachedConfig(slot, LaunchKey{k, N, bits, group, x.dtype(), per_slot ? 1 : 0},
                                                  [&] { return rowsConfig(k, N, x.dtype(), group, bits, nv, per_slot); });
    std::vector<mx::array> inputs{x, w_q, scales};
    if (!nv) inputs.push_back(biases);
    // The order has to match the kernel's input names; the body takes N from the last input and
    // its slot count from inds.
    inputs.insert(inputs.end(), {inds, cachedScalarInt(K), cachedScalarInt(N)});
    auto outs = launch(**kernel, inputs, config, 1);
    if (!outs) return std::unexpected(outs.error());
    return (*outs)[0];
}

namespace {

// The rows N of the gate and up stacks when gate+up takes x with them, else 0.
int gateUpRows(const mx::array& x, const ExpertStack& gate, const ExpertStack& up, const mx::array& inds, int bits,
               int group, int mode) {
    const base::Switches& sw = base::switches();
    // Turning off the gather kernels also turns off the fused ones.
    if (!sw.moe_gateup_fused || sw.moe_gather_qmv_off) return 0;
    if (!kernelQuantOk(bits, group, mode, gate.scales, gate.biases) ||
        !kernelQuantOk(bits, group, mode, up.scales, up.biases))
        return 0;
    if (!x.valid() || !isHalf(x.dtype()) || !indsOk(inds)) return 0;
    // The body uses one N and one block size for both stacks, so their shapes must be equal.
    if (gate.w.shape() != up.w.shape()) return 0;
    const int K = stackWidth(gate.w, bits, group);
    if (K == 0 || x.size() != static_cast<std::size_t>(K)) return 0;
    const int N = gate.w.shape(1);
    return N % 8 == 0 ? N : 0;
}

// The output rows of the down stack when down+reduce takes activations of
// type t (x_size values, k rows) with it, else 0.
int downReduceRows(mx::Dtype t, std::size_t x_size, const ExpertStack& down, const mx::array& inds,
                   const mx::array& scores, int bits, int group, int mode) {
    const base::Switches& sw = base::switches();
    // Takes a type and a size in place of an array because the combined launcher asks before any
    // activations exist.
    if (!sw.moe_down_reduce_fused || sw.moe_gather_qmv_off) return 0;
    if (!kernelQuantOk(bits, group, mode, down.scales, down.biases)) return 0;
    if (!isHalf(t) || !indsOk(inds)) return 0;
    // One score per slot, in the type of the activations, since the body multiplies and rounds in
    // that single type.
    if (!scores.valid() || scores.dtype() != t || scores.ndim() != 1 || scores.size() != inds.size()) return 0;
    const int k = static_cast<int>(inds.size());
    const int K = stackWidth(down.w, bits, group);
    if (k < 1 || k > 32 || K == 0 || x_size != static_cast<std::size_t>(k) * K) return 0;
    const int N = down.w.shape(1);
    return N % 4 == 0 ? N : 0;
}

// The inputs of a gate+up launch: x, both stacks, inds, sigtab, K, N.
std::vector<mx::array> gateUpInputs(const mx::array& x, const ExpertStack& gate, const ExpertStack& up,
                                    const mx::array& inds, const mx::array& sigtab, int N, bool nv) {
    std::vector<mx::array> inputs{x, gate.w, gate.scales};
    if (!nv) inputs.push_back(gate.biases);
    inputs.insert(inputs.end(), {up.w, up.scales});
    if (!nv) inputs.push_back(up.biases);
    // x.size() equals the stack width K here, because gateUpRows accepted x on that condition.
    inputs.insert(inputs.end(), {inds, sigtab, cachedScalarInt(static_cast<int>(x.size())), cachedScalarInt(N)});
    return inputs;
}

void logGateUpEngaged(int k, int N, int bits, int group) {
    logOnce(g_gateup_logged, "[moe] fused gate+up+SwiGLU kernel engaged: E_topk=" + std::to_string(k) +
                                 " inter=" + std::to_string(N) + " bits=" + std::to_string(bits) +
                                 " gs=" + std::to_string(group));
}

}  // namespace

base::Result<std::optional<mx::array>> gatherQmvGateUp(const mx::array& x, const ExpertStack& gate,
                                                       const ExpertStack& up, const mx::array& inds, int bits,
                                                       int group, int mode) {
    using None = std::optional<mx::array>;
    const int N = gateUpRows(x, gate, up, inds, bits, group, mode);
    // Inputs that do not fit end here, before the table or the kernel is requested.
    if (N == 0) return None{};
    // From this point on a failure is returned as an error and no longer as an empty optional.
    auto sigtab = swigluSigTable(x.dtype());
    if (!sigtab) return std::unexpected(sigtab.error());

    const bool nv = mode == 1;
    auto kernel = getGatherQmvGateUpKernel(nv);
    if (!kernel) return std::unexpected(kernel.error());
    const int k = static_cast<int>(inds.size());
    thread_local ConfigSlot<> slots[2];
    const mx::KernelConfig& config = cachedConfig(slots[nv ? 1 : 0], LaunchKey{k, N, bits, group, x.dtype(), 0},
                                                  [&] { return rowsConfig(k, N, x.dtype(), group, bits, nv, false); });
    auto outs = launch(**kernel, gateUpInputs(x, gate, up, inds, *sigtab, N, nv), config, 1);
    if (!outs) return std::unexpected(outs.error());
    logGateUpEngaged(k, N, bits, group);
    return (*outs)[0];
}

base::Result<std::optional<mx::array>> gatherQmvDownReduce(const mx::array& x, const ExpertStack& down,
                                                           const mx::array& inds, const mx::array& scores, int bits,
                                                           int group, int mode) {
    using None = std::optional<mx::array>;
    // Has to come first, since the next line reads x's type and size.
    if (!x.valid()) return None{};
    const int N = downReduceRows(x.dtype(), x.size(), down, inds, scores, bits, group, mode);
    if (N == 0) return None{};
    const int k = static_cast<int>(inds.size());
    // Cannot be 0 here, because downReduceRows has already accepted the stack.
    const int K = stackWidth(down.w, bits, group);

    const bool nv = mode == 1;
    auto kernel = getGatherQmvDownReduceKernel(nv);
    if (!kernel) return std::unexpected(kernel.error());
    thread_local ConfigSlot<> slots[2];
    const mx::KernelConfig& config = cachedConfig(slots[nv ? 1 : 0], LaunchKey{k, N, bits, group, x.dtype(), 0},
                                                  [&] { return reduceConfig(k, N, x.dtype(), group, bits, nv); });
    std::vector<mx::array> inputs{x, down.w, down.scales};
    if (!nv) inputs.push_back(down.biases);
    inputs.insert(inputs.end(), {inds, scores, cachedScalarInt(K), cachedScalarInt(N)});
    auto outs = launch(**kernel, inputs, config, 1);
    if (!outs) return std::unexpected(outs.error());
    return (*outs)[0];
}

base::Result<std::optional<mx::array>> gatherQmvGateUpDownReduce(const mx::array& x, const ExpertStack& gate,
                                                                 const ExpertStack& up, const ExpertStack& down,
                                                                 const mx::array& inds, const mx::array& scores,
                                                                 int bits, int group, int mode) {
    using None = std::optional<mx::array>;
    const int N = gateUpRows(x, gate, up, inds, bits, group, mode);
    if (N == 0) return None{};
    const int k = static_cast<int>(inds.size());
    // The gate+up output feeds the down stack, so its width must equal N: 8 slots of 1024
    // activations make 8192 values and need a down stack 1024 wide.
    const int H = downReduceRows(x.dtype(), static_cast<std::size_t>(k) * N, down, inds, scores, bits, group, mode);
    if (H == 0) return None{};
    auto sigtab = swigluSigTable(x.dtype());
    if (!sigtab) return std::unexpected(sigtab.error());

    const bool nv = mode == 1;
    auto kernel = getGatherQmvGateUpDownKernel(nv);
    if (!kernel) return std::unexpected(kernel.error());
    thread_local ConfigSlot<> slots[2];
    // n holds the activation width and flags the output rows H, so a change of either rebuilds the
    // configuration. The output shape depends on H.
    const mx::KernelConfig& config = cachedConfig(slots[nv ? 1 : 0], LaunchKey{k, N, bits, group, x.dtype(), H},
                                                  [&] { return reduceConfig(k, H, x.dtype(), group, bits, nv); });
    std::vector<mx::array> inputs = gateUpInputs(x, gate, up, inds, *sigtab, N, nv);
    // Appended after N, where gateUpDownBody expects the down stack, followed by the scores and H.
    inputs.insert(inputs.end(), {down.w, down.scales});
    if (!nv) inputs.push_back(down.biases);
    inputs.insert(inputs.end(), {scores, cachedScalarInt(H)});
    auto outs = launch(**kernel, inputs, config, 1);
    if (!outs) return std::unexpected(outs.error());
    logGateUpEngaged(k, N, bits, group);
    return (*outs)[0];
}

// gatherQmv does not write this line itself; it is left to the caller, which knows both widths.
void logGatherQmvEngaged(int k, int inter, int hidden, int bits, int group) {
    logOnce(g_gather_logged, "[moe] gather-qmv kernel engaged: E_topk=" + std::to_string(k) +
                                 " inter=" + std::to_string(inter) + " hidden=" + std::to_string(hidden) +
                                 " bits=" + std::to_string(bits) + " gs=" + std::to_string(group));
}

// Likewise not called by gatherQmvDownReduce, in contrast to the gate+up launchers, which log on
// their own.
void logDownReduceEngaged(int k, int inter, int hidden, int bits, int group) {
    logOnce(g_downred_logged, "[moe] fused down+reduce kernel engaged: E_topk=" + std::to_string(k) +
                                  " inter=" + std::to_string(inter) + " hidden=" + std::to_string(hidden) +
                                  " bits=" + std::to_string(bits) + " gs=" + std::to_string(group));
}

}  // namespace transformer
