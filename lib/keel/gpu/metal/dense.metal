// GLSL compute kernels of this family; each is a section "#ifdef KEEL_KERNEL_<name>".
// Dense matrix products y[t][o] = sum_k W[o][k] x[t][k] over weights read in
// place from the mapped model, with F32 activations and F32 sums.
//
// Weight decoding, one routine per type, shared by every kernel that reads
// GGUF blocks (the expert kernels of moe.metal too). A kernel declares
//   uint keel_weight_byte(uint bank, uint64_t at)
// (byte `at` of weight bank `bank`; most kernels have one bank) and then
// writes KEEL_DEQUANT_ROUTINES. Each keel_dequant_<type>(bank, block, i)
// gives value i of the block starting at byte `block`. IQ2_XXS reads the
// grid from shared memory: its kernels call keel_iq2_load_grid() first.
// The IQ2_XXS grid: entry g's eight magnitudes (8, 25 or 43) as the bytes
// of words 2g and 2g + 1, little-endian (the CPU table's 2,048 bytes).
const uint keel_iq2xxs_grid[512] = uint[512](
    0x08080808u, 0x08080808u, 0x0808082bu, 0x08080808u, 0x08081919u, 0x08080808u, 0x08082b08u, 0x08080808u,
    0x08082b2bu, 0x08080808u, 0x08190819u, 0x08080808u, 0x08191908u, 0x08080808u, 0x082b0808u, 0x08080808u,
    0x082b082bu, 0x08080808u, 0x082b2b08u, 0x08080808u, 0x082b2b2bu, 0x08080808u, 0x19080819u, 0x08080808u,
    0x19081908u, 0x08080808u, 0x19190808u, 0x08080808u, 0x19192b08u, 0x08080808u, 0x192b0819u, 0x08080808u,
    0x192b1908u, 0x08080808u, 0x2b080808u, 0x08080808u, 0x2b08082bu, 0x08080808u, 0x2b082b2bu, 0x08080808u,
    0x2b2b082bu, 0x08080808u, 0x08080819u, 0x08080819u, 0x08081908u, 0x08080819u, 0x08190808u, 0x08080819u,
    0x08191919u, 0x08080819u, 0x19080808u, 0x08080819u, 0x2b081908u, 0x08080819u, 0x2b192b08u, 0x08080819u,
    0x08080808u, 0x0808082bu, 0x0808082bu, 0x0808082bu, 0x082b082bu, 0x0808082bu, 0x2b08082bu, 0x0808082bu,
    0x08080819u, 0x08081908u, 0x08081908u, 0x08081908u, 0x08190808u, 0x08081908u, 0x082b0819u, 0x08081908u,
    0x082b1908u, 0x08081908u, 0x19080808u, 0x08081908u, 0x1908082bu, 0x08081908u, 0x19082b08u, 0x08081908u,
    0x192b0808u, 0x08081908u, 0x2b080819u, 0x08081908u, 0x2b081908u, 0x08081908u, 0x2b190808u, 0x08081908u,
    0x2b2b1908u, 0x08081908u, 0x08080808u, 0x08081919u, 0x0808082bu, 0x08081919u, 0x08082b08u, 0x08081919u,
    0x082b0808u, 0x08081919u, 0x1908192bu, 0x08081919u, 0x192b2b19u, 0x08081919u, 0x2b080808u, 0x08081919u,
    0x2b190819u, 0x08081919u, 0x08082b19u, 0x0808192bu, 0x08190808u, 0x0808192bu, 0x19080808u, 0x0808192bu,
    0x2b081908u, 0x0808192bu, 0x2b2b1908u, 0x0808192bu, 0x08080808u, 0x08082b08u, 0x08081919u, 0x08082b08u,
    0x08082b08u, 0x08082b08u, 0x08191908u, 0x08082b08u, 0x082b2b08u, 0x08082b08u, 0x19080819u, 0x08082b08u,
    0x19081908u, 0x08082b08u, 0x19190808u, 0x08082b08u, 0x1919082bu, 0x08082b08u, 0x2b082b08u, 0x08082b08u,
    0x08081908u, 0x08082b19u, 0x19080808u, 0x08082b19u, 0x0808082bu, 0x08082b2bu, 0x08191908u, 0x08082b2bu,
    0x08080819u, 0x08190808u, 0x08081908u, 0x08190808u, 0x08190808u, 0x08190808u, 0x082b0819u, 0x08190808u,
    0x19080808u, 0x08190808u, 0x192b0808u, 0x08190808u, 0x2b081908u, 0x08190808u, 0x2b190808u, 0x08190808u,
    0x2b191919u, 0x08190808u, 0x08080808u, 0x08190819u, 0x08082b08u, 0x08190819u, 0x082b0808u, 0x08190819u,
    0x19190808u, 0x08190819u, 0x19192b2bu, 0x08190819u, 0x2b080808u, 0x08190819u, 0x082b1908u, 0x0819082bu,
    0x19081919u, 0x0819082bu, 0x08080808u, 0x08191908u, 0x08082b08u, 0x08191908u, 0x082b0808u, 0x08191908u,
    0x082b1919u, 0x08191908u, 0x19082b19u, 0x08191908u, 0x2b080808u, 0x08191908u, 0x08192b08u, 0x08191919u,
    0x192b082bu, 0x08191919u, 0x08080808u, 0x0819192bu, 0x0819192bu, 0x0819192bu, 0x08080819u, 0x08192b08u,
    0x08081908u, 0x08192b08u, 0x08190808u, 0x08192b08u, 0x19080808u, 0x08192b08u, 0x2b080819u, 0x08192b08u,
    0x08080808u, 0x08192b19u, 0x08081919u, 0x08192b19u, 0x2b2b0808u, 0x08192b19u, 0x19190819u, 0x08192b2bu,
    0x08080808u, 0x082b0808u, 0x0808082bu, 0x082b0808u, 0x08082b2bu, 0x082b0808u, 0x19081908u, 0x082b0808u,
    0x192b0819u, 0x082b0808u, 0x2b080808u, 0x082b0808u, 0x2b08082bu, 0x082b0808u, 0x082b2b19u, 0x082b0819u,
    0x19082b08u, 0x082b0819u, 0x08080808u, 0x082b082bu, 0x0808082bu, 0x082b082bu, 0x08080819u, 0x082b1908u,
    0x08081908u, 0x082b1908u, 0x08190808u, 0x082b1908u, 0x19080808u, 0x082b1908u, 0x1919192bu, 0x082b1908u,
    0x08080808u, 0x082b1919u, 0x19080819u, 0x082b1919u, 0x192b1908u, 0x082b1919u, 0x2b190808u, 0x082b192bu,
    0x08082b08u, 0x082b2b08u, 0x082b0808u, 0x082b2b08u, 0x2b191908u, 0x082b2b08u, 0x19081908u, 0x082b2b2bu,
    0x08080819u, 0x19080808u, 0x08081908u, 0x19080808u, 0x08190808u, 0x19080808u, 0x08192b08u, 0x19080808u,
    0x082b0819u, 0x19080808u, 0x082b1908u, 0x19080808u, 0x19080808u, 0x19080808u, 0x19082b08u, 0x19080808u,
    0x1919192bu, 0x19080808u, 0x192b0808u, 0x19080808u, 0x2b080819u, 0x19080808u, 0x2b081908u, 0x19080808u,
    0x2b190808u, 0x19080808u, 0x08080808u, 0x19080819u, 0x082b0808u, 0x19080819u, 0x192b0819u, 0x19080819u,
    0x2b080808u, 0x19080819u, 0x2b081919u, 0x19080819u, 0x08080819u, 0x1908082bu, 0x08190808u, 0x1908082bu,
    0x19082b08u, 0x1908082bu, 0x1919192bu, 0x1908082bu, 0x192b2b08u, 0x1908082bu, 0x08080808u, 0x19081908u,
    0x08082b08u, 0x19081908u, 0x082b0808u, 0x19081908u, 0x2b080808u, 0x19081908u, 0x2b192b19u, 0x19081908u,
    0x0819082bu, 0x19081919u, 0x082b1908u, 0x19081919u, 0x08080808u, 0x1908192bu, 0x08080819u, 0x19082b08u,
    0x08081908u, 0x19082b08u, 0x08190808u, 0x19082b08u, 0x19080808u, 0x19082b08u, 0x19081919u, 0x19082b08u,
    0x08080808u, 0x19082b19u, 0x19192b08u, 0x19082b19u, 0x192b0819u, 0x19082b19u, 0x2b08082bu, 0x19082b19u,
    0x19081919u, 0x19082b2bu, 0x2b190808u, 0x19082b2bu, 0x08080808u, 0x19190808u, 0x08082b08u, 0x19190808u,
    0x08190819u, 0x19190808u, 0x08192b19u, 0x19190808u, 0x082b0808u, 0x19190808u, 0x2b080808u, 0x19190808u,
    0x2b082b08u, 0x19190808u, 0x08081908u, 0x19190819u, 0x1908082bu, 0x19190819u, 0x2b2b1908u, 0x19190819u,
    0x2b190819u, 0x1919082bu, 0x2b190808u, 0x19191908u, 0x2b19082bu, 0x19191908u, 0x08082b2bu, 0x19191919u,
    0x08080819u, 0x1919192bu, 0x19191908u, 0x1919192bu, 0x08080808u, 0x19192b08u, 0x08190819u, 0x19192b08u,
    0x08192b19u, 0x19192b08u, 0x192b1908u, 0x19192b08u, 0x19080808u, 0x19192b19u, 0x08082b08u, 0x19192b2bu,
    0x08081908u, 0x192b0808u, 0x08190808u, 0x192b0808u, 0x19080808u, 0x192b0808u, 0x192b2b08u, 0x192b0808u,
    0x08080808u, 0x192b0819u, 0x19191919u, 0x192b0819u, 0x08192b08u, 0x192b082bu, 0x192b0808u, 0x192b082bu,
    0x08080808u, 0x192b1908u, 0x08081919u, 0x192b1908u, 0x08190808u, 0x192b1919u, 0x0819082bu, 0x192b1919u,
    0x2b081908u, 0x192b1919u, 0x1908082bu, 0x192b2b08u, 0x08080808u, 0x2b080808u, 0x0808082bu, 0x2b080808u,
    0x08082b2bu, 0x2b080808u, 0x19080819u, 0x2b080808u, 0x2b08082bu, 0x2b080808u, 0x08081908u, 0x2b080819u,
    0x08192b08u, 0x2b080819u, 0x19080808u, 0x2b080819u, 0x08190819u, 0x2b08082bu, 0x08080819u, 0x2b081908u,
    0x08081908u, 0x2b081908u, 0x08190808u, 0x2b081908u, 0x08191919u, 0x2b081908u, 0x19080808u, 0x2b081908u,
    0x192b0808u, 0x2b081908u, 0x08080808u, 0x2b081919u, 0x1908192bu, 0x2b081919u, 0x2b191908u, 0x2b081919u,
    0x08082b19u, 0x2b08192bu, 0x19080808u, 0x2b08192bu, 0x192b0808u, 0x2b08192bu, 0x0808082bu, 0x2b082b08u,
    0x08081908u, 0x2b082b19u, 0x08190819u, 0x2b082b2bu, 0x08081908u, 0x2b190808u, 0x08190808u, 0x2b190808u,
    0x082b1908u, 0x2b190808u, 0x19080808u, 0x2b190808u, 0x2b2b0819u, 0x2b190808u, 0x0819192bu, 0x2b190819u,
    0x2b080808u, 0x2b190819u, 0x19081919u, 0x2b19082bu, 0x08080808u, 0x2b191908u, 0x082b082bu, 0x2b191908u,
    0x19081908u, 0x2b191908u, 0x19190819u, 0x2b191919u, 0x2b080819u, 0x2b192b08u, 0x082b0808u, 0x2b192b19u,
    0x0808082bu, 0x2b2b0808u, 0x19190808u, 0x2b2b0808u, 0x2b081919u, 0x2b2b0808u, 0x08082b19u, 0x2b2b0819u,
    0x08080808u, 0x2b2b082bu, 0x08192b08u, 0x2b2b1908u, 0x19190808u, 0x2b2b2b08u, 0x08081908u, 0x2b2b2b19u);

