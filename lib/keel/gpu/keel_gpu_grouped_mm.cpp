/*
 * Encodes expert-grouped matrix products in two stages that meet in one named scratch buffer. The
 * map stage requests that buffer and fills it from the expert ids; the tile stages look the same
 * buffer up again and bind its counts and lists next to the weights and rows. A map therefore has
 * to be encoded before any tile, with the same ne02 and ne21, since both the buffer's size and the
 * start of its lists are derived from them. The encoders run their checks before dispatching and
 * report failure only by returning false.
 */
#include "keel/gpu/keel_gpu_grouped_mm.h"

#include "gpu/gpu_commands.h"
#include "keel/gpu/keel_gpu.h"

namespace {

constexpr const char* map_scratch = "keel_moe_id_map";
constexpr std::uint32_t type_q5_k = 13, type_q6_k = 14, type_q8_k = 15;

// One 4-byte count plus ne21 4-byte entries for each expert. With ne02 = 8 and ne21 = 32 that is 4
// x 8 x 33 = 1056 bytes. The fields are signed and widened before multiplying, so callers must
// reject negative values first or the size becomes enormous.
std::uint64_t map_bytes(const keel_gpu_args_mul_mm_id& t) {
    return 4ull * static_cast<std::uint64_t>(t.ne02) * (static_cast<std::uint64_t>(t.ne21) + 1);
}

// An unlisted type gives null, which both pipeline lookups pass on as a null pipeline without
// asking the getter; the encoders then refuse it.
const char* tile_name(std::uint32_t type, bool f16) {
    switch (type) {
    case keel_gguf_q8_0: return f16 ? "kernel_mul_mm_id_q8_0_f16" : "kernel_mul_mm_id_q8_0_f32";
    case keel_gguf_q2_k: return f16 ? "kernel_mul_mm_id_q2_K_f16" : "kernel_mul_mm_id_q2_K_f32";
    case keel_gguf_q4_k: return f16 ? "kernel_mul_mm_id_q4_K_f16" : "kernel_mul_mm_id_q4_K_f32";
    case type_q5_k: return f16 ? "kernel_mul_mm_id_q5_K_f16" : "kernel_mul_mm_id_q5_K_f32";
    case type_q6_k: return f16 ? "kernel_mul_mm_id_q6_K_f16" : "kernel_mul_mm_id_q6_K_f32";
    case type_q8_k: return f16 ? "kernel_mul_mm_id_q8_K_f16" : "kernel_mul_mm_id_q8_K_f32";
    case keel_gguf_iq2_xxs: return f16 ? "kernel_mul_mm_id_iq2_xxs_f16" : "kernel_mul_mm_id_iq2_xxs_f32";
    default: return nullptr;
    }
}

// Has to pass before map_bytes or tile_grid is used, because both cast these signed fields to
// unsigned.
bool tile_ok(const keel_gpu_args_mul_mm_id& t) { return t.ne00 > 0 && t.ne0 > 0 && t.ne20 >= 1 && t.ne21 >= 1 && t.ne02 >= 1; }

// Rounds ne21 up to blocks of 32 and ne0 up to blocks of 64, with one z layer per expert. For ne21
// = 33, ne0 = 4096 and ne02 = 8 the grid is {2, 64, 8}.
std::array<std::uint32_t, 3> tile_grid(const keel_gpu_args_mul_mm_id& t) {
    return {(static_cast<std::uint32_t>(t.ne21) + 31) / 32, (static_cast<std::uint32_t>(t.ne0) + 63) / 64, static_cast<std::uint32_t>(t.ne02)};
}

void bind(gpu::CommandBuffer& cb, std::uint32_t index, const keel_gpu_window& w) { cb.bind_buffer(index, w.buffer, w.offset); }

// Binds the map's counts and lists at `index` and `index` + 1; false without a large enough map.
bool bind_map(gpu::CommandBuffer& cb, const keel_gpu_args_mul_mm_id& t, std::uint32_t index) {
    const std::shared_ptr<gpu::Buffer> held = keel_gpu_named_scratch_held(map_scratch, map_bytes(t));
    if (held == nullptr) return false;
    cb.bind_buffer(index, held, 0);
    // The lists start right after the ne02 counts. The map encoder splits the buffer at the same
    // offset, so the two must change together.
    cb.bind_buffer(index + 1, held, 4ull * static_cast<std::uint64_t>(t.ne02));
    return true;
}

}  // namespace

const gpu::Pipeline* keel_gpu_routed_mm_pipeline(std::uint32_t type) {
    const char* name = tile_name(type, false);
    return name == nullptr ? nullptr : keel_gpu_get_mul_mm_id_pipeline(name);
}

const gpu::Pipeline* keel_gpu_routed_mm_f16_rhs_pipeline(std::uint32_t type) {
    const char* name = tile_name(type, true);
    return name == nullptr ? nullptr : keel_gpu_get_mul_mm_id_pipeline(name);
}

const char* keel_gpu_mul_mm_id_map0_name(std::uint32_t n) {
    switch (n) {
    case 1: return "kernel_mul_mm_id_map0_ne20_1";
    case 2: return "kernel_mul_mm_id_map0_ne20_2";
    case 4: return "kernel_mul_mm_id_map0_ne20_4";
    case 5: return "kernel_mul_mm_id_map0_ne20_5";
    case 6: return "kernel_mul_mm_id_map0_ne20_6";
    case 8: return "kernel_mul_mm_id_map0_ne20_8";
    case 10: return "kernel_mul_mm_id_map0_ne20_10";
    case 16: return "kernel_mul_mm_id_map0_ne20_16";
    case 22: return "kernel_mul_mm_id_map0_ne20_22";
    default: return nullptr;
    }
}

