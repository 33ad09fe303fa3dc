// Atlas inpainting: atlases with nothing or everything painted, single
// holes, where vertices land, the inverse-square weights, the two ways the
// vertex passes end, and the relaxation against a plain reference on every
// thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "mesh/texinpaint.h"
#include "mx/kernel_support.h"

namespace texinpaint_test {

// Three floats per texel and one mask byte, both row by row. The texture starts as seeded noise,
// also where the mask is 0, so a texel that inpainting should have filled but missed still shows
// its random colour.
struct Atlas {
    std::uint32_t w, h;
    std::vector<float> texture;
    std::vector<std::uint8_t> mask;

    Atlas(std::uint32_t width, std::uint32_t height, std::uint32_t seed = 1)
        : w(width), h(height), mask(width * height, 0) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> value(0.0f, 1.0f);
        for (std::uint32_t i = 0; i < 3 * w * h; ++i) texture.push_back(value(rng));
    }
    float* at(std::uint32_t row, std::uint32_t col) { return texture.data() + 3 * (row * w + col); }
    // All three channels get the same value, which lets the tests below check channel 0 alone.
    void paint(std::uint32_t row, std::uint32_t col, float value) {
        std::fill(at(row, col), at(row, col) + 3, value);
        mask[row * w + col] = 1;
    }
};

// The texel centre (u, v) of a texel, as the inpainter reads UVs (v up).
std::pair<float, float> uvOf(const Atlas& a, std::uint32_t row, std::uint32_t col) {
    // Row 0 is the top, at v = 1, and dividing by the size minus one puts the outer texel centres
    // on 0 and 1. In a 7 × 5 atlas, row 1, column 6 gives (1, 0.75).
    return {float(col) / float(a.w - 1), 1.0f - float(row) / float(a.h - 1)};
}

// Works in place on the atlas. With the default arguments there is no mesh, so colour can spread
// only from texel to texel.
void inpaint(Atlas& a, const std::vector<float>& positions = {}, const std::vector<float>& uvs = {},
             const std::vector<std::uint32_t>& indices = {}) {
    auto r = texinpaint::inpaintAtlas(a.texture, a.mask, a.w, a.h, positions, uvs, indices);
    ASSERT_TRUE(r.has_value()) << r.error().text();
}

TEST(Inpaint, AtlasesWithNothingOrEverythingPaintedStayAsTheyAre) {
    const std::vector<float> positions = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    const std::vector<float> uvs = {0, 0, 1, 0, 0.5f, 1};
    for (bool everything : {false, true}) {
        Atlas a(6, 5);
        // The value 7 checks that any nonzero mask byte counts as painted, not just 1.
        if (everything) std::fill(a.mask.begin(), a.mask.end(), 7);
        const std::vector<float> before = a.texture;
        inpaint(a, positions, uvs, {0, 1, 2});
        EXPECT_EQ(a.texture, before) << everything;
    }
}

TEST(Inpaint, ASingleHoleTakesTheMeanOfItsNeighbours) {
    struct Case {
        std::uint32_t row, col;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> neighbours;
    };
    // One hole inside with four neighbours, two in opposite corners with two, and one on the top
    // edge with three. The mean must divide by the neighbours that exist.
    const Case cases[] = {
        {2, 3, {{2, 2}, {2, 4}, {1, 3}, {3, 3}}},
        {0, 0, {{0, 1}, {1, 0}}},
        {4, 5, {{4, 4}, {3, 5}}},
        {0, 2, {{0, 1}, {0, 3}, {1, 2}}},
    };
    for (const Case& c : cases) {
        Atlas a(6, 5);
        std::fill(a.mask.begin(), a.mask.end(), 1);
        // Everything around the hole is painted and stays fixed, so the result is the plain mean,
        // whatever noise the hole held.
        a.mask[c.row * a.w + c.col] = 0;
        std::vector<float> expected(3, 0.0f);
        for (int k = 0; k < 3; ++k) {
            for (auto [r, col] : c.neighbours) expected[k] += a.at(r, col)[k];
            expected[k] /= float(c.neighbours.size());
        }
        std::vector<float> before = a.texture;
        inpaint(a);
        for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(a.at(c.row, c.col)[k], expected[k]) << c.row << "," << c.col;
        // Copies the result for the hole into the saved texture, so the comparison of whole
        // textures tests all the other texels for exact equality.
        std::copy(a.at(c.row, c.col), a.at(c.row, c.col) + 3, before.begin() + 3 * (c.row * a.w + c.col));
        EXPECT_EQ(a.texture, before) << "only the hole changes";
    }
}