// The IQ2_XXS sign pattern of 7 coded bits: bit 7 makes the parity even.
uint keel_iq2xxs_signs(uint code) { return code | ((uint(bitCount(code)) & 1u) << 7); }

#define KEEL_DEQUANT_ROUTINES \
shared uint keel_iq2_grid_shared[512]; \
void keel_iq2_load_grid() { \
    const uint threads = gl_WorkGroupSize.x * gl_WorkGroupSize.y * gl_WorkGroupSize.z; \
    for (uint i = gl_LocalInvocationIndex; i < 512u; i += threads) keel_iq2_grid_shared[i] = keel_iq2xxs_grid[i]; \
    barrier(); \
} \
uint keel_iq2xxs_level(uint g, uint j) { return (keel_iq2_grid_shared[2u * g + j / 4u] >> (8u * (j % 4u))) & 0xffu; } \
float keel_weight_half(uint bank, uint64_t at) { \
    return keel_f16_to_f32(keel_weight_byte(bank, at) | (keel_weight_byte(bank, at + 1) << 8)); \
} \
int keel_weight_i8(uint bank, uint64_t at) { return int(keel_weight_byte(bank, at) << 24) >> 24; } \
float keel_q8_0_value(uint bank, uint64_t block, uint i, float d) { \
    precise float y = float(keel_weight_i8(bank, block + 2 + i)) * d; \
    return y; \
} \
float keel_dequant_q8_0(uint bank, uint64_t block, uint i) { return keel_q8_0_value(bank, block, i, keel_weight_half(bank, block)); } \
float keel_dequant_q4_0(uint bank, uint64_t block, uint i) { \
    const uint packed = keel_weight_byte(bank, block + 2 + (i & 15u)); \
    const int q = int(i < 16u ? (packed & 15u) : (packed >> 4)) - 8; \
    precise float y = float(q) * keel_weight_half(bank, block); \
    return y; \
} \
void keel_q4_K_scale_min(uint bank, uint64_t block, uint g, out uint sc, out uint m) { \
    const uint64_t s = block + 4; \
    if (g < 4u) { \
        sc = keel_weight_byte(bank, s + g) & 63u; \
        m = keel_weight_byte(bank, s + g + 4u) & 63u; \
    } else { \
        sc = (keel_weight_byte(bank, s + g + 4u) & 15u) | ((keel_weight_byte(bank, s + g - 4u) >> 6) << 4); \
        m = (keel_weight_byte(bank, s + g + 4u) >> 4) | ((keel_weight_byte(bank, s + g) >> 6) << 4); \
    } \
} \
uint keel_q4_K_quant(uint bank, uint64_t block, uint i) { \
    const uint g = i / 32u; \
    return (keel_weight_byte(bank, block + 16 + (g / 2u) * 32u + (i % 32u)) >> (4u * (g % 2u))) & 15u; \
} \
/* Sub-block g's scale d1 and minimum m1 of a Q4_K or Q5_K block, and a \
   value of it: d1 * q - m1. */ \
void keel_q4_K_terms(uint bank, uint64_t block, uint g, out float d1, out float m1) { \
    uint sc, m; \
    keel_q4_K_scale_min(bank, block, g, sc, m); \
    precise float d = keel_weight_half(bank, block) * float(sc); \
    precise float n = keel_weight_half(bank, block + 2) * float(m); \
    d1 = d; \
    m1 = n; \
} \
float keel_q4_K_value(float d1, float m1, uint q) { \
    precise float y = d1 * float(q) - m1; \
    return y; \
} \
float keel_dequant_q4_K(uint bank, uint64_t block, uint i) { \
    float d1, m1; \
    keel_q4_K_terms(bank, block, i / 32u, d1, m1); \
    return keel_q4_K_value(d1, m1, keel_q4_K_quant(bank, block, i)); \
} \
float keel_dequant_q2_K(uint bank, uint64_t block, uint i) { \
    const uint n = i / 128u, r = i % 128u, j = r / 32u, half_ = (r % 32u) / 16u, l = r % 16u; \
    const uint sc = keel_weight_byte(bank, block + n * 8u + j * 2u + half_); \
    const uint q = (keel_weight_byte(bank, block + 16u + 32u * n + 16u * half_ + l) >> (2u * j)) & 3u; \
    precise float dl = keel_weight_half(bank, block + 80) * float(sc & 15u); \
    precise float ml = keel_weight_half(bank, block + 82) * float(sc >> 4); \
    precise float y = dl * float(q) - ml; \
    return y; \
} \
float keel_dequant_q8_K(uint bank, uint64_t block, uint i) { \
    const float d = uintBitsToFloat(keel_weight_byte(bank, block) | (keel_weight_byte(bank, block + 1) << 8) | \
                                    (keel_weight_byte(bank, block + 2) << 16) | (keel_weight_byte(bank, block + 3) << 24)); \
    precise float y = d * float(keel_weight_i8(bank, block + 4 + i)); \
    return y; \
} \
/* An IQ2_XXS group of 32 values at q: its sign and scale word, its scale \
   db, and value j of its grid byte l (signs: the word's 7 bits for l). */ \
uint keel_iq2xxs_aux(uint bank, uint64_t q) { \
    return keel_weight_byte(bank, q + 4) | (keel_weight_byte(bank, q + 5) << 8) | (keel_weight_byte(bank, q + 6) << 16) | \
           (keel_weight_byte(bank, q + 7) << 24); \
} \
float keel_iq2xxs_scale(uint bank, uint64_t block, uint aux) { \
    precise float db = keel_weight_half(bank, block) * (0.5f + float(aux >> 28)) * 0.25f; \
    return db; \
} \
float keel_iq2xxs_value(float db, uint grid, uint signs, uint j) { \
    precise float y = db * float(keel_iq2xxs_level(grid, j)) * ((signs & (1u << j)) != 0u ? -1.0f : 1.0f); \
    return y; \
} \
float keel_dequant_iq2_xxs(uint bank, uint64_t block, uint i) { \
    const uint l = (i % 32u) / 8u; \
    const uint64_t q = block + 2 + 8u * (i / 32u); \
    const uint aux = keel_iq2xxs_aux(bank, q); \
    const uint signs = keel_iq2xxs_signs((aux >> (7u * l)) & 127u); \
    return keel_iq2xxs_value(keel_iq2xxs_scale(bank, block, aux), keel_weight_byte(bank, q + l), signs, i % 8u); \
} \
float keel_dequant_q5_K(uint bank, uint64_t block, uint i) { \
    const uint g = i / 32u, l = i % 32u; \
    float d1, m1; \
    keel_q4_K_terms(bank, block, g, d1, m1); \
    const uint low = (keel_weight_byte(bank, block + 48u + 32u * (g / 2u) + l) >> (4u * (g % 2u))) & 15u; \
    const uint high = (keel_weight_byte(bank, block + 16u + l) >> g) & 1u; \
    return keel_q4_K_value(d1, m1, low + 16u * high); \
} \
float keel_dequant_q6_K(uint bank, uint64_t block, uint i) { \
    const uint n = i / 128u, r = i % 128u, quarter = r / 32u, l = r % 32u; \
    const uint low = (keel_weight_byte(bank, block + 64u * n + l + 32u * (quarter % 2u)) >> (4u * (quarter / 2u))) & 15u; \
    const uint high = (keel_weight_byte(bank, block + 128u + 32u * n + l) >> (2u * quarter)) & 3u; \
    const int q = int(low | (high << 4)) - 32; \
    const int sc = keel_weight_i8(bank, block + 192u + 8u * n + l / 16u + 2u * quarter); \
    precise float ds = keel_weight_half(bank, block + 208) * float(sc); \
    precise float y = ds * float(q); \
    return y; \
} \
float keel_dequant_f16(uint bank, uint64_t block, uint i) { return keel_weight_half(bank, block + 2u * i); } \
float keel_dequant_f32(uint bank, uint64_t block, uint i) { \
    const uint64_t at = block + 4u * i; \
    return uintBitsToFloat(keel_weight_byte(bank, at) | (keel_weight_byte(bank, at + 1) << 8) | \
                           (keel_weight_byte(bank, at + 2) << 16) | (keel_weight_byte(bank, at + 3) << 24)); \
}