bool keel_gpu_encode_mul_mm_id_map(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mm_id_map0& map,
                                   const keel_gpu_args_mul_mm_id& tile, const keel_gpu_window& ids) {
    // ne00 and ne0 are left unchecked here, as the map depends only on the id counts and the
    // number of experts.
    if (pipeline == nullptr || ids.buffer == nullptr || tile.ne20 <= 0 || tile.ne21 < 1 || tile.ne02 <= 0) return false;
    const std::shared_ptr<gpu::Buffer> scratch = keel_gpu_named_scratch(map_scratch, map_bytes(tile));
    if (scratch == nullptr || !cb.set_bytes(0, &map, sizeof map)) return false;
    bind(cb, 1, ids);
    cb.bind_buffer(2, scratch, 0);
    cb.bind_buffer(3, scratch, 4ull * static_cast<std::uint64_t>(tile.ne02));
    cb.dispatch(*pipeline, {1, 1, 1}, "expert routing map");
    return true;
}

bool keel_gpu_encode_mul_mm_id_mapped_tile(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mm_id& tile,
                                           const keel_gpu_window& weights, const keel_gpu_window& rhs, const keel_gpu_window& dst) {
    if (pipeline == nullptr || weights.buffer == nullptr || rhs.buffer == nullptr || dst.buffer == nullptr || !tile_ok(tile)) return false;
    // The map takes slots 3 and 4, which is why dst goes to slot 5.
    if (!bind_map(cb, tile, 3) || !cb.set_bytes(0, &tile, sizeof tile)) return false;
    bind(cb, 1, weights);
    bind(cb, 2, rhs);
    bind(cb, 5, dst);
    cb.dispatch(*pipeline, tile_grid(tile), "expert grouped tiles");
    return true;
}

bool keel_gpu_encode_mul_mm_id(gpu::CommandBuffer& cb, const gpu::Pipeline* map_pipeline, const gpu::Pipeline* tile_pipeline,
                               const keel_gpu_args_mul_mm_id_map0& map, const keel_gpu_args_mul_mm_id& tile, const keel_gpu_window& weights,
                               const keel_gpu_window& input, const keel_gpu_window& dst, const keel_gpu_window& ids) {
    // The tile stage's inputs are checked before the map is encoded, so a bad tile argument cannot
    // leave a map dispatch behind. The ids buffer is left to the map encoder's own check.
    if (map_pipeline == nullptr || tile_pipeline == nullptr || weights.buffer == nullptr || input.buffer == nullptr || dst.buffer == nullptr ||
        !tile_ok(tile)) {
        return false;
    }
    return keel_gpu_encode_mul_mm_id_map(cb, map_pipeline, map, tile, {ids.buffer, 0}) &&
           keel_gpu_encode_mul_mm_id_mapped_tile(cb, tile_pipeline, tile, weights, input, dst);
}

bool keel_gpu_encode_mul_mm_id_iq2_pair_swiglu_f16(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mm_id& tile,
                                                   const keel_gpu_moe_swiglu_weight_args& act, const keel_gpu_window& gate,
                                                   const keel_gpu_window& up, const keel_gpu_window& x, const keel_gpu_window& mid,
                                                   const keel_gpu_window& weights) {
    if (pipeline == nullptr || !tile_ok(tile)) return false;
    for (const keel_gpu_window* w : {&gate, &up, &x, &mid, &weights}) {
        if (w->buffer == nullptr) return false;
    }
    // Two argument blocks occupy slots 0 and 1, which moves the map to slots 5 and 6 and the two
    // outer windows, mid and weights, to 7 and 8.
    if (!bind_map(cb, tile, 5) || !cb.set_bytes(0, &tile, sizeof tile) || !cb.set_bytes(1, &act, sizeof act)) return false;
    bind(cb, 2, gate);
    bind(cb, 3, up);
    bind(cb, 4, x);
    bind(cb, 7, mid);
    bind(cb, 8, weights);
    cb.dispatch(*pipeline, tile_grid(tile), "expert grouped gate/up SwiGLU");
    return true;
}

bool keel_gpu_encode_mul_mm_id_addr_mapped_tile(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mm_id& tile,
                                                const keel_gpu_window& table, const keel_gpu_window& rhs, const keel_gpu_window& dst,
                                                std::initializer_list<std::shared_ptr<gpu::Buffer>> resources) {
    if (pipeline == nullptr || table.buffer == nullptr || rhs.buffer == nullptr || dst.buffer == nullptr || !tile_ok(tile)) return false;
    if (!bind_map(cb, tile, 3) || !cb.set_bytes(0, &tile, sizeof tile)) return false;
    bind(cb, 1, table);
    bind(cb, 2, rhs);
    bind(cb, 5, dst);
    // The kernel reaches these buffers through addresses in the table, not through bound slots, so
    // they have to be retained explicitly.
    for (const std::shared_ptr<gpu::Buffer>& r : resources) cb.retain(r);
    cb.dispatch(*pipeline, tile_grid(tile), "expert grouped address tiles");
    return true;
}
