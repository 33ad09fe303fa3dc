#pragma once
// Vector kernels whose lanes keep separate sums. Dot products of one row against many queries at once, one query per
// vector lane: the queries are stored transposed (value i of query h at
// i x lanes + h, lanes a multiple of keel_lane_block with zero padding), so
// query h's sum runs over i in order, one product and one addition per
// step, exactly as a plain loop `s += q[i] * row[i]` gives it. Every
// instruction set gives the same bits.
#include <cstdint>

constexpr std::uint64_t keel_lane_block = 16;
// The most queries a caller keeps dots of on its stack.
constexpr std::uint64_t keel_max_lanes = 256;

// The lanes that hold n queries.
std::uint64_t keel_lanes_for(std::uint64_t n);
// Queries [first, end) of q (n x width, query after query) into their lanes
// of q_t (width x keel_lanes_for(n)); the call that ends at n also zeroes
// the padding lanes.
void keel_transpose_queries(float* q_t, const float* q, std::uint64_t n, std::uint64_t width, std::uint64_t first,
                            std::uint64_t end);
// What a pool job preparing a query's heads takes: the heads in place (q),
// their lanes (q_t, filled by keel_transpose_queries) and the rotation of
// the query's position.
struct keel_rot_table;
struct keel_query_heads {
    float* q;
    float* q_t;
    const keel_rot_table* angles;
};
// out[h] = the sum over i < width of q_t[i x lanes + h] x row[i], for h < lanes.
void keel_lane_dots(float* out, const float* q_t, std::uint64_t lanes, const float* row, std::uint64_t width);
// The dots of up to keel_lane_rows rows at once, row r's into out + r x
// out_stride: the same bits as a keel_lane_dots call per row, with one pass
// over the queries for four rows when the lanes come in fours of blocks.
constexpr std::uint64_t keel_lane_rows = 4;
void keel_lane_dots_rows(float* out, std::uint64_t out_stride, const float* q_t, std::uint64_t lanes,
                         const float* const* rows, std::uint64_t count, std::uint64_t width);
// out[i] = w[i] x std::fmax(0, d[i]) for i < n (NaN and -0 give +0).
void keel_positive_products(float* out, const float* w, const float* d, std::uint64_t n);
// out[i] = out[i] + w x row[i] for i < n (one product, one addition).
void keel_add_scaled_row(float* out, float w, const float* row, std::uint64_t n);

// Rows weighted per head, as an attention head sums its rows: n rows at
// row_stride (a caller passes each row's slice), row r's weight for head h
// at weights[r x weight_stride + h], a negative weight leaving the row out of
// that head, and allowed (n bytes, bit 0 set for a row to take) or null for
// all.
struct keel_weighted_rows {
    const float* rows;
    std::uint64_t row_stride;
    std::uint64_t n;
    const float* weights;
    std::uint64_t weight_stride;
    const std::uint8_t* allowed;
};
// The heads and slice width the vector form keeps in registers; other
// shapes take the plain loop.
constexpr std::uint64_t keel_weighted_heads = 8;
constexpr std::uint64_t keel_weighted_width = 32;
// For each taken row in order and each head h < heads whose weight w is not
// negative: acc[h x acc_stride + i] = acc[h x acc_stride + i] + w x row[i]
// for i < width (one product, one addition) and den[h] = den[h] + w.
void keel_add_weighted_rows(float* acc, std::uint64_t acc_stride, float* den, std::uint64_t heads,
                            std::uint64_t width, const keel_weighted_rows& rows);
