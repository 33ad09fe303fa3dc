// GLSL compute kernels: row gathers. Binding 0 is the record, 1 the table,
// 2 the int32 ids, 3 the output; keel_pc.offset[i] is binding i's byte
// remainder below its aligned start.

#ifdef KEEL_KERNEL_kernel_get_rows_f32
#define KEEL_GET_ROWS_GENERIC
#define KEEL_TABLE_WORDS
#endif
#ifdef KEEL_KERNEL_kernel_get_rows_f16
#define KEEL_GET_ROWS_GENERIC
#endif
#ifdef KEEL_KERNEL_kernel_get_rows_i32
#define KEEL_GET_ROWS_GENERIC
#define KEEL_TABLE_WORDS
#endif
#ifdef KEEL_KERNEL_kernel_get_rows_q8_0_f32
#define KEEL_GET_ROWS_QUANT
#define KEEL_QUANT_BLOCK 32u
#endif
#ifdef KEEL_KERNEL_kernel_get_rows_q4_0_f32
#define KEEL_GET_ROWS_QUANT
#define KEEL_QUANT_BLOCK 32u
#endif
#ifdef KEEL_KERNEL_kernel_get_rows_q4_K_f32
#define KEEL_GET_ROWS_QUANT
#define KEEL_QUANT_BLOCK 256u
#endif

#ifdef KEEL_GET_ROWS_GENERIC
// The generic gather (F32, int32 or F16 widened to F32, moved as bits):
// threadgroup x (folded over z past 65,535 groups; one id plane) is
// w·ne10 + i10, y the id row i11; r = ids[i11·nb11 + i10·nb10], and thread j
// copies value w·T + j (< ne00t) of table row r to output row (i10, i11).
// An id outside the table's ne01 rows is clamped into it.
layout(local_size_x = 256) in;
layout(std430, binding = 0) readonly buffer Args {
    int ne00t, ne00;
    uint64_t nb01, nb02, nb03;
    int ne10;
    uint64_t nb10, nb11, nb12;
    uint64_t nb1, nb2, nb3;
    int ne01;
} args;
#ifdef KEEL_TABLE_WORDS
layout(std430, binding = 1) readonly buffer Table { uint table[]; };
uint value_at(uint64_t byte) { return table[uint(byte / 4)]; }
const uint64_t value_bytes = 4;
#else
layout(std430, binding = 1) readonly buffer Table { uint16_t table[]; };
uint value_at(uint64_t byte) { return keel_f16_bits_to_f32(uint(table[uint(byte / 2)])); }
const uint64_t value_bytes = 2;
#endif
layout(std430, binding = 2) readonly buffer Ids { int ids[]; };
layout(std430, binding = 3) buffer Dst { uint dst[]; };

void main() {
    const uint64_t group = keel_group_folded_z();
    const uint64_t ne10 = uint64_t(args.ne10);
    const uint64_t w = group / ne10;
    const uint64_t i10 = group - w * ne10;
    const uint64_t i11 = gl_WorkGroupID.y;
    const uint64_t j = w * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
    if (j >= uint64_t(args.ne00t)) return;
    const int r = clamp(ids[uint((keel_pc.offset[2] + i11 * args.nb11 + i10 * args.nb10) / 4)], 0, args.ne01 - 1);
    const uint64_t from = keel_pc.offset[1] + uint64_t(int64_t(r)) * args.nb01 + j * value_bytes;
    const uint64_t to = keel_pc.offset[3] + i10 * args.nb1 + i11 * args.nb2 + j * 4;
    dst[uint(to / 4)] = value_at(from);
}
#endif

#ifdef KEEL_GET_ROWS_QUANT
// The quantised gathers: threadgroup (block, t) dequantises block `block`
// of table row ids[t] into output row t; an id outside [0, n_vocab) leaves
// the row unwritten, and values past n_embd are not written.
layout(local_size_x = KEEL_QUANT_BLOCK) in;
layout(std430, binding = 0) readonly buffer Args {
    int n_embd, n_vocab, n_tokens;
    uint64_t src_row_bytes, dst_row_bytes, token_stride;
} args;
layout(std430, binding = 1) readonly buffer Table { uint8_t table[]; };
layout(std430, binding = 2) readonly buffer Ids { int ids[]; };
layout(std430, binding = 3) buffer Dst { float dst[]; };

float half_at(uint64_t byte) { return keel_f16_to_f32(uint(table[uint(byte)]) | (uint(table[uint(byte + 1)]) << 8)); }
uint byte_at(uint64_t byte) { return uint(table[uint(byte)]); }

#ifdef KEEL_KERNEL_kernel_get_rows_q8_0_f32
const uint64_t block_bytes = 34;
float dequantize(uint64_t block, uint i) {
    precise float y = float(int8_t(table[uint(block + 2 + i)])) * half_at(block);
    return y;
}
#endif
#ifdef KEEL_KERNEL_kernel_get_rows_q4_0_f32
const uint64_t block_bytes = 18;
float dequantize(uint64_t block, uint i) {
    const uint packed = byte_at(block + 2 + (i & 15u));
    const int q = int(i < 16u ? (packed & 15u) : (packed >> 4)) - 8;
    precise float y = float(q) * half_at(block);
    return y;
}
#endif
#ifdef KEEL_KERNEL_kernel_get_rows_q4_K_f32
const uint64_t block_bytes = 144;
float dequantize(uint64_t block, uint i) {
    const uint g = i / 32u;
    const uint64_t scales = block + 4;
    uint sc;
    uint m;
    if (g < 4u) {
        sc = byte_at(scales + g) & 63u;
        m = byte_at(scales + g + 4u) & 63u;
    } else {
        sc = (byte_at(scales + g + 4u) & 15u) | ((byte_at(scales + g - 4u) >> 6) << 4);
        m = (byte_at(scales + g + 4u) >> 4) | ((byte_at(scales + g) >> 6) << 4);
    }
    const uint q = (byte_at(block + 16 + (g / 2u) * 32u + (i % 32u)) >> (4u * (g % 2u))) & 15u;
    precise float d1 = half_at(block) * float(sc);
    precise float m1 = half_at(block + 2) * float(m);
    precise float y = d1 * float(q) - m1;
    return y;
}
#endif

void main() {
    const uint block = gl_WorkGroupID.x;
    const uint t = gl_WorkGroupID.y;
    if (t >= uint(args.n_tokens)) return;
    const int id = ids[uint((keel_pc.offset[2] + uint64_t(t) * args.token_stride) / 4)];
    if (id < 0 || id >= args.n_vocab) return;
    const uint64_t row = keel_pc.offset[1] + uint64_t(id) * args.src_row_bytes + uint64_t(block) * block_bytes;
    const uint first = uint((keel_pc.offset[3] + uint64_t(t) * args.dst_row_bytes) / 4);
    for (uint i = gl_LocalInvocationID.x; i < KEEL_QUANT_BLOCK; i += gl_WorkGroupSize.x) {
        const uint index = block * KEEL_QUANT_BLOCK + i;
        if (index < uint(args.n_embd)) dst[first + index] = dequantize(row, i);
    }
}
#endif