TEST(Inpaint, VerticesLandInTheirRoundedAndClampedTexel) {
    // Vertex 0 is unpainted and takes the colour of its painted neighbours
    // 1 and 2 (0.75); a texel painted 0.25 elsewhere keeps the relaxation
    // from reaching 0.75 anywhere but where vertex 0 lands.
    struct Case {
        float u, v;
        std::uint32_t row, col;
    };
    // The third case lies outside the unit square and clamps to the same texel as the first. The
    // last lands on halves, 0.25 · 6 = 1.5 and (1 − 0.375) · 4 = 2.5, which round up to column 2
    // and row 3.
    for (const Case c : {Case{1, 0, 4, 6}, Case{0, 1, 0, 0}, Case{1.3f, -0.2f, 4, 6}, Case{0.5f, 0.5f, 2, 3},
                         Case{0.25f, 0.375f, 3, 2}}) {
        Atlas a(7, 5);
        a.paint(0, 6, 0.75f);
        a.paint(1, 6, 0.75f);
        a.paint(2, 0, 0.25f);
        const auto [u1, v1] = uvOf(a, 0, 6);
        const auto [u2, v2] = uvOf(a, 1, 6);
        // The second triangle repeats the first with the opposite winding, so vertex 0 is followed
        // once by vertex 1 and once by vertex 2, and both serve as its neighbours.
        inpaint(a, {0, 0, 0, 1, 0, 0, 0, 1, 0}, {c.u, c.v, u1, v1, u2, v2}, {0, 1, 2, 0, 2, 1});
        for (std::uint32_t row = 0; row < a.h; ++row)
            for (std::uint32_t col = 0; col < a.w; ++col) {
                const bool vertexTexel = (row == c.row && col == c.col) || (col == 6 && row <= 1);
                EXPECT_EQ(a.at(row, col)[0] == 0.75f, vertexTexel)
                    << c.u << "," << c.v << " texel " << row << "," << col;
            }
    }
}

TEST(Inpaint, NeighboursWeighByTheirInverseSquareDistance) {
    struct Case {
        float d1, d2, w1, w2;
    };
    // Weights are 1/d² with a ceiling of 1e8, so distance 1e-5 and distance 0 weigh the same. The
    // first case gives (0.2 + 0.25 · 0.6) / 1.25 = 0.28.
    for (const Case c : {Case{1, 2, 1, 0.25f}, Case{0.5f, 1, 4, 1}, Case{1e-5f, 1, 1e8f, 1}, Case{0, 1, 1e8f, 1}}) {
        Atlas a(4, 1);
        a.paint(0, 1, 0.2f);
        a.paint(0, 2, 0.6f);
        const auto [u0, v0] = uvOf(a, 0, 0);
        const auto [u1, v1] = uvOf(a, 0, 1);
        const auto [u2, v2] = uvOf(a, 0, 2);
        // Vertex 0 sits at the origin with its neighbours on different axes, so d1 and d2 are set
        // independently.
        inpaint(a, {0, 0, 0, c.d1, 0, 0, 0, c.d2, 0}, {u0, v0, u1, v1, u2, v2}, {0, 1, 2, 0, 2, 1});
        EXPECT_FLOAT_EQ(a.at(0, 0)[0], (c.w1 * 0.2f + c.w2 * 0.6f) / (c.w1 + c.w2)) << c.d1 << "," << c.d2;
    }
}

TEST(Inpaint, VertexPassesEndWhenTheFailureCountRepeats) {
    // A chain 0 – 1 – 2 – 3 with 0 painted 0 and 3 painted 1: each pass
    // recomputes 1 and 2 from their neighbours, so their colours tell how
    // many passes ran. With nothing failing it is two; with an unpainted
    // triangle of its own failing three times a pass it is four.
    struct Case {
        bool isolated;
        float one, two;
    };
    // The colours follow from visiting the unpainted corners in index order, 1, 2, 2, 1, with each
    // update used at once. Pass one gives 0, 0.5, 0.5, 0.25 and pass two 0.25, 0.625, 0.625,
    // 0.3125. Two more passes end at 0.6640625 and 0.33203125.
    for (const Case c : {Case{false, 0.3125f, 0.625f}, Case{true, 0.33203125f, 0.6640625f}}) {
        Atlas a(8, 1);
        a.paint(0, 0, 0.0f);
        a.paint(0, 3, 1.0f);
        std::vector<float> positions, uvs;
        // Vertices one unit apart give every link of the chain weight 1. Vertices 4 to 6 are
        // referenced only in the isolated case.
        for (std::uint32_t v = 0; v < 7; ++v) {
            positions.insert(positions.end(), {float(v), 0, 0});
            const auto [u, vv] = uvOf(a, 0, v);
            uvs.insert(uvs.end(), {u, vv});
        }
        std::vector<std::uint32_t> indices = {1, 2, 3, 2, 1, 0};
        if (c.isolated) indices.insert(indices.end(), {4, 5, 6});
        inpaint(a, positions, uvs, indices);
        // Exact comparison works because every value here is a sum of powers of two, which a float
        // holds without rounding.
        EXPECT_EQ(a.at(0, 1)[0], c.one) << c.isolated;
        EXPECT_EQ(a.at(0, 2)[0], c.two) << c.isolated;
    }
}