// keel_part_dot(bank, block, part, x_first): the sum of w * x over the 32
// values from `part` (a multiple of 32) of a weight block, in order, x read
// from VEC[x_first..]; for the row loops that give each lane whole
// sub-blocks (the routed experts' matrix-vector rows). The values are
// DEQUANT's; a Q4_K sub-block's scale, minimum and halves are read once and
// one byte a value (where DEQUANT reads nine a value), a Q8_0 block's scale
// once, an IQ2_XXS group's scale and sign words once and each grid byte
// once for its eight values. KEEL_PART_DOT_ROUTINES follows
// KEEL_DEQUANT_ROUTINES in a kernel's section.
#define KEEL_PART_DOT_ROUTINES(VEC, DEQUANT, BLOCK_VALUES, BLOCK_BYTES) \
float keel_q4_K_part_dot(uint bank, uint64_t block, uint part, uint x_first) { \
    float d1, m1; \
    keel_q4_K_terms(bank, block, part / 32u, d1, m1); \
    precise float p = 0.0f; \
    [[dont_unroll]] for (uint i = 0u; i < 32u; ++i) p = p + keel_q4_K_value(d1, m1, keel_q4_K_quant(bank, block, part + i)) * VEC[x_first + i]; \
    return p; \
} \
float keel_q8_0_part_dot(uint bank, uint64_t block, uint x_first) { \
    const float d = keel_weight_half(bank, block); \
    precise float p = 0.0f; \
    [[dont_unroll]] for (uint i = 0u; i < 32u; ++i) p = p + keel_q8_0_value(bank, block, i, d) * VEC[x_first + i]; \
    return p; \
} \
float keel_iq2_xxs_part_dot(uint bank, uint64_t block, uint part, uint x_first) { \
    const uint64_t q = block + 2 + 8u * (part / 32u); \
    const uint aux = keel_iq2xxs_aux(bank, q); \
    const float db = keel_iq2xxs_scale(bank, block, aux); \
    precise float p = 0.0f; \
    for (uint l = 0u; l < 4u; ++l) { \
        const uint grid = keel_weight_byte(bank, q + l); \
        const uint signs = keel_iq2xxs_signs((aux >> (7u * l)) & 127u); \
        [[dont_unroll]] for (uint j = 0u; j < 8u; ++j) p = p + keel_iq2xxs_value(db, grid, signs, j) * VEC[x_first + l * 8u + j]; \
    } \
    return p; \
} \
float keel_part_dot(uint bank, uint64_t block, uint part, uint x_first) { \
    if (BLOCK_VALUES == 256u && BLOCK_BYTES == 144u) return keel_q4_K_part_dot(bank, block, part, x_first); \
    if (BLOCK_VALUES == 32u && BLOCK_BYTES == 34u) return keel_q8_0_part_dot(bank, block, x_first); \
    if (BLOCK_VALUES == 256u && BLOCK_BYTES == 66u) return keel_iq2_xxs_part_dot(bank, block, part, x_first); \
    precise float p = 0.0f; \
    [[dont_unroll]] for (uint i = 0u; i < 32u; ++i) p = p + DEQUANT(bank, block, part + i) * VEC[x_first + i]; \
    return p; \
}

// The matrix records (layouts as the host's, std430).
#define KEEL_ARGS_MUL_MV_FIELDS \
    int ne00, ne01, ne02; \
    uint64_t nb00, nb01, nb02, nb03; \
    int ne10, ne11, ne12; \
    uint64_t nb10, nb11, nb12, nb13; \
    int ne0, ne1, nr0; \
    int16_t r2, r3;
#define KEEL_ARGS_MUL_MV_EXT_FIELDS \
    int ne00, ne01, ne02; \
    uint64_t nb00, nb01, nb02, nb03; \
    int ne10, ne11, ne12; \
    uint64_t nb10, nb11, nb12, nb13; \
    int ne0, ne1; \
    int16_t r2, r3;
// The grouped matrix-vector record of the attention output's low projection
// (the routed-expert record's layout).
#define KEEL_ARGS_ATTN_OUT_LOW_FIELDS \
    int nei0, nei1; \
    uint64_t nbi1; \
    int ne00, ne01, ne02; \
    uint64_t nb00, nb01, nb02; \
    int ne10, ne11, ne12, ne13; \
    uint64_t nb10, nb11, nb12; \
    int ne0, ne1; \
    uint64_t nb1; \
    int nr0, tp_rank, tp_world, tp_addend, tp_expert_base;
#define KEEL_ARGS_MUL_MM_FIELDS \
    int ne00, ne02; \
    uint64_t nb01, nb02, nb03; \
    int ne12; \
    uint64_t nb10, nb11, nb12, nb13; \
    int ne0, ne1; \
    int16_t r2, r3;

// keel_simd_sum of NR0 values a lane at once: the same butterfly steps and
// additions for each row (so each row has keel_simd_sum's bits), with one
// barrier pair a step for all the rows instead of one for each. Declared in
// a kernel's section for a local size of LANES.
#define KEEL_SIMD_SUM_ROWS(NR0, LANES) \
shared float keel_row_lanes[NR0 * LANES]; \
void keel_simd_sum_rows(inout float v[NR0]) { \
    const uint lane = gl_LocalInvocationIndex; \
    for (uint step = 16u; step > 0u; step >>= 1) { \
        for (uint r = 0u; r < NR0; ++r) keel_row_lanes[r * LANES + lane] = v[r]; \
        barrier(); \
        for (uint r = 0u; r < NR0; ++r) v[r] = v[r] + keel_row_lanes[r * LANES + (lane ^ step)]; \
        barrier(); \
    } \
}

// keel_simd_sum's result, in lane 0, over the 32 values at ARRAY[first..]
// of which only the first n (at most 8) count, the rest being zero: its
// steps 16 and 8 add only zeros (kept, as they turn -0 into +0), then steps
// 4, 2 and 1 in the butterfly's order; one thread, no barrier.
#define KEEL_SIMD_SUM_FIRST8(ARRAY) \
float keel_simd_sum_first8(uint first, uint n) { \
    float t[8]; \
    [[unroll]] for (uint i = 0u; i < 8u; ++i) { \
        precise float v = (i < n ? ARRAY[first + i] : 0.0f) + 0.0f; \
        precise float w = v + 0.0f; \
        t[i] = w; \
    } \
    [[unroll]] for (uint step = 4u; step > 0u; step >>= 1) { \
        [[unroll]] for (uint i = 0u; i < step; ++i) { \
            precise float v = t[i] + t[i + step]; \
            t[i] = v; \
        } \
    } \
    return t[0]; \
}

// ---------------------------------------------------------------------------
// Q8_0 matrix-vector kernels: threadgroup x covers NR0 output rows of
// activation row y with `nsg` simdgroups of 32 lanes. Lane l of simdgroup s
// takes block s*8 + l/4 (then every nsg*8-th block) and its eight values
// (l % 4)*8..+7, summing qs*x in F32 and multiplying by d; lane sums meet in
// the simdgroup butterfly's sum as its lane 0 has it (the pairwise tree
// over the 32 lanes, added in place in shared memory by one invocation a
// row and simdgroup: two barriers in all where the butterfly took two a
// step, and a rows x 32 group of mostly idle lanes is not held at ten),
// simdgroup sums in shared memory (rows x 32), and a second butterfly adds
// them (as invocation 0 has it: keel_simd_sum_first8; only invocation 0
// holds the rows' sums). KEEL_Q8_0_MV_ROUTINES(NR0) gives every kernel of
// this traversal (the pair, the shared expert's gate/up SwiGLU and
// the hyper-connection fusions of dsv4_misc.metal) the same two routines,
// over a kernel's `x`, `w_binding`, `nsg`, keel_weight_word (word `word`
// of bank `bank`) and keel_weight_byte. A lane reads its eight quants as
// two or three whole words rather than byte by byte: the same values and
// additions, so the same bits.
#define KEEL_Q8_0_MV_ROUTINES(NR0) \
shared float simd_sums[NR0 * 32u]; \
KEEL_SIMD_SUM_FIRST8(simd_sums) \
uint[2] keel_q8_0_lane_quants(uint bank, uint64_t at) { \
    const uint64_t word = at >> 2; \
    const uint shift = 8u * uint(at & 3u); \
    const uint w0 = keel_weight_word(bank, word), w1 = keel_weight_word(bank, word + 1u); \
    if (shift == 0u) return uint[2](w0, w1); \
    const uint w2 = keel_weight_word(bank, word + 2u); \
    return uint[2]((w0 >> shift) | (w1 << (32u - shift)), (w1 >> shift) | (w2 << (32u - shift))); \
} \
void lane_sums(uint bank, uint64_t w_first, int ne00, int ne01, uint64_t nb01, uint first_row, uint64_t x_first, out float sums[NR0]) { \
    const uint lane = gl_LocalInvocationID.x; \
    const uint sg = gl_LocalInvocationID.y; \
    const uint blocks = uint(ne00) / 32u; \
    for (uint r = 0u; r < NR0; ++r) sums[r] = 0.0f; \
    if (sg >= uint(nsg)) return; \
    for (uint b = sg * 8u + lane / 4u; b < blocks; b += uint(nsg) * 8u) { \
        const uint v = (lane % 4u) * 8u; \
        float xs[8]; \
        for (uint i = 0u; i < 8u; ++i) xs[i] = x[uint(x_first + b * 32u + v + i)]; \
        for (uint r = 0u; r < NR0; ++r) { \
            const uint row = first_row + r; \
            if (row >= uint(ne01)) break; \
            const uint64_t block = w_first + uint64_t(row) * nb01 + uint64_t(b) * 34u; \
            const uint quants[2] = keel_q8_0_lane_quants(bank, block + 2u + v); \
            precise float q = 0.0f; \
            for (uint i = 0u; i < 8u; ++i) q += float(bitfieldExtract(int(quants[i / 4u]), int(8u * (i % 4u)), 8)) * xs[i]; \
            precise float s = sums[r] + q * keel_weight_half(bank, block); \
            sums[r] = s; \
        } \
    } \
} \
shared float keel_row_lanes[NR0 * 256u]; \
float keel_lane_tree(uint first) { \
    for (uint step = 16u; step > 0u; step >>= 1) { \
        for (uint i = 0u; i < step; ++i) { \
            precise float v = keel_row_lanes[first + i] + keel_row_lanes[first + i + step]; \
            keel_row_lanes[first + i] = v; \
        } \
    } \
    return keel_row_lanes[first]; \
} \
void reduce_rows(inout float sums[NR0]) { \
    const uint tid = gl_LocalInvocationIndex; \
    for (uint r = 0u; r < NR0; ++r) keel_row_lanes[r * 256u + tid] = sums[r]; \
    barrier(); \
    if (tid < NR0 * uint(nsg)) { \
        const uint r = tid / uint(nsg), sg = tid % uint(nsg); \
        simd_sums[r * 32u + sg] = keel_lane_tree(r * 256u + sg * 32u); \
    } \
    barrier(); \
    if (tid == 0u) { \
        for (uint r = 0u; r < NR0; ++r) sums[r] = keel_simd_sum_first8(r * 32u, uint(nsg)); \
    } \
    barrier(); \
}

