// The rasterizer: empty inputs, coverage of a full-window quad and its
// diagonal, the depth test and its tie-break, faces that draw nothing, and
// random triangle soups with perspective (w ≠ 1) against a brute-force
// per-pixel reference, on every thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "mesh/rasterize.h"
#include "mx/kernel_support.h"

namespace rasterize_test {

using rasterize::Raster;

// A failed call is recorded but does not end the test, because gtest's ASSERT macros cannot be
// used in a function that returns a value. The caller then gets an empty Raster, so its size no
// longer matches w and h.
Raster drawn(const std::vector<float>& clip, const std::vector<std::uint32_t>& indices, std::uint32_t w,
             std::uint32_t h) {
    auto r = rasterize::rasterize(clip, indices, w, h);
    EXPECT_TRUE(r.has_value());
    return r ? *r : Raster{};
}

// Corners (±1, ±1) at clip depth z: faces (0, 1, 2) below the diagonal
// from (−1, −1) to (1, 1) and (0, 2, 3) above it.
std::vector<float> windowQuad(float z0, float z1) {
    // Each vertex is x, y, z, w with w = 1. The two diagonal corners appear twice, once per face,
    // so that the faces can lie at different depths.
    return {-1, -1, z0, 1, 1, -1, z0, 1, 1, 1, z0, 1, -1, -1, z1, 1, 1, 1, z1, 1, -1, 1, z1, 1};
}
const std::vector<std::uint32_t> kQuadFaces = {0, 1, 2, 3, 4, 5};

TEST(Rasterize, FewerThanThreeIndicesOrNoPixelsDrawNothing) {
    constexpr std::uint64_t base = (1ull << 31) - 1;
    // With base = 2^31 − 1, dividing the key by base gives base and leaves the remainder base − 1.
    // The product stays below 2^62, so the 64-bit arithmetic cannot wrap.
    static_assert(rasterize::kEmptyKey == base * base + base - 1);  // decodes to "untouched", above every face
    const std::vector<float> clip = windowQuad(0.0f, 0.0f);
    for (std::size_t count : {0u, 1u, 2u}) {
        // One or two indices make no whole face, yet the buffers must keep their full size for 4 ×
        // 3 pixels: 12 ids and 36 weights, all zero.
        const Raster r = drawn(clip, std::vector<std::uint32_t>(kQuadFaces.begin(), kQuadFaces.begin() + count), 4, 3);
        EXPECT_EQ(r.faceIds, std::vector<std::uint32_t>(12, 0)) << count;
        EXPECT_EQ(r.bary, std::vector<float>(36, 0.0f)) << count;
    }
    for (auto [w, h] : {std::pair{0u, 0u}, std::pair{0u, 5u}, std::pair{5u, 0u}}) {
        const Raster r = drawn(clip, kQuadFaces, w, h);
        EXPECT_TRUE(r.faceIds.empty() && r.bary.empty()) << w << "x" << h;
    }
}

// Which face each pixel of a 9 × 9 window shows: below the diagonal the
// first face, above it the second, on it the nearer one or at equal depth the
// lower-numbered one.
TEST(Rasterize, FullWindowQuadCoversEveryPixelAndItsDiagonalGoesToTheNearerOrLowerFace) {
    struct Case {
        float z0, z1;
        std::uint32_t diagonal;
    };
    // Equal depths give the diagonal to face 1, and otherwise the smaller z wins. The last case
    // puts both faces at clip depth −1, which must still draw.
    for (const Case c : {Case{0.2f, 0.2f, 1}, Case{0.5f, 0.1f, 2}, Case{0.1f, 0.5f, 1}, Case{-1.0f, -1.0f, 1}}) {
        const Raster r = drawn(windowQuad(c.z0, c.z1), kQuadFaces, 9, 9);
        for (std::uint32_t y = 0; y < 9; ++y)
            for (std::uint32_t x = 0; x < 9; ++x) {
                // Corners map to the centres of the outer pixels, −1 to 0.5 and 1 to 8.5, so the
                // centre of each pixel with x == y lies exactly on the shared edge.
                const std::uint32_t expected = x == y ? c.diagonal : (y < x ? 1 : 2);
                EXPECT_EQ(r.faceIds[y * 9 + x], expected) << x << "," << y << " z " << c.z0 << "/" << c.z1;
                const float* b = r.bary.data() + 3 * (y * 9 + x);
                EXPECT_NEAR(b[0] + b[1] + b[2], 1.0f, 1e-6f);
            }
    }
}

TEST(Rasterize, OverlapsResolveToTheNearerFaceThenTheLowerNumber) {
    // Two copies of one triangle at depths z0 and z1.
    struct Case {
        float z0, z1;
        std::uint32_t winner;
    };
    for (const Case c : {Case{0.3f, 0.3f, 1}, Case{0.3f, 0.2f, 2}, Case{-0.5f, 0.5f, 1}, Case{0.9f, -0.9f, 2}}) {
        const std::vector<float> clip = {-0.8f, -0.8f, c.z0, 1, 0.8f, -0.8f, c.z0, 1, 0.0f, 0.8f, c.z0, 1,
                                         -0.8f, -0.8f, c.z1, 1, 0.8f, -0.8f, c.z1, 1, 0.0f, 0.8f, c.z1, 1};
        const Raster r = drawn(clip, {0, 1, 2, 3, 4, 5}, 16, 16);
        std::size_t covered = 0;
        for (std::uint32_t id : r.faceIds) {
            // Id 0 marks background. Both copies cover the same pixels, so the loser may not show
            // up anywhere, not even along an edge.
            if (id == 0) continue;
            EXPECT_EQ(id, c.winner);
            ++covered;
        }
        // Keeps the loop above from passing on an empty image. The triangle is 12 pixels wide and
        // 12 high, an area of about 72.
        EXPECT_GT(covered, 50u);
    }
}

TEST(Rasterize, ZeroAreaFacesAndFacesBehindTheNearPlaneWriteNothing) {
    const std::vector<std::vector<float>> soups = {
        {-1, -1, 0, 1, 0, 0, 0, 1, 1, 1, 0, 1},                        // collinear corners
        {-0.5f, -0.5f, 0, 1, -0.5f, -0.5f, 0, 1, 0.9f, 0.2f, 0, 1},    // two equal corners
        {-1, -1, -1.0001f, 1, 1, -1, -1.0001f, 1, 0, 1, -1.0001f, 1},  // every depth below 0
    };
    for (const auto& clip : soups) {
        const Raster r = drawn(clip, {0, 1, 2}, 12, 12);
        EXPECT_EQ(r.faceIds, std::vector<std::uint32_t>(144, 0));
    }
    // Just in front of the near plane (the UV-space depth) still draws.
    const Raster uv = drawn({-1, -1, -1, 1, 1, -1, -1, 1, 0, 1, -1, 1}, {0, 1, 2}, 12, 12);
    EXPECT_GT(std::count(uv.faceIds.begin(), uv.faceIds.end(), 1u), 50);
}

// The reference: every pixel against every face (the coverage rule written
// out again), the smallest quantised depth then face number, and the
// perspective-correct weights solved in double precision from the pixel's
// position in the projected triangle.
Raster bruteForce(const std::vector<float>& clip, const std::vector<std::uint32_t>& indices, std::uint32_t w,
                  std::uint32_t h) {
    Raster out{std::vector<std::uint32_t>(std::size_t(w) * h, 0), std::vector<float>(3 * std::size_t(w) * h, 0.0f)};
    auto screen = [&](std::uint32_t v, float& sx, float& sy, float& d) {
        const float* c = clip.data() + 4 * v;
        // Ids are compared for equality later, so projection and coverage run in single precision.
        // The factor w − 1 with the offset 0.5 puts clip −1 and 1 on the centres of the first and
        // last pixel.
        sx = ((c[0] / c[3]) * 0.5f + 0.5f) * float(w - 1) + 0.5f;
        sy = ((c[1] * 0.5f) / c[3] + 0.5f) * float(h - 1) + 0.5f;
        // The scale is slightly under one half, so clip depth −1 becomes about 0.00001 and is
        // kept, while −1.0001 becomes about −0.00004 and is dropped by the depth check below.
        d = (c[2] / c[3]) * 0.49998999f + 0.5f;
    };
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::int64_t bestQ = -1;
            std::uint32_t bestFace = 0;
            for (std::uint32_t f = 0; f < indices.size() / 3; ++f) {
                float sx[3], sy[3], d[3];
                for (int i = 0; i < 3; ++i) screen(indices[3 * f + i], sx[i], sy[i], d[i]);
                const float e1x = sx[1] - sx[0], e1y = sy[1] - sy[0], e2x = sx[2] - sx[0], e2y = sy[2] - sy[0];
                // The area is signed and the weights are divided by it, so both windings give
                // positive weights inside. For screen corners (0.5, 0.5), (8.5, 0.5), (8.5, 8.5)
                // it is −64, and pixel (6, 2) gets b1 = 0.5, b2 = 0.25 and b0 = 0.25.
                const float area = e1y * e2x - e1x * e2y;
                if (area == 0.0f) continue;
                const float dx = x + 0.5f - sx[0], dy = y + 0.5f - sy[0];
                const float b2 = (e1y * dx - e1x * dy) * (1.0f / area), b1 = (e2x * dy - e2y * dx) * (1.0f / area);
                const float b0 = float(1.0 - double(b1) - double(b2));
                // Both bounds are inclusive, so a pixel on a shared edge belongs to both faces and
                // depth decides. The negated form also rejects NaN weights.
                if (!(b0 >= 0 && b0 <= 1 && b1 >= 0 && b1 <= 1 && b2 >= 0 && b2 <= 1)) continue;
                const float depth = d[0] * b0 + d[1] * b1 + d[2] * b2;
                if (depth < 0.0f) continue;
                // Truncating to steps of 1/262144 makes faces within the same step tie, even when
                // their float depths differ.
                const std::int64_t q = static_cast<std::int32_t>(depth * 262144.0f);
                // Faces are visited in rising order and only a strictly smaller q replaces the
                // best, so a tie keeps the lower number. The stored number is f + 1, as 0 means no
                // face.
                if (bestQ < 0 || q < bestQ) bestQ = q, bestFace = f + 1;
            }
            if (bestFace == 0) continue;
            const std::size_t p = std::size_t(y) * w + x;
            out.faceIds[p] = bestFace;
            double px[3], py[3], inv[3];
            for (int i = 0; i < 3; ++i) {
                const float* c = clip.data() + 4 * indices[3 * (bestFace - 1) + i];
                px[i] = (double(c[0]) / c[3] * 0.5 + 0.5) * (w - 1) + 0.5;
                py[i] = (double(c[1]) / c[3] * 0.5 + 0.5) * (h - 1) + 0.5;
                inv[i] = 1.0 / c[3];
            }
            const double det = (px[1] - px[0]) * (py[2] - py[0]) - (px[2] - px[0]) * (py[1] - py[0]);
            const double l1 = ((x + 0.5 - px[0]) * (py[2] - py[0]) - (px[2] - px[0]) * (y + 0.5 - py[0])) / det;
            const double l2 = ((px[1] - px[0]) * (y + 0.5 - py[0]) - (x + 0.5 - px[0]) * (py[1] - py[0])) / det;
            const double l[3] = {1.0 - l1 - l2, l1, l2};
            const double sum = l[0] * inv[0] + l[1] * inv[1] + l[2] * inv[2];
            // Dividing each screen-space weight by its corner's w and normalising gives the
            // perspective-correct weight. Halfway between corners with w = 1 and w = 2, 0.5 and
            // 0.5 become 2/3 and 1/3.
            for (int i = 0; i < 3; ++i) out.bary[3 * p + i] = float(l[i] * inv[i] / sum);
        }
    return out;
}

