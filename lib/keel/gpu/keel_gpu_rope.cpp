/*
 * Encodes rotary position embedding (RoPE) in place over an activation buffer of tokens by heads
 * by head width. The tensor entry point checks the shape, fills the argument record and opens an
 * encoding, then calls the in-place encoder, which others can also call on their own command
 * buffer. That encoder picks one of four kernels and takes one of two routes: the affine kernel
 * gets a start and a step, and the others get a list of positions. Both routes split long batches
 * into several dispatches.
 */
#include "keel/gpu/keel_gpu_rope.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "base/switches.h"
#include "gpu/gpu_commands.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_encode.h"

namespace {

constexpr const char* generic_kernel = "kernel_dsv4_rope_tail_f32";
constexpr const char* pair_kernel = "kernel_dsv4_rope_tail_f32_inplace_pair";
constexpr const char* shared_kernel = "kernel_dsv4_rope_tail_f32_inplace_pair_shared4";
constexpr const char* affine_kernel = "kernel_dsv4_rope_tail_f32_inplace_pair_affine";

// Tokens per dispatch: the grid's y extent.
constexpr std::uint32_t max_tokens_per_dispatch = 65535;
// Position lists up to this many tokens live on the stack.
constexpr std::uint32_t stack_positions = 256;

// The last value is no kernel: it reports that a forced kernel is unavailable, and the encoder
// then returns false.
enum class Kernel { generic, pair, shared, affine, failed };

bool has(std::string_view name, std::string_view part) { return name.find(part) != std::string_view::npos; }

// The kernel for this call, from the device name and the switches.
Kernel choose(const keel_metal_args_dsv4_rope_tail& record, std::uint32_t n_tokens, std::uint32_t n_head, std::uint32_t head_dim) {
    const base::Switches& s = base::switches();
    const std::string_view device = keel_gpu_device_name();
    const auto n_rot = static_cast<std::uint32_t>(record.n_dims);
    // The width test comes before the subtraction, which is unsigned and would wrap. With 64
    // rotated values a head of 128 leaves 64 and fits, while a head of 100 leaves 36 and goes to
    // the generic kernel.
    const bool pair_allowed = keel_gpu_static_pipeline(pair_kernel) != nullptr && record.mode == 0 && record.src2 == 0 &&
                              head_dim >= n_rot && (head_dim - n_rot) % 32 == 0;
    // The off switch beats every other condition, the forcing switches included. By default an M3
    // uses the pair kernels at any token count, an M5 only for a single token.
    const bool pair = pair_allowed && !s.keel_gpu_no_m3_rope_inplace_pair &&
                      (has(device, "M3") || (has(device, "M5") && n_tokens == 1) || s.keel_gpu_rope_affine_pair || s.keel_gpu_rope_inplace_pair);
    // With no switches set and all pipelines present, a fitting shape on an M3 with 64 rotated
    // values and 8 heads gets the affine kernel for 1 token, pair for 10 and shared for 40.
    const bool shared = pair && n_tokens >= 32 && n_head >= 4 && n_rot == 64 && !s.keel_gpu_rope_affine_pair &&
                        !s.keel_gpu_no_m3_rope_shared_coeff && keel_gpu_static_pipeline(shared_kernel) != nullptr;
    const bool affine_there = keel_gpu_static_pipeline(affine_kernel) != nullptr;
    // Forcing a missing kernel is an error and not a quiet fallback, unless one of the two off
    // switches has ruled it out anyway.
    if (s.keel_gpu_rope_affine_pair && !affine_there && !s.keel_gpu_no_m3_rope_inplace_pair && !s.keel_gpu_no_m3_rope_affine_pair) {
        std::fputs("keel: forced affine-position RoPE pipeline is unavailable\n", stderr);
        return Kernel::failed;
    }
    const bool device_fits = has(device, "M3") || has(device, "M5") || s.keel_gpu_rope_affine_pair;
    // This builds on the pair conditions, so a forced affine kernel still gives way to the generic
    // one when the shape does not fit.
    const bool affine = (n_tokens == 1 || s.keel_gpu_rope_affine_pair) && !shared && pair && affine_there && device_fits &&
                        !s.keel_gpu_no_m3_rope_affine_pair;
    if (affine) return Kernel::affine;
    if (shared) return Kernel::shared;
    return pair ? Kernel::pair : Kernel::generic;
}

bool encode_affine(gpu::CommandBuffer& cb, const std::shared_ptr<gpu::Buffer>& buffer, std::uint64_t offset,
                   const keel_metal_args_dsv4_rope_tail& r, std::uint32_t n_tokens, std::uint32_t n_head, std::uint32_t pos0,
                   std::uint32_t pos_step) {
    const gpu::Pipeline* pipeline = keel_gpu_static_pipeline(affine_kernel);
    if (pipeline == nullptr) return false;
    for (std::uint32_t first = 0; first < n_tokens; first += max_tokens_per_dispatch) {
        const std::uint32_t count = std::min(max_tokens_per_dispatch, n_tokens - first);
        // Built anew for each dispatch because it carries the start position. For 70,000 tokens
        // from position 100 with step 1, the first dispatch covers 65,535 tokens from 100 and the
        // second 4,465 from 65,635.
        const keel_metal_args_dsv4_rope_affine_pair args{r.nb01,        r.nb02,       static_cast<std::int32_t>(r.ne00), r.n_dims,
                                                         r.n_ctx_orig,  r.inverse,    pos0 + first * pos_step,           pos_step,
                                                         r.freq_base,   r.freq_scale, r.ext_factor,                      r.attn_factor,
                                                         r.beta_fast,   r.beta_slow};
        if (!cb.set_bytes(0, &args, sizeof args)) return false;
        const std::uint64_t at = offset + std::uint64_t{first} * r.nb02;
        // Slots 1 and 4 get the same range, which makes the rotation in place.
        cb.bind_buffer(1, buffer, at);
        cb.bind_buffer(4, buffer, at);
        cb.dispatch(*pipeline, {n_head, count, 1}, "RoPE tail");
    }
    return true;
}

// The list of positions pos0 + t x pos_step for the tokens of one dispatch.
class Positions {
public:
    // Short lists need no allocation. A failed one does not throw, so made() must be checked
    // first: data() would otherwise return the 256-entry array for a longer list.
    explicit Positions(std::uint32_t count) {
        if (count > stack_positions) {
            heap_.reset(new (std::nothrow) std::int32_t[count]);
            if (heap_ == nullptr) std::fputs("keel: failed to allocate Metal RoPE position buffer\n", stderr);
        }
    }
    std::int32_t* data() { return heap_ != nullptr ? heap_.get() : stack_.data(); }
    bool made(std::uint32_t count) const { return count <= stack_positions || heap_ != nullptr; }

private:
    std::array<std::int32_t, stack_positions> stack_{};
    std::unique_ptr<std::int32_t[]> heap_;
};

bool encode_listed(gpu::CommandBuffer& cb, Kernel kernel, const std::shared_ptr<gpu::Buffer>& buffer, std::uint64_t offset,
                   const keel_metal_args_dsv4_rope_tail& r, std::uint32_t n_tokens, std::uint32_t n_head, std::uint32_t pos0,
                   std::uint32_t pos_step) {
    const char* name = kernel == Kernel::shared ? shared_kernel : kernel == Kernel::pair ? pair_kernel : generic_kernel;
    const gpu::Pipeline* pipeline = keel_gpu_static_pipeline(name);
    if (pipeline == nullptr) return false;
    // The shared kernel takes four heads per grid step, rounded up so that a remainder is covered:
    // 8 heads give 2 steps and 6 heads also give 2.
    const std::uint32_t head_groups = kernel == Kernel::shared ? (n_head + 3) / 4 : n_head;
    for (std::uint32_t first = 0; first < n_tokens; first += max_tokens_per_dispatch) {
        const std::uint32_t count = std::min(max_tokens_per_dispatch, n_tokens - first);
        Positions positions(count);
        if (!positions.made(count)) return false;
        for (std::uint32_t t = 0; t < count; ++t) {
            // Counted from the start of the whole batch, so positions run on across dispatches.
            // The sum is unsigned, where wrapping is well defined, and its bits are then copied
            // into the signed list.
            const std::uint32_t p = pos0 + (first + t) * pos_step;
            std::memcpy(positions.data() + t, &p, 4);
        }
        if (!cb.set_bytes(0, &r, sizeof r)) return false;
        // The data moves on by whole tokens, in step with the positions; nb02 is the byte distance
        // from one token to the next.
        const std::uint64_t at = offset + std::uint64_t{first} * r.nb02;
        cb.bind_buffer(1, buffer, at);
        if (!keel_gpu_bind_host_ints(cb, 2, positions.data(), count, "keel_rope_positions")) return false;
        cb.bind_buffer(3, buffer, at);
        cb.bind_buffer(4, buffer, at);
        cb.dispatch(*pipeline, {head_groups, count, 1}, "RoPE tail");
    }
    return true;
}

}  // namespace