#ifdef KEEL_KERNEL_kernel_mul_mv_q8_0_f32
#define KEEL_MV_Q8_0
#define KEEL_MV_NR0 2u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_q8_0_f32_r4
#define KEEL_MV_Q8_0
#define KEEL_MV_NR0 4u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_q8_0_f32_nr4
#define KEEL_MV_Q8_0
#define KEEL_MV_NR0 4u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_q8_0_f32_pair
#define KEEL_MV_Q8_0
#define KEEL_MV_Q8_0_PAIR
#define KEEL_MV_NR0 2u
#endif
// The shared expert's gate and up rows of one activation row with the
// clamped SwiGLU: mid = silu(g') u', g' = min(g, L), u' = clamp(u, -L, L)
// when L > 1e-6; the _mid kernels store only mid.
#ifdef KEEL_KERNEL_kernel_dsv4_shared_gate_up_swiglu_q8_0
#define KEEL_MV_Q8_0
#define KEEL_MV_Q8_0_SWIGLU
#define KEEL_MV_Q8_0_STORE_GATE_UP
#define KEEL_MV_NR0 2u
#endif
#ifdef KEEL_KERNEL_kernel_dsv4_shared_gate_up_swiglu_q8_0_r4
#define KEEL_MV_Q8_0
#define KEEL_MV_Q8_0_SWIGLU
#define KEEL_MV_Q8_0_STORE_GATE_UP
#define KEEL_MV_NR0 4u
#endif
#ifdef KEEL_KERNEL_kernel_dsv4_shared_mid_swiglu_q8_0
#define KEEL_MV_Q8_0
#define KEEL_MV_Q8_0_SWIGLU
#define KEEL_MV_NR0 2u
#endif
#ifdef KEEL_KERNEL_kernel_dsv4_shared_mid_swiglu_q8_0_r4
#define KEEL_MV_Q8_0
#define KEEL_MV_Q8_0_SWIGLU
#define KEEL_MV_NR0 4u
#endif

// The attention output's low projection: layer z is token z / nei0, group
// z % nei0; the group's block of rows (nb02 bytes apart) times its heads
// (nb11 apart, tokens nb12 apart) into low[t][g] (rank = ne0 values,
// ne1 groups a token), by the Q8_0 traversal with two rows a threadgroup.
#ifdef KEEL_KERNEL_kernel_dsv4_attn_out_low_q8_0_f32
#define KEEL_MV_Q8_0
#define KEEL_MV_Q8_0_GROUPED
#define KEEL_MV_NR0 2u
#endif

// The clamped SwiGLU of the shared expert (limit L).
float keel_swiglu_clamped(float g, float u, float limit) {
    if (limit > 1e-6f) {
        g = min(g, limit);
        u = clamp(u, -limit, limit);
    }
    precise float silu = g / (1.0f + exp(-g));
    precise float y = silu * u;
    return y;
}

#ifdef KEEL_MV_Q8_0
layout(constant_id = FC_MUL_MV) const int16_t nsg = int16_t(4);
layout(local_size_x = 32, local_size_y = 8) in;
#if defined(KEEL_MV_Q8_0_GROUPED)
layout(std430, binding = 0) readonly buffer Args { KEEL_ARGS_ATTN_OUT_LOW_FIELDS } args_g;
layout(std430, binding = 1) readonly buffer WeightsA { uint wa[]; };
layout(std430, binding = 2) readonly buffer X { float x[]; };
layout(std430, binding = 3) buffer OutA { float out_a[]; };
const uint w_binding[2] = uint[2](1u, 1u);
#elif defined(KEEL_MV_Q8_0_PAIR)
layout(std430, binding = 0) readonly buffer ArgsA { KEEL_ARGS_MUL_MV_FIELDS } args_a;
layout(std430, binding = 1) readonly buffer ArgsB { KEEL_ARGS_MUL_MV_FIELDS } args_b;
layout(std430, binding = 2) readonly buffer WeightsA { uint wa[]; };
layout(std430, binding = 3) readonly buffer WeightsB { uint wb[]; };
layout(std430, binding = 4) readonly buffer X { float x[]; };
layout(std430, binding = 5) buffer OutA { float out_a[]; };
layout(std430, binding = 6) buffer OutB { float out_b[]; };
const uint x_binding = 4u;
const uint w_binding[2] = uint[2](2u, 3u);
#elif defined(KEEL_MV_Q8_0_SWIGLU)
layout(std430, binding = 0) readonly buffer ArgsA { KEEL_ARGS_MUL_MV_FIELDS } args_a;
layout(std430, binding = 1) readonly buffer WeightsA { uint wa[]; };
layout(std430, binding = 2) readonly buffer WeightsB { uint wb[]; };
layout(std430, binding = 3) readonly buffer X { float x[]; };
layout(std430, binding = 4) buffer OutA { float out_a[]; };
layout(std430, binding = 5) buffer OutB { float out_b[]; };
layout(std430, binding = 6) buffer Mid { float mid[]; };
layout(std430, binding = 7) readonly buffer Limit { float limit; };
const uint x_binding = 3u;
const uint w_binding[2] = uint[2](1u, 2u);
#else
layout(std430, binding = 0) readonly buffer ArgsA { KEEL_ARGS_MUL_MV_FIELDS } args_a;
layout(std430, binding = 1) readonly buffer WeightsA { uint wa[]; };
layout(std430, binding = 2) readonly buffer X { float x[]; };
layout(std430, binding = 3) buffer OutA { float out_a[]; };
const uint x_binding = 2u;
const uint w_binding[2] = uint[2](1u, 1u);
#endif
#if defined(KEEL_MV_Q8_0_PAIR) || defined(KEEL_MV_Q8_0_SWIGLU)
uint keel_weight_word(uint bank, uint64_t word) { return bank == 0u ? wa[uint(word)] : wb[uint(word)]; }
#else
uint keel_weight_word(uint bank, uint64_t word) { return wa[uint(word)]; }
#endif
uint keel_weight_byte(uint bank, uint64_t at) { return (keel_weight_word(bank, at >> 2) >> (8u * uint(at & 3u))) & 0xffu; }
KEEL_DEQUANT_ROUTINES
KEEL_Q8_0_MV_ROUTINES(KEEL_MV_NR0)

#ifdef KEEL_MV_Q8_0_GROUPED
void main() {
    const uint t = gl_WorkGroupID.z / uint(args_g.nei0), g = gl_WorkGroupID.z % uint(args_g.nei0);
    const uint first_row = gl_WorkGroupID.x * KEEL_MV_NR0;
    const uint64_t w_first = keel_pc.offset[1] + uint64_t(g) * args_g.nb02;
    const uint64_t x_first = (keel_pc.offset[2] + uint64_t(g) * args_g.nb11 + uint64_t(t) * args_g.nb12) / 4u;
    float sums[KEEL_MV_NR0];
    lane_sums(0u, w_first, args_g.ne00, args_g.ne01, args_g.nb01, first_row, x_first, sums);
    reduce_rows(sums);
    if (gl_LocalInvocationIndex != 0u) return;
    const uint first = keel_pc.offset[3] / 4u + (g + t * uint(args_g.ne1)) * uint(args_g.ne0);
    for (uint r = 0u; r < KEEL_MV_NR0; ++r) {
        if (first_row + r < uint(args_g.ne01)) out_a[first + first_row + r] = sums[r];
    }
}
#else
void main() {
    const uint t = gl_WorkGroupID.y;
    const uint first_row = gl_WorkGroupID.x * KEEL_MV_NR0;
    const uint64_t x_first = (keel_pc.offset[x_binding] + uint64_t(t) * args_a.nb11) / 4u;
    const uint rows = uint(args_a.ne01);
    float sums[KEEL_MV_NR0];
    lane_sums(0u, keel_pc.offset[w_binding[0]], args_a.ne00, args_a.ne01, args_a.nb01, first_row, x_first, sums);
    reduce_rows(sums);
#ifdef KEEL_MV_Q8_0_SWIGLU
    float up_sums[KEEL_MV_NR0];
    lane_sums(1u, keel_pc.offset[w_binding[1]], args_a.ne00, args_a.ne01, args_a.nb01, first_row, x_first, up_sums);
    reduce_rows(up_sums);
    if (gl_LocalInvocationIndex != 0u) return;
    for (uint r = 0u; r < KEEL_MV_NR0; ++r) {
        const uint row = first_row + r;
        if (row >= rows) continue;
#ifdef KEEL_MV_Q8_0_STORE_GATE_UP
        out_a[keel_pc.offset[4] / 4u + row] = sums[r];
        out_b[keel_pc.offset[5] / 4u + row] = up_sums[r];
#endif
        mid[keel_pc.offset[6] / 4u + row] = keel_swiglu_clamped(sums[r], up_sums[r], limit);
    }
#else
    if (gl_LocalInvocationIndex == 0u) {
        const uint64_t first = (keel_pc.offset[x_binding + 1u] + uint64_t(t) * uint64_t(args_a.ne0) * 4u) / 4u;
        for (uint r = 0u; r < KEEL_MV_NR0; ++r) {
            if (first_row + r < rows) out_a[uint(first + first_row + r)] = sums[r];
        }
    }
#ifdef KEEL_MV_Q8_0_PAIR
    if (first_row >= uint(args_b.ne01)) return;  // the whole group: no B row
    lane_sums(1u, keel_pc.offset[w_binding[1]], args_b.ne00, args_b.ne01, args_b.nb01, first_row, x_first, sums);
    reduce_rows(sums);
    if (gl_LocalInvocationIndex == 0u) {
        const uint first = keel_pc.offset[6] / 4u;
        for (uint r = 0u; r < KEEL_MV_NR0; ++r) {
            if (first_row + r < uint(args_b.ne01)) out_b[first + first_row + r] = sums[r];
        }
    }
#endif
#endif
}
#endif
#endif