TEST(Rasterize, RandomPerspectiveSoupsMatchABruteForceReferenceOnEveryThreadCount) {
    struct Case {
        std::uint32_t w, h, faces;
    };
    // The fixed seed makes runs repeatable with one standard library. The distribution's algorithm
    // is left to the implementation, so another library may draw other triangles.
    std::mt19937 rng(105);
    std::size_t covered = 0;
    // In the 1 × 1 window the factor w − 1 is zero, so all corners fall on one point, every area
    // is zero and the expected image is empty.
    for (const Case c : {Case{1, 1, 3}, Case{13, 7, 20}, Case{32, 32, 40}, Case{5, 41, 12}, Case{64, 48, 60}}) {
        std::uniform_real_distribution<float> wDist(0.5f, 2.0f), unit(-1.0f, 1.0f);
        std::vector<float> clip;
        for (std::uint32_t v = 0; v < 3 * c.faces; ++v) {
            const float w = wDist(rng);
            // Multiplying by w cancels the later division: projected x and y span ±1.3, so some
            // faces reach past the window, and depth stays within ±1.
            clip.insert(clip.end(), {1.3f * w * unit(rng), 1.3f * w * unit(rng), w * unit(rng), w});
        }
        std::vector<std::uint32_t> indices(3 * c.faces);
        for (std::uint32_t i = 0; i < indices.size(); ++i) indices[i] = i;
        // Every fourth face, starting with the first, gets its first corner again as its third.
        // Its area is exactly zero and it must draw nothing.
        for (std::uint32_t f = 0; f < c.faces; f += 4) indices[3 * f + 2] = indices[3 * f];  // some share corners
        const Raster expected = bruteForce(clip, indices, c.w, c.h);
        mx::cpu::set_thread_count(1);
        const Raster one = drawn(clip, indices, c.w, c.h);
        for (int threads : {3, 7, 16}) {
            mx::cpu::set_thread_count(threads);
            const Raster r = drawn(clip, indices, c.w, c.h);
            EXPECT_EQ(r.faceIds, one.faceIds) << threads;
            EXPECT_EQ(r.bary, one.bary) << threads;
        }
        // Restores the setting before the ASSERT, which leaves the test at once when it fails.
        mx::cpu::set_thread_count(0);
        // Ids must agree before the weights are compared, since weights of different faces refer
        // to different corners.
        ASSERT_EQ(one.faceIds, expected.faceIds) << c.w << "x" << c.h;
        for (std::size_t i = 0; i < one.bary.size(); ++i)
            EXPECT_NEAR(one.bary[i], expected.bary[i], 2e-4f) << c.w << "x" << c.h << " at " << i / 3;
        covered += std::count_if(one.faceIds.begin(), one.faceIds.end(), [](auto id) { return id != 0; });
    }
    EXPECT_GT(covered, 1000u);
}

}  // namespace rasterize_test