// The caller must supply a record whose strides match the buffer, as only null pointers are
// checked here. False can come after some dispatches have already been encoded.
bool keel_gpu_encode_rope_tail_inplace(gpu::CommandBuffer* cb, const std::shared_ptr<gpu::Buffer>& buffer, std::uint64_t offset,
                                       const keel_metal_args_dsv4_rope_tail& record, std::uint32_t n_tokens, std::uint32_t n_head,
                                       std::uint32_t head_dim, std::uint32_t pos0, std::uint32_t pos_step) {
    if (cb == nullptr || buffer == nullptr) return false;
    const Kernel kernel = choose(record, n_tokens, n_head, head_dim);
    if (kernel == Kernel::failed) return false;
    if (kernel == Kernel::affine) return encode_affine(*cb, buffer, offset, record, n_tokens, n_head, pos0, pos_step);
    return encode_listed(*cb, kernel, buffer, offset, record, n_tokens, n_head, pos0, pos_step);
}

int keel_gpu_rope_tail_tensor(keel_gpu_tensor x, std::uint32_t n_tokens, std::uint32_t n_head, std::uint32_t head_dim,
                              std::uint32_t n_rot, std::uint32_t pos0, std::uint32_t n_ctx_orig, int inverse, float freq_base,
                              float freq_scale, float ext_factor, float attn_factor, float beta_fast, float beta_slow) {
    if (!keel_gpu_encode_ready()) return 0;
    // The rotated width must be even, since RoPE turns values in pairs, and no wider than the
    // head.
    if (x == nullptr || n_tokens == 0 || n_head == 0 || head_dim == 0 || n_rot > head_dim || n_rot % 2 != 0) return 0;
    // Nothing to rotate counts as success, before the buffer's size is looked at.
    if (n_rot == 0) return 1;
    if (!keel_gpu_tensors_hold({{x, {4, head_dim, n_head, n_tokens}}})) return keel_gpu_undersized("RoPE", "activation buffer");
    // Byte strides of packed floats: a width of 128, 8 heads and 32 tokens give 512 a row, 4,096 a
    // token and 131,072 in all.
    const std::uint64_t row = 4ull * head_dim, token = row * n_head, total = token * n_tokens;
    const keel_metal_args_dsv4_rope_tail record{
        head_dim, n_head, n_tokens, 1, 4, row, token, total, 4, row, token, total, static_cast<std::int32_t>(n_rot), 0,
        static_cast<std::int32_t>(n_ctx_orig), inverse, freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow, 0};
    return keel_gpu_encode_on_current("RoPE tail", [&](gpu::CommandBuffer& cb) {
        // The step of 1 gives the tokens consecutive positions from pos0.
        return keel_gpu_encode_rope_tail_inplace(&cb, x->buffer, x->offset, record, n_tokens, n_head, head_dim, pos0, 1);
    });
}