// ---------------------------------------------------------------------------
// Small-batch matrix-vector kernels kernel_mul_mv_ext_<type>_f32_r1_<r>: two
// simdgroups, each handling 32/nxpsg weight rows with nxpsg lanes per row,
// so a threadgroup covers 4 (nxpsg 16) or 8 (nxpsg 8) rows and r activation
// rows from y*r. A lane dequantises four values at a time (chunks c, c +
// nxpsg, ...), dots them with the four matching values of each activation
// row, and the row's lanes combine by xor shuffles; the first lane writes.
#ifdef KEEL_KERNEL_kernel_mul_mv_ext_q8_0_f32_r1_2
#define KEEL_MV_EXT
#define KEEL_EXT_R 2u
#define KEEL_DEQUANT keel_dequant_q8_0
#define KEEL_BLOCK_VALUES 32u
#define KEEL_BLOCK_BYTES 34u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_ext_q8_0_f32_r1_3
#define KEEL_MV_EXT
#define KEEL_EXT_R 3u
#define KEEL_DEQUANT keel_dequant_q8_0
#define KEEL_BLOCK_VALUES 32u
#define KEEL_BLOCK_BYTES 34u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_ext_q8_0_f32_r1_4
#define KEEL_MV_EXT
#define KEEL_EXT_R 4u
#define KEEL_DEQUANT keel_dequant_q8_0
#define KEEL_BLOCK_VALUES 32u
#define KEEL_BLOCK_BYTES 34u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_ext_q8_0_f32_r1_5
#define KEEL_MV_EXT
#define KEEL_EXT_R 5u
#define KEEL_DEQUANT keel_dequant_q8_0
#define KEEL_BLOCK_VALUES 32u
#define KEEL_BLOCK_BYTES 34u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_ext_q4_K_f32_r1_1
#define KEEL_MV_EXT
#define KEEL_EXT_R 1u
#define KEEL_DEQUANT keel_dequant_q4_K
#define KEEL_BLOCK_VALUES 256u
#define KEEL_BLOCK_BYTES 144u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_ext_q4_K_f32_r1_2
#define KEEL_MV_EXT
#define KEEL_EXT_R 2u
#define KEEL_DEQUANT keel_dequant_q4_K
#define KEEL_BLOCK_VALUES 256u
#define KEEL_BLOCK_BYTES 144u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_ext_q4_K_f32_r1_3
#define KEEL_MV_EXT
#define KEEL_EXT_R 3u
#define KEEL_DEQUANT keel_dequant_q4_K
#define KEEL_BLOCK_VALUES 256u
#define KEEL_BLOCK_BYTES 144u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_ext_q4_K_f32_r1_4
#define KEEL_MV_EXT
#define KEEL_EXT_R 4u
#define KEEL_DEQUANT keel_dequant_q4_K
#define KEEL_BLOCK_VALUES 256u
#define KEEL_BLOCK_BYTES 144u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_ext_q4_K_f32_r1_5
#define KEEL_MV_EXT
#define KEEL_EXT_R 5u
#define KEEL_DEQUANT keel_dequant_q4_K
#define KEEL_BLOCK_VALUES 256u
#define KEEL_BLOCK_BYTES 144u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_ext_q4_0_f32_r1_1
#define KEEL_MV_EXT
#define KEEL_EXT_R 1u
#define KEEL_DEQUANT keel_dequant_q4_0
#define KEEL_BLOCK_VALUES 32u
#define KEEL_BLOCK_BYTES 18u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_ext_q4_0_f32_r1_2
#define KEEL_MV_EXT
#define KEEL_EXT_R 2u
#define KEEL_DEQUANT keel_dequant_q4_0
#define KEEL_BLOCK_VALUES 32u
#define KEEL_BLOCK_BYTES 18u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_ext_q4_0_f32_r1_3
#define KEEL_MV_EXT
#define KEEL_EXT_R 3u
#define KEEL_DEQUANT keel_dequant_q4_0
#define KEEL_BLOCK_VALUES 32u
#define KEEL_BLOCK_BYTES 18u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_ext_q4_0_f32_r1_4
#define KEEL_MV_EXT
#define KEEL_EXT_R 4u
#define KEEL_DEQUANT keel_dequant_q4_0
#define KEEL_BLOCK_VALUES 32u
#define KEEL_BLOCK_BYTES 18u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_ext_q4_0_f32_r1_5
#define KEEL_MV_EXT
#define KEEL_EXT_R 5u
#define KEEL_DEQUANT keel_dequant_q4_0
#define KEEL_BLOCK_VALUES 32u
#define KEEL_BLOCK_BYTES 18u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_ext_f16_f32_r1_2
#define KEEL_MV_EXT
#define KEEL_EXT_R 2u
#define KEEL_DEQUANT keel_dequant_f16
#define KEEL_BLOCK_VALUES 1u
#define KEEL_BLOCK_BYTES 2u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_ext_f16_f32_r1_3
#define KEEL_MV_EXT
#define KEEL_EXT_R 3u
#define KEEL_DEQUANT keel_dequant_f16
#define KEEL_BLOCK_VALUES 1u
#define KEEL_BLOCK_BYTES 2u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_ext_f16_f32_r1_4
#define KEEL_MV_EXT
#define KEEL_EXT_R 4u
#define KEEL_DEQUANT keel_dequant_f16
#define KEEL_BLOCK_VALUES 1u
#define KEEL_BLOCK_BYTES 2u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_ext_f16_f32_r1_5
#define KEEL_MV_EXT
#define KEEL_EXT_R 5u
#define KEEL_DEQUANT keel_dequant_f16
#define KEEL_BLOCK_VALUES 1u
#define KEEL_BLOCK_BYTES 2u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_ext_f32_f32_r1_2
#define KEEL_MV_EXT
#define KEEL_EXT_R 2u
#define KEEL_DEQUANT keel_dequant_f32
#define KEEL_BLOCK_VALUES 1u
#define KEEL_BLOCK_BYTES 4u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_ext_f32_f32_r1_3
#define KEEL_MV_EXT
#define KEEL_EXT_R 3u
#define KEEL_DEQUANT keel_dequant_f32
#define KEEL_BLOCK_VALUES 1u
#define KEEL_BLOCK_BYTES 4u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_ext_f32_f32_r1_4
#define KEEL_MV_EXT
#define KEEL_EXT_R 4u
#define KEEL_DEQUANT keel_dequant_f32
#define KEEL_BLOCK_VALUES 1u
#define KEEL_BLOCK_BYTES 4u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_ext_f32_f32_r1_5
#define KEEL_MV_EXT
#define KEEL_EXT_R 5u
#define KEEL_DEQUANT keel_dequant_f32
#define KEEL_BLOCK_VALUES 1u
#define KEEL_BLOCK_BYTES 4u
#endif