// Jacobi relaxation as described, with a scratch copy written back after
// every sweep.
std::vector<float> relaxed(std::vector<float> texture, const std::vector<std::uint8_t>& mask, std::uint32_t w,
                           std::uint32_t h) {
    double sum[3] = {0, 0, 0};
    std::size_t count = 0;
    for (std::size_t t = 0; t < mask.size(); ++t)
        if (mask[t]) {
            for (int k = 0; k < 3; ++k) sum[k] += texture[3 * t + k];
            ++count;
        }
    // Holes start at the mean of the painted texels, summed in double. This needs at least one
    // painted texel whenever there is a hole, which the striped masks below provide at texel 0.
    for (std::size_t t = 0; t < mask.size(); ++t)
        if (!mask[t])
            for (int k = 0; k < 3; ++k) texture[3 * t + k] = float(sum[k] / double(count));
    std::vector<float> scratch = texture;
    for (int sweep = 0; sweep < 512; ++sweep) {
        float largest = 0.0f;
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x) {
                const std::size_t t = std::size_t(y) * w + x;
                if (mask[t]) continue;
                for (int k = 0; k < 3; ++k) {
                    // Neighbours are read from the texture and never from scratch, so a sweep does
                    // not depend on the order of visits. The order left, right, up, down does
                    // matter: float sums depend on it, and the test compares for equality.
                    float s = 0.0f, n = 0.0f;
                    if (x > 0) s += texture[3 * (t - 1) + k], n += 1;
                    if (x + 1 < w) s += texture[3 * (t + 1) + k], n += 1;
                    if (y > 0) s += texture[3 * (t - w) + k], n += 1;
                    if (y + 1 < h) s += texture[3 * (t + w) + k], n += 1;
                    const float value = n > 0 ? s / n : texture[3 * t + k];
                    largest = std::max(largest, std::fabs(value - texture[3 * t + k]));
                    scratch[3 * t + k] = value;
                }
            }
        // The write-back comes before the stop check, so the values of the last sweep are part of
        // the result. Painted texels are never touched.
        for (std::size_t t = 0; t < mask.size(); ++t)
            if (!mask[t]) std::copy(&scratch[3 * t], &scratch[3 * t] + 3, &texture[3 * t]);
        if (largest < 1e-4f) break;
    }
    return texture;
}

TEST(Inpaint, RelaxationMatchesAPlainReferenceOnEveryThreadCount) {
    struct Case {
        std::uint32_t w, h;
        int stripe;  // painted columns every `stripe` texels: wide gaps between them
    };
    for (const Case c : {Case{1, 1, 1}, Case{9, 1, 4}, Case{64, 48, 13}, Case{37, 90, 6}}) {
        Atlas a(c.w, c.h, c.w * 131 + c.h);
        // Every third row, starting with row 1, has no painted texel at all, so colour must also
        // travel vertically. The single texel of the 1 × 1 atlas is painted, which leaves it
        // without holes.
        for (std::uint32_t t = 0; t < c.w * c.h; ++t)
            a.mask[t] = (t % c.w) % c.stripe == 0 && (t / c.w) % 3 != 1 ? 200 : 0;
        const std::vector<float> expected = relaxed(a.texture, a.mask, c.w, c.h);
        for (int threads : {1, 3, 7, 16}) {
            mx::cpu::set_thread_count(threads);
            // A fresh copy for each thread count, as inpainting overwrites its input and a second
            // run would start from finished colours.
            Atlas b = a;
            inpaint(b);
            EXPECT_EQ(b.texture, expected) << c.w << "x" << c.h << " on " << threads;
        }
        mx::cpu::set_thread_count(0);
    }
}

TEST(Inpaint, RefusesTexturesMasksAndMeshesThatDoNotMatch) {
    Atlas a(4, 4);
    const std::vector<float> positions = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    const std::vector<float> uvs = {0, 0, 1, 0, 0, 1};
    auto call = [&](std::span<float> texture, std::span<const std::uint8_t> mask, std::vector<std::uint32_t> indices) {
        auto r = texinpaint::inpaintAtlas(texture, mask, 4, 4, positions, uvs, indices);
        return r ? std::string("ok") : r.error().name;
    };
    EXPECT_EQ(call(a.texture, a.mask, {0, 1, 2}), "ok");
    // A 4 × 4 atlas needs 48 floats and 16 mask bytes, so 47 and 15 are each one short. Index 3 is
    // one past the last of three vertices, and two indices form no whole triangle.
    EXPECT_EQ(call(std::span(a.texture).first(47), a.mask, {0, 1, 2}), "BadAtlas");
    EXPECT_EQ(call(a.texture, std::span(a.mask).first(15), {0, 1, 2}), "BadAtlas");
    EXPECT_EQ(call(a.texture, a.mask, {0, 1, 3}), "BadAtlas");
    EXPECT_EQ(call(a.texture, a.mask, {0, 1}), "BadAtlas");
}

}  // namespace texinpaint_test