#ifdef KEEL_KERNEL_kernel_mul_mv_ext_q8_0_pair_swiglu_f32_r1_2
#define KEEL_MV_EXT
#define KEEL_MV_EXT_PAIR
#define KEEL_EXT_R 2u
#define KEEL_DEQUANT keel_dequant_q8_0
#define KEEL_BLOCK_VALUES 32u
#define KEEL_BLOCK_BYTES 34u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_ext_q8_0_pair_swiglu_f32_r1_3
#define KEEL_MV_EXT
#define KEEL_MV_EXT_PAIR
#define KEEL_EXT_R 3u
#define KEEL_DEQUANT keel_dequant_q8_0
#define KEEL_BLOCK_VALUES 32u
#define KEEL_BLOCK_BYTES 34u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_ext_q8_0_pair_swiglu_f32_r1_4
#define KEEL_MV_EXT
#define KEEL_MV_EXT_PAIR
#define KEEL_EXT_R 4u
#define KEEL_DEQUANT keel_dequant_q8_0
#define KEEL_BLOCK_VALUES 32u
#define KEEL_BLOCK_BYTES 34u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_ext_q8_0_pair_swiglu_f32_r1_5
#define KEEL_MV_EXT
#define KEEL_MV_EXT_PAIR
#define KEEL_EXT_R 5u
#define KEEL_DEQUANT keel_dequant_q8_0
#define KEEL_BLOCK_VALUES 32u
#define KEEL_BLOCK_BYTES 34u
#endif
// The pair form (the shared expert's rows): gate and up weights share each
// activation chunk; the row's first lane stores gate, up and the clamped
// SwiGLU.
#ifdef KEEL_MV_EXT
layout(constant_id = FC_MUL_MV) const int16_t nsg = int16_t(2);
layout(constant_id = FC_MUL_MV + 1) const int16_t nxpsg = int16_t(8);
layout(local_size_x = 32, local_size_y = 2) in;
layout(std430, binding = 0) readonly buffer Args { KEEL_ARGS_MUL_MV_EXT_FIELDS } args;
#ifdef KEEL_MV_EXT_PAIR
layout(std430, binding = 1) readonly buffer WeightsA { uint wa[]; };
layout(std430, binding = 2) readonly buffer WeightsB { uint wb[]; };
layout(std430, binding = 3) readonly buffer X { float x[]; };
layout(std430, binding = 4) buffer OutA { float out_a[]; };
layout(std430, binding = 5) buffer OutB { float out_b[]; };
layout(std430, binding = 6) buffer Mid { float mid[]; };
layout(std430, binding = 7) readonly buffer Limit { float limit; };
uint keel_weight_byte(uint bank, uint64_t at) {
    const uint word = bank == 0u ? wa[uint(at >> 2)] : wb[uint(at >> 2)];
    return (word >> (8u * uint(at & 3u))) & 0xffu;
}
const uint banks = 1u + 1u, x_binding = 3u, w_binding[2] = uint[2](1u, 2u), out_binding[2] = uint[2](4u, 5u);
#else
layout(std430, binding = 1) readonly buffer WeightsA { uint wa[]; };
layout(std430, binding = 2) readonly buffer X { float x[]; };
layout(std430, binding = 3) buffer OutA { float out_a[]; };
uint keel_weight_byte(uint bank, uint64_t at) { return (wa[uint(at >> 2)] >> (8u * uint(at & 3u))) & 0xffu; }
const uint banks = 1u, x_binding = 2u, w_binding[2] = uint[2](1u, 1u), out_binding[2] = uint[2](3u, 3u);
#endif
KEEL_DEQUANT_ROUTINES
KEEL_SIMD_ROUTINES(64)

void main() {
    const uint lane = gl_LocalInvocationID.x;
    const uint per_row = uint(nxpsg);
    const uint rows_per_sg = 32u / per_row;
    const uint row = gl_WorkGroupID.x * 2u * rows_per_sg + gl_LocalInvocationID.y * rows_per_sg + lane / per_row;
    const uint t0 = gl_WorkGroupID.y * KEEL_EXT_R;
    const uint64_t x0 = keel_pc.offset[x_binding] / 4u;
    float acc[2][KEEL_EXT_R];
    for (uint bank = 0u; bank < banks; ++bank) {
        for (uint r = 0u; r < KEEL_EXT_R; ++r) acc[bank][r] = 0.0f;
        if (row >= uint(args.ne01)) continue;
        const uint64_t w_row = keel_pc.offset[w_binding[bank]] + uint64_t(row) * args.nb01;
        for (uint c = lane % per_row; c < uint(args.ne00) / 4u; c += per_row) {
            float wv[4];
            for (uint i = 0u; i < 4u; ++i) {
                const uint k = 4u * c + i;
                wv[i] = KEEL_DEQUANT(bank, w_row + uint64_t(k / KEEL_BLOCK_VALUES) * KEEL_BLOCK_BYTES, k % KEEL_BLOCK_VALUES);
            }
            for (uint r = 0u; r < KEEL_EXT_R; ++r) {
                if (t0 + r >= uint(args.ne11)) break;
                const uint xi = uint(x0 + (uint64_t(t0 + r) * args.nb11) / 4u) + 4u * c;
                precise float d = wv[0] * x[xi] + wv[1] * x[xi + 1u] + wv[2] * x[xi + 2u] + wv[3] * x[xi + 3u];
                precise float s = acc[bank][r] + d;
                acc[bank][r] = s;
            }
        }
    }
    for (uint bank = 0u; bank < banks; ++bank) {
        for (uint r = 0u; r < KEEL_EXT_R; ++r) {
            for (uint m = per_row / 2u; m > 0u; m >>= 1) {
                precise float s = acc[bank][r] + keel_simd_shuffle_xor(acc[bank][r], m);
                acc[bank][r] = s;
            }
        }
    }
    if (row >= uint(args.ne01) || lane % per_row != 0u) return;
    for (uint r = 0u; r < KEEL_EXT_R; ++r) {
        if (t0 + r >= uint(args.ne11)) continue;
        const uint at = (t0 + r) * uint(args.ne0) + row;
        out_a[keel_pc.offset[out_binding[0]] / 4u + at] = acc[0][r];
#ifdef KEEL_MV_EXT_PAIR
        out_b[keel_pc.offset[out_binding[1]] / 4u + at] = acc[1][r];
        mid[keel_pc.offset[6] / 4u + at] = keel_swiglu_clamped(acc[0][r], acc[1][r], limit);
#endif
    }
}
#endif

// ---------------------------------------------------------------------------
// Tile kernels kernel_mul_mm_<type>_f32: threadgroup (x, y) computes 64
// weight rows from y*64 by 32 activation rows from x*32, in reduction steps
// of 32. Each step stages the weight tile as half (half(dequantised value))
// and the activation tile as half, then every thread adds, for its row and
// its 16 activation rows, the step's 32 products to an F32 sum. With bc_inp
// staged values past ne00 are zero; with bc_out only rows and activation
// rows that exist are read and written; the sums of the activation rows
// past the tile's `columns` (rows that do not exist, as in a short batch)
// are not made. The routine is shared with the expert-grouped tiles of
// moe.metal (keel_tile_*, two weight banks for the fused gate/up tile).
#define KEEL_TILE_ROUTINES \
shared float keel_tile_w[2 * 64 * 32]; \
shared float keel_tile_x[32 * 32]; \
float keel_tile_half(float v) { return keel_f16_to_f32(uint(keel_f32_to_f16(v))); } \
void keel_tile_step(uint thread, uint bank, uint columns, inout float acc[16]) { \
    const uint row = thread % 64u; \
    const uint first = (thread / 64u) * 16u; \
    for (uint j = 0u; j < 16u && first + j < columns; ++j) { \
        precise float s = 0.0f; \
        for (uint k = 0u; k < 32u; ++k) s += keel_tile_w[bank * 2048u + row * 32u + k] * keel_tile_x[(first + j) * 32u + k]; \
        precise float a = acc[j] + s; \
        acc[j] = a; \
    } \
}

#ifdef KEEL_KERNEL_kernel_mul_mm_q8_0_f32
#define KEEL_MM
#define KEEL_DEQUANT keel_dequant_q8_0
#define KEEL_BLOCK_VALUES 32u
#define KEEL_BLOCK_BYTES 34u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mm_q4_0_f32
#define KEEL_MM
#define KEEL_DEQUANT keel_dequant_q4_0
#define KEEL_BLOCK_VALUES 32u
#define KEEL_BLOCK_BYTES 18u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mm_q4_K_f32
#define KEEL_MM
#define KEEL_DEQUANT keel_dequant_q4_K
#define KEEL_BLOCK_VALUES 256u
#define KEEL_BLOCK_BYTES 144u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mm_f16_f32
#define KEEL_MM
#define KEEL_DEQUANT keel_dequant_f16
#define KEEL_BLOCK_VALUES 1u
#define KEEL_BLOCK_BYTES 2u
#endif
// The F16 tile with each activation row multiplied by its scale (binding 4)
// in F32 before the half rounding: W (x scale) without the scaled rows.
#ifdef KEEL_KERNEL_kernel_mul_mm_f16_f32_scaled
#define KEEL_MM
#define KEEL_MM_SCALED
#define KEEL_DEQUANT keel_dequant_f16
#define KEEL_BLOCK_VALUES 1u
#define KEEL_BLOCK_BYTES 2u
#endif

#ifdef KEEL_MM
layout(constant_id = FC_MUL_MM) const bool bc_inp = false;
layout(constant_id = FC_MUL_MM + 1) const bool bc_out = false;
layout(local_size_x = 128) in;
layout(std430, binding = 0) readonly buffer Args { KEEL_ARGS_MUL_MM_FIELDS } args;
layout(std430, binding = 1) readonly buffer Weights { uint w[]; };
layout(std430, binding = 2) readonly buffer X { float x[]; };
layout(std430, binding = 3) buffer Out { float dst[]; };
#ifdef KEEL_MM_SCALED
layout(std430, binding = 4) readonly buffer Scales { float scales[]; };
#endif
uint keel_weight_byte(uint bank, uint64_t at) { return (w[uint(at >> 2)] >> (8u * uint(at & 3u))) & 0xffu; }
KEEL_DEQUANT_ROUTINES
KEEL_TILE_ROUTINES

void main() {
    const uint thread = gl_LocalInvocationID.x;
    const uint t0 = gl_WorkGroupID.x * 32u;
    const uint r0 = gl_WorkGroupID.y * 64u;
    const uint ne00 = uint(args.ne00);
    const uint64_t x0 = keel_pc.offset[2] / 4u;
    const uint columns = min(32u, uint(args.ne1) - t0);
    float acc[16];
    for (uint j = 0u; j < 16u; ++j) acc[j] = 0.0f;
    for (uint k0 = 0u; k0 < ne00; k0 += 32u) {
        for (uint e = thread; e < 64u * 32u; e += 128u) {
            const uint o = r0 + e / 32u;
            const uint k = k0 + e % 32u;
            float v = 0.0f;
            if ((!bc_out || o < uint(args.ne0)) && (!bc_inp || k < ne00)) {
                v = KEEL_DEQUANT(0u, keel_pc.offset[1] + uint64_t(o) * args.nb01 + uint64_t(k / KEEL_BLOCK_VALUES) * KEEL_BLOCK_BYTES,
                                 k % KEEL_BLOCK_VALUES);
            }
            keel_tile_w[e] = keel_tile_half(v);
        }
        for (uint e = thread; e < 32u * 32u; e += 128u) {
            const uint t = t0 + e / 32u;
            const uint k = k0 + e % 32u;
            float v = 0.0f;
            if ((!bc_out || t < uint(args.ne1)) && (!bc_inp || k < ne00)) {
                v = x[uint(x0 + (uint64_t(t) * args.nb11) / 4u) + k];
#ifdef KEEL_MM_SCALED
                precise float scaled = v * scales[keel_pc.offset[4] / 4u + t];
                v = scaled;
#endif
            }
            keel_tile_x[e] = keel_tile_half(v);
        }
        barrier();
        keel_tile_step(thread, 0u, columns, acc);
        barrier();
    }
    const uint o = r0 + thread % 64u;
    const uint first = keel_pc.offset[3] / 4u;
    for (uint j = 0u; j < 16u; ++j) {
        const uint t = t0 + (thread / 64u) * 16u + j;
        if (!bc_out || (t < uint(args.ne1) && o < uint(args.ne0))) dst[first + t * uint(args.ne0) + o] = acc[j];
    }
}
#endif

// ---------------------------------------------------------------------------
// F16 and F32 matrix-vector kernels: threadgroup x covers nr0 (2 or 4) rows
// of activation row y with nsg simdgroups. The row is walked in chunks of
// CHUNK values (32, or 64 for the "_4" kernels that take sixteen values per
// lane as four 4-wide dots): lane l of simdgroup s takes chunk s*8 + l/4 and
// its values (l % 4)*CHUNK/4.., then every nsg*8-th chunk; values past the
// last whole chunk are taken one per thread. Reduction as the Q8_0 kernels.
// The pair kernel walks two weights of the same shape sharing the loads.
#ifdef KEEL_KERNEL_kernel_mul_mv_f16_f32
#define KEEL_MV_PLAIN
#define KEEL_DEQUANT keel_dequant_f16
#define KEEL_VALUE_BYTES 2u
#define KEEL_CHUNK 32u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_f16_f32_4
#define KEEL_MV_PLAIN
#define KEEL_DEQUANT keel_dequant_f16
#define KEEL_VALUE_BYTES 2u
#define KEEL_CHUNK 64u
#define KEEL_CHUNK_WIDE
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_f16_f32_pair_4
#define KEEL_MV_PLAIN
#define KEEL_MV_PLAIN_PAIR
#define KEEL_DEQUANT keel_dequant_f16
#define KEEL_VALUE_BYTES 2u
#define KEEL_CHUNK 64u
#define KEEL_CHUNK_WIDE
#endif
// The pair kernel fused with the compressor's state store: after both rows
// are written, thread i < nr0 of a threadgroup stores column first_row + i
// of them into state row (4 +) pos mod ratio, the score biased by its APE
// row, reading back the values just written (the separate store's bits).
#ifdef KEEL_KERNEL_kernel_mul_mv_f16_f32_pair_compressor_store_4
#define KEEL_MV_PLAIN
#define KEEL_MV_PLAIN_PAIR
#define KEEL_MV_PAIR_STORE
#define KEEL_DEQUANT keel_dequant_f16
#define KEEL_VALUE_BYTES 2u
#define KEEL_CHUNK 64u
#define KEEL_CHUNK_WIDE
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_f32_f32
#define KEEL_MV_PLAIN
#define KEEL_DEQUANT keel_dequant_f32
#define KEEL_VALUE_BYTES 4u
#define KEEL_CHUNK 32u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_f32_f32_4
#define KEEL_MV_PLAIN
#define KEEL_DEQUANT keel_dequant_f32
#define KEEL_VALUE_BYTES 4u
#define KEEL_CHUNK 64u
#define KEEL_CHUNK_WIDE
#endif

#ifdef KEEL_MV_PLAIN
layout(constant_id = FC_MUL_MV) const int16_t nsg = int16_t(4);
layout(local_size_x = 32, local_size_y = 8) in;
layout(std430, binding = 0) readonly buffer Args { KEEL_ARGS_MUL_MV_FIELDS } args;
#ifdef KEEL_MV_PAIR_STORE
layout(std430, binding = 1) readonly buffer StoreArgs { uint width, ratio, pos, ape_type; } store;
layout(std430, binding = 2) readonly buffer WeightsA { uint wa[]; };
layout(std430, binding = 3) readonly buffer WeightsB { uint wb[]; };
layout(std430, binding = 4) readonly buffer X { float x[]; };
layout(std430, binding = 5) buffer OutA { float out_a[]; };
layout(std430, binding = 6) buffer OutB { float out_b[]; };
layout(std430, binding = 7) readonly buffer Ape { uint ape_words[]; };
layout(std430, binding = 8) buffer StateKv { float state_kv[]; };
layout(std430, binding = 9) buffer StateScore { float state_score[]; };
const uint w_binding = 2u;
#define KEEL_MV_PAIR_BANKS
#elif defined(KEEL_MV_PLAIN_PAIR)
layout(std430, binding = 1) readonly buffer WeightsA { uint wa[]; };
layout(std430, binding = 2) readonly buffer WeightsB { uint wb[]; };
layout(std430, binding = 3) readonly buffer X { float x[]; };
layout(std430, binding = 4) buffer OutA { float out_a[]; };
layout(std430, binding = 5) buffer OutB { float out_b[]; };
const uint w_binding = 1u;
#define KEEL_MV_PAIR_BANKS
#else
layout(std430, binding = 1) readonly buffer WeightsA { uint wa[]; };
layout(std430, binding = 2) readonly buffer X { float x[]; };
layout(std430, binding = 3) buffer OutA { float out_a[]; };
uint keel_weight_word(uint bank, uint at) { return wa[at]; }
const uint banks = 1u;
const uint w_binding = 1u;
const uint x_binding = 2u;
#endif
#ifdef KEEL_MV_PAIR_BANKS
uint keel_weight_word(uint bank, uint at) { return bank == 0u ? wa[at] : wb[at]; }
const uint banks = 2u;
const uint x_binding = w_binding + 2u;
#endif
uint keel_weight_byte(uint bank, uint64_t at) { return (keel_weight_word(bank, uint(at >> 2)) >> (8u * uint(at & 3u))) & 0xffu; }
KEEL_DEQUANT_ROUTINES
KEEL_SIMD_ROUTINES(256)
shared float simd_sums[4u * 32u];

// Weight value k of `row` in `bank`.
float weight(uint bank, uint row, uint k) {
    return KEEL_DEQUANT(bank, keel_pc.offset[w_binding + bank] + uint64_t(row) * args.nb01 + uint64_t(k) * KEEL_VALUE_BYTES, 0u);
}

// Whether every row of `bank` starts on a word boundary (the same for the
// whole dispatch).
bool rows_on_words(uint bank) { return ((uint64_t(keel_pc.offset[w_binding + bank]) | args.nb01) & 3ul) == 0ul; }

// Weight values k .. k + 3 (k a multiple of 4) of `row` in `bank`: from
// whole words where the rows start on word boundaries (the same values as
// weight()).
vec4 weights4(uint bank, uint row, uint k) {
    const uint64_t at = keel_pc.offset[w_binding + bank] + uint64_t(row) * args.nb01 + uint64_t(k) * KEEL_VALUE_BYTES;
    const uint w = uint(at >> 2);
    const bool words = rows_on_words(bank);
    if (words && KEEL_VALUE_BYTES == 2u) {
        const uint w0 = keel_weight_word(bank, w), w1 = keel_weight_word(bank, w + 1u);
        return vec4(keel_f16_to_f32(w0 & 0xffffu), keel_f16_to_f32(w0 >> 16), keel_f16_to_f32(w1 & 0xffffu), keel_f16_to_f32(w1 >> 16));
    }
    if (words && KEEL_VALUE_BYTES == 4u) {
        return vec4(uintBitsToFloat(keel_weight_word(bank, w)), uintBitsToFloat(keel_weight_word(bank, w + 1u)),
                    uintBitsToFloat(keel_weight_word(bank, w + 2u)), uintBitsToFloat(keel_weight_word(bank, w + 3u)));
    }
    return vec4(weight(bank, row, k), weight(bank, row, k + 1u), weight(bank, row, k + 2u), weight(bank, row, k + 3u));
}

void lane_sums(uint bank, uint first_row, uint64_t x_first, out float sums[4]) {
    const uint lane = gl_LocalInvocationID.x;
    const uint sg = gl_LocalInvocationID.y;
    const uint ne00 = uint(args.ne00);
    const uint rows = uint(args.nr0);
    const uint chunks = ne00 / KEEL_CHUNK;
    const uint per_lane = KEEL_CHUNK / 4u;
    for (uint r = 0u; r < 4u; ++r) sums[r] = 0.0f;
    for (uint c = sg * 8u + lane / 4u; c < chunks; c += uint(nsg) * 8u) {
        const uint v = c * KEEL_CHUNK + (lane % 4u) * per_lane;
        for (uint r = 0u; r < rows; ++r) {
            const uint row = first_row + r;
            if (row >= uint(args.ne01)) break;
#ifdef KEEL_CHUNK_WIDE
            precise float s = sums[r];
            for (uint q = 0u; q < 4u; ++q) {
                const uint i = uint(x_first) + v + 4u * q;
                const vec4 wv = weights4(bank, row, v + 4u * q);
                const vec4 xv = vec4(x[i], x[i + 1u], x[i + 2u], x[i + 3u]);
                precise float d = wv.x * xv.x + wv.y * xv.y + wv.z * xv.z + wv.w * xv.w;
                s = s + d;
            }
            sums[r] = s;
#else
            precise float s = sums[r];
            for (uint i = 0u; i < per_lane; ++i) s = s + weight(bank, row, v + i) * x[uint(x_first) + v + i];
            sums[r] = s;
#endif
        }
    }
    const uint thread = sg * 32u + lane;
    for (uint k = chunks * KEEL_CHUNK + thread; k < ne00; k += uint(nsg) * 32u) {
        for (uint r = 0u; r < rows; ++r) {
            if (first_row + r >= uint(args.ne01)) break;
            precise float s = sums[r] + weight(bank, first_row + r, k) * x[uint(x_first) + k];
            sums[r] = s;
        }
    }
}

void reduce_rows(inout float sums[4]) {
    const uint lane = gl_LocalInvocationID.x;
    const uint sg = gl_LocalInvocationID.y;
    for (uint r = 0u; r < uint(args.nr0); ++r) {
        const float s = keel_simd_sum(sums[r]);
        if (lane == 0u) simd_sums[r * 32u + sg] = s;
    }
    barrier();
    for (uint r = 0u; r < uint(args.nr0); ++r) sums[r] = keel_simd_sum(lane < uint(nsg) ? simd_sums[r * 32u + lane] : 0.0f);
    barrier();
}

void main() {
    const uint t = gl_WorkGroupID.y;
    const uint first_row = gl_WorkGroupID.x * uint(args.nr0);
    const uint64_t x_first = (keel_pc.offset[x_binding] + uint64_t(t) * args.nb11) / 4u;
    const bool working = gl_LocalInvocationID.y < uint(nsg);
    for (uint bank = 0u; bank < banks; ++bank) {
        float sums[4];
        for (uint r = 0u; r < 4u; ++r) sums[r] = 0.0f;
        if (working) lane_sums(bank, first_row, x_first, sums);
        reduce_rows(sums);
        if (gl_LocalInvocationIndex != 0u) continue;
        const uint first = uint((keel_pc.offset[x_binding + 1u + bank] + uint64_t(t) * uint64_t(args.ne0) * 4u) / 4u);
        for (uint r = 0u; r < uint(args.nr0); ++r) {
            if (first_row + r >= uint(args.ne01)) continue;
            if (bank == 0u) out_a[first + first_row + r] = sums[r];
#ifdef KEEL_MV_PLAIN_PAIR
            if (bank == 1u) out_b[first + first_row + r] = sums[r];
#endif
        }
    }
#ifdef KEEL_MV_PAIR_STORE
    memoryBarrierBuffer();
    barrier();
    const uint i = gl_LocalInvocationIndex;
    const uint c = first_row + i;
    if (i >= uint(args.nr0) || c >= store.width || store.ratio == 0u) return;
    const uint p = store.pos % store.ratio;
    const uint at = (store.ratio == 4u ? 4u + p : p) * store.width + c;
    const uint kv_first = keel_pc.offset[5] / 4u, score_first = keel_pc.offset[6] / 4u;
    const uint64_t ape_at = uint64_t(p) * store.width + c;
    float ape;
    if (store.ape_type == 1u) {
        const uint64_t h = uint64_t(keel_pc.offset[7] / 2u) + ape_at;
        const uint word = ape_words[uint(h >> 1)];
        ape = keel_f16_to_f32((h & 1ul) != 0ul ? word >> 16 : word & 0xffffu);
    } else {
        ape = uintBitsToFloat(ape_words[uint(uint64_t(keel_pc.offset[7] / 4u) + ape_at)]);
    }
    state_kv[keel_pc.offset[8] / 4u + at] = out_a[kv_first + c];
    precise float biased = out_b[score_first + c] + ape;
    state_score[keel_pc.offset[9] / 4u + at] = biased;
#endif
}
#endif

// Short rows: each of 32 threads computes one output row of activation row
// y, summing all ne00 products in order.
#ifdef KEEL_KERNEL_kernel_mul_mv_f16_f32_short
#define KEEL_MV_SHORT
#define KEEL_DEQUANT keel_dequant_f16
#define KEEL_VALUE_BYTES 2u
#endif
#ifdef KEEL_KERNEL_kernel_mul_mv_f32_f32_short
#define KEEL_MV_SHORT
#define KEEL_DEQUANT keel_dequant_f32
#define KEEL_VALUE_BYTES 4u
#endif

#ifdef KEEL_MV_SHORT
layout(constant_id = FC_MUL_MV) const int16_t nsg = int16_t(1);
layout(local_size_x = 32) in;
layout(std430, binding = 0) readonly buffer Args { KEEL_ARGS_MUL_MV_FIELDS } args;
layout(std430, binding = 1) readonly buffer Weights { uint w[]; };
layout(std430, binding = 2) readonly buffer X { float x[]; };
layout(std430, binding = 3) buffer Out { float dst[]; };
uint keel_weight_byte(uint bank, uint64_t at) { return (w[uint(at >> 2)] >> (8u * uint(at & 3u))) & 0xffu; }
KEEL_DEQUANT_ROUTINES

void main() {
    const uint row = gl_WorkGroupID.x * 32u + gl_LocalInvocationID.x;
    const uint t = gl_WorkGroupID.y;
    if (row >= uint(args.ne01)) return;
    const uint x_first = uint((keel_pc.offset[2] + uint64_t(t) * args.nb11) / 4u);
    const uint64_t w_row = keel_pc.offset[1] + uint64_t(row) * args.nb01;
    precise float s = 0.0f;
    for (uint k = 0u; k < uint(args.ne00); ++k) s = s + KEEL_DEQUANT(0u, w_row + uint64_t(k) * KEEL_VALUE_BYTES, 0u) * x[x_first + k];
    dst[uint((keel_pc.offset[3] + uint64_t(t) * uint64_t(args.ne0) * 4u) / 4u) + row] = s;
}
#endif

// ---------------------------------------------------------------------------
// Q4_K rows, the classic traversal: each of two simdgroups owns two
// consecutive rows (a threadgroup four, of activation row y); lane l takes
// sub-block l % 8 (32 values) of blocks l / 8, l / 8 + 4, ... and adds
// d*scale*sum(q*x) - dmin*min*sum(x) per sub-block in F32; a butterfly per
// row adds the lanes. ne00 values are read from each row of nb01 bytes.
// The attention output's Q4_K low projection is the same traversal over a
// group's block: layer z is token z / nei0, group z % nei0, as the Q8_0
// grouped kernel above.
#ifdef KEEL_KERNEL_kernel_mul_mv_q4_K_dense_f32
#define KEEL_MV_Q4_K
#endif
#ifdef KEEL_KERNEL_kernel_dsv4_attn_out_low_q4_K_f32
#define KEEL_MV_Q4_K
#define KEEL_MV_Q4_K_GROUPED
#endif
#ifdef KEEL_MV_Q4_K
layout(constant_id = FC_MUL_MV) const int16_t nsg = int16_t(2);
layout(local_size_x = 32, local_size_y = 2) in;
#ifdef KEEL_MV_Q4_K_GROUPED
layout(std430, binding = 0) readonly buffer Args { KEEL_ARGS_ATTN_OUT_LOW_FIELDS } args;
#else
layout(std430, binding = 0) readonly buffer Args { KEEL_ARGS_MUL_MV_FIELDS } args;
#endif
layout(std430, binding = 1) readonly buffer Weights { uint w[]; };
layout(std430, binding = 2) readonly buffer X { float x[]; };
layout(std430, binding = 3) buffer Out { float dst[]; };
uint keel_weight_byte(uint bank, uint64_t at) { return (w[uint(at >> 2)] >> (8u * uint(at & 3u))) & 0xffu; }
KEEL_DEQUANT_ROUTINES
KEEL_SIMD_SUM_ROWS(2u, 64u)

// Rows first_row and first_row + 1 of the rows from byte w_first times the
// activation row from float x_first, added over the simdgroup's lanes.
void q4_K_row_pair(uint64_t w_first, uint x_first, uint first_row, out float sums[2]) {
    const uint lane = gl_LocalInvocationID.x;
    const uint blocks = uint(args.ne00) / 256u;
    const uint sub = lane % 8u;
    sums[0] = 0.0f;
    sums[1] = 0.0f;
    for (uint r = 0u; r < 2u; ++r) {
        const uint row = first_row + r;
        if (row >= uint(args.ne01)) break;
        for (uint b = lane / 8u; b < blocks; b += 4u) {
            const uint64_t block = w_first + uint64_t(row) * args.nb01 + uint64_t(b) * 144u;
            uint sc, m;
            keel_q4_K_scale_min(0u, block, sub, sc, m);
            precise float qx = 0.0f;
            precise float xs = 0.0f;
            for (uint i = 0u; i < 32u; ++i) {
                const float xv = x[x_first + b * 256u + sub * 32u + i];
                qx = qx + float(keel_q4_K_quant(0u, block, sub * 32u + i)) * xv;
                xs = xs + xv;
            }
            precise float part = keel_weight_half(0u, block) * float(sc) * qx - keel_weight_half(0u, block + 2) * float(m) * xs;
            precise float s = sums[r] + part;
            sums[r] = s;
        }
    }
    keel_simd_sum_rows(sums);
}

void main() {
    const uint first_row = gl_WorkGroupID.x * 4u + gl_LocalInvocationID.y * 2u;
#ifdef KEEL_MV_Q4_K_GROUPED
    const uint t = gl_WorkGroupID.z / uint(args.nei0), g = gl_WorkGroupID.z % uint(args.nei0);
    const uint x_first = uint((keel_pc.offset[2] + uint64_t(g) * args.nb11 + uint64_t(t) * args.nb12) / 4u);
    const uint first = keel_pc.offset[3] / 4u + (g + t * uint(args.ne1)) * uint(args.ne0);
    const uint64_t w_first = keel_pc.offset[1] + uint64_t(g) * args.nb02;
#else
    const uint t = gl_WorkGroupID.y;
    const uint x_first = uint((keel_pc.offset[2] + uint64_t(t) * args.nb11) / 4u);
    const uint first = uint((keel_pc.offset[3] + uint64_t(t) * uint64_t(args.ne0) * 4u) / 4u);
    const uint64_t w_first = keel_pc.offset[1];
#endif
    float sums[2];
    q4_K_row_pair(w_first, x_first, first_row, sums);
    if (gl_LocalInvocationID.x != 0u) return;
    for (uint r = 0u; r < 2u; ++r) {
        if (first_row + r < uint(args.ne01)) dst[first + first_row + r] = sums[r];
    }
}
#endif
