// The paint cameras and the baker: the six view matrices and camera places,
// face normals, and baking analytic views (a flat colour per view) into the
// atlas of a cube and of quads placed to show each rule: single-view texels,
// the cos⁴ blend, the 75° limit, silhouettes and depth edges, the skipped
// view, the last pixel at ndc 1, cancellation, and equal bits on every thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "fixtures/progress_recorder.h"
#include "mesh/bake.h"
#include "mx/kernel_support.h"

namespace bake_test {

using bake::Vec3;

TEST(PaintViews, ViewMatricesMatchTheSixCamerasAndStandWhereTheySay) {
    struct Case {
        float azimuth, elevation;
        float rows[3][4];
        Vec3 eye;
    };
    const Case cases[] = {
        {0, 0, {{-1, 0, 0, 0}, {0, 0, 1, 0}, {0, 1, 0, -1.45f}}, {0, 1.45f, 0}},
        {90, 0, {{0, -1, 0, 0}, {0, 0, 1, 0}, {-1, 0, 0, -1.45f}}, {-1.45f, 0, 0}},
        {180, 0, {{1, 0, 0, 0}, {0, 0, 1, 0}, {0, -1, 0, -1.45f}}, {0, -1.45f, 0}},
        {270, 0, {{0, 1, 0, 0}, {0, 0, 1, 0}, {1, 0, 0, -1.45f}}, {1.45f, 0, 0}},
        {0, 90, {{-1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, -1, -1.45f}}, {0, 0, -1.45f}},
        {180, -90, {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, -1.45f}}, {0, 0, 1.45f}},
    };
    for (const Case& c : cases) {
        const bake::Matrix m = bake::mvMat(c.azimuth, c.elevation);
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 4; ++k)
                EXPECT_NEAR(m[4 * r + k], c.rows[r][k], 5e-5f)
                    << c.azimuth << "/" << c.elevation << " [" << r << "][" << k << "]";
        EXPECT_EQ(m[12], 0.0f);
        EXPECT_EQ(m[15], 1.0f);
        // The camera sits where the view maps to the origin: eye = −Rᵀ t.
        for (int k = 0; k < 3; ++k) {
            const float eye = -(m[k] * m[3] + m[4 + k] * m[7] + m[8 + k] * m[11]);
            EXPECT_NEAR(eye, c.eye[k], 1e-5f) << c.azimuth << "/" << c.elevation << " axis " << k;
        }
    }
}

TEST(PaintViews, FaceNormalsAreUnitOrZeroForDegenerateFaces) {
    const std::vector<float> positions = {0, 0, 0, 2, 0, 0, 0, 3, 0, 2, 0, 0};
    const std::vector<float> normals =
        bake::computeFaceNormals(positions, std::vector<std::uint32_t>{0, 1, 2, 0, 1, 3, 2, 1, 0});
    EXPECT_EQ(normals, (std::vector<float>{0, 0, 1, 0, 0, 0, 0, 0, -1}));
    EXPECT_TRUE(bake::computeFaceNormals(positions, std::vector<std::uint32_t>{0, 1}).empty());
}

TEST(PaintViews, SampleViewReadsTheLastPixelAtNdcOneAndBlendsBetweenPixels) {
    // A 4 × 4 view whose pixel (row r, column c) holds (c, r, 7).
    std::vector<float> image;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) image.insert(image.end(), {float(c), float(r), 7.0f});
    struct Case {
        float ndcX, ndcY, x, y;
    };
    for (const Case c : {Case{1, 1, 3, 3}, Case{-1, -1, 0, 0}, Case{1, -1, 3, 0}, Case{0, 0, 2, 2},
                         Case{0.25f, -0.5f, 2.5f, 1}, Case{0.875f, 0.875f, 3, 3}}) {
        const auto colour = bake::sampleView(image, 4, c.ndcX, c.ndcY);
        EXPECT_FLOAT_EQ(colour[0], c.x) << c.ndcX << "," << c.ndcY;
        EXPECT_FLOAT_EQ(colour[1], c.y) << c.ndcX << "," << c.ndcY;
        EXPECT_FLOAT_EQ(colour[2], 7.0f);
    }
}

Vec3 add(Vec3 a, Vec3 b, float s = 1.0f) { return {a[0] + s * b[0], a[1] + s * b[1], a[2] + s * b[2]}; }
Vec3 cross(Vec3 a, Vec3 b) { return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]}; }

// The direction a camera at this azimuth (elevation 0) looks from.
Vec3 cameraSide(float azimuthDeg) {
    const double a = azimuthDeg * std::numbers::pi / 180.0;
    return {float(-std::sin(a)), float(std::cos(a)), 0.0f};
}

// Paint-space meshes built from quads, each given an atlas rectangle of
// texel columns and rows (inclusive). A quad faces `side` (the camera side):
// its computed normal points away from it, as paint space leaves an
// outward-wound mesh.
struct Scene {
    static constexpr std::uint32_t T = 128, S = 512;
    struct Rect {
        std::uint32_t c0, c1, r0, r1;
        bool holds(std::uint32_t row, std::uint32_t col) const {
            return col >= c0 && col <= c1 && row >= r0 && row <= r1;
        }
    };

    void quad(Vec3 centre, Vec3 side, Vec3 along, float h1, float h2, Rect rect) {
        const Vec3 e1 = along, e2 = cross(along, side);
        const auto base = static_cast<std::uint32_t>(geom.vertexCount());
        const float u0 = float(rect.c0) / (T - 1), u1 = float(rect.c1) / (T - 1);
        const float v0 = float(rect.r0) / (T - 1), v1 = float(rect.r1) / (T - 1);
        const float corner[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
        const float uv[4][2] = {{u0, v0}, {u1, v0}, {u1, v1}, {u0, v1}};
        for (int k = 0; k < 4; ++k) {
            const Vec3 p = add(add(centre, e1, corner[k][0] * h1), e2, corner[k][1] * h2);
            geom.positions.insert(geom.positions.end(), p.begin(), p.end());
            geom.uvs.insert(geom.uvs.end(), {uv[k][0], uv[k][1]});
        }
        geom.indices.insert(geom.indices.end(), {base, base + 1, base + 2, base, base + 2, base + 3});
        rects.push_back(rect);
    }

    bake::BakeResult baked(std::span<const bake::PaintView> views, gen::ProgressHooks* hooks = nullptr) {
        geom.faceNormals = bake::computeFaceNormals(geom.positions, geom.indices);
        auto texels = bake::coveredTexels(geom, T);
        EXPECT_TRUE(texels.has_value());
        std::vector<std::vector<float>> images;
        for (std::size_t v = 0; v < views.size(); ++v) images.push_back(flat(colourOf(v)));
        auto result = bake::bakeMaterial(geom, *texels, views, images, S, T, hooks, "paint-bake");
        EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().text());
        return result ? std::move(*result) : bake::BakeResult{};
    }

    static Vec3 colourOf(std::size_t view) { return {0.1f * float(view + 1), 0.5f, 0.9f - 0.1f * float(view)}; }
    static std::vector<float> flat(Vec3 c) {
        std::vector<float> image(3 * S * S);
        for (std::size_t p = 0; p < S * S; ++p) std::copy(c.begin(), c.end(), image.begin() + 3 * p);
        return image;
    }
    static Vec3 texel(const bake::BakeResult& r, std::uint32_t row, std::uint32_t col) {
        const float* t = r.texture.data() + 3 * (row * T + col);
        return {t[0], t[1], t[2]};
    }
    // The surface point a texel of quad q shows (the quad's bilinear map).
    Vec3 pointOf(std::size_t q, std::uint32_t row, std::uint32_t col) const {
        const Rect& r = rects[q];
        const float s = float(col - r.c0) / float(r.c1 - r.c0), t = float(row - r.r0) / float(r.r1 - r.r0);
        const float* p = geom.positions.data() + 12 * q;
        Vec3 out;
        for (int k = 0; k < 3; ++k)
            out[k] = (1 - t) * ((1 - s) * p[k] + s * p[3 + k]) + t * ((1 - s) * p[9 + k] + s * p[6 + k]);
        return out;
    }

    bake::MeshGeom geom;
    std::vector<Rect> rects;
};

// One camera at this azimuth.
std::array<bake::PaintView, 1> onlyView(float azimuth) { return {{{azimuth, 0.0f, 1.0f}}}; }

// A cube of side 0.6 whose faces each face one paint camera.
Scene cube() {
    Scene s;
    const Vec3 sides[6] = {{0, 1, 0}, {-1, 0, 0}, {0, -1, 0}, {1, 0, 0}, {0, 0, -1}, {0, 0, 1}};
    for (std::uint32_t f = 0; f < 6; ++f) {
        const Vec3 along = std::fabs(sides[f][2]) > 0.5f ? Vec3{1, 0, 0} : Vec3{0, 0, 1};
        const std::uint32_t c0 = 2 + 42 * (f % 3), r0 = 2 + 62 * (f / 3);
        s.quad({0.3f * sides[f][0], 0.3f * sides[f][1], 0.3f * sides[f][2]}, sides[f], along, 0.3f, 0.3f,
               {c0, c0 + 38, r0, r0 + 58});
    }
    return s;
}

TEST(BakeMaterial, EachCubeFaceKeepsTheColourOfTheOneViewThatSeesIt) {
    Scene s = cube();
    const bake::BakeResult r = s.baked(bake::kPaintViews);
    ASSERT_EQ(r.size, Scene::T);
    for (std::size_t f = 0; f < 6; ++f) {
        const Vec3 expected = Scene::colourOf(f);
        std::size_t painted = 0, inside = 0;
        const auto& rect = s.rects[f];
        for (std::uint32_t row = rect.r0; row <= rect.r1; ++row)
            for (std::uint32_t col = rect.c0; col <= rect.c1; ++col, ++inside) {
                if (!r.mask[row * Scene::T + col]) continue;
                ++painted;
                const Vec3 c = Scene::texel(r, row, col);
                for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(c[k], expected[k]) << "face " << f;
            }
        EXPECT_GT(painted, inside * 9 / 10) << "face " << f;
    }
    // Texels outside every face stay black and unpainted.
    for (std::uint32_t row = 0; row < Scene::T; ++row)
        for (std::uint32_t col = 0; col < Scene::T; ++col) {
            if (std::any_of(s.rects.begin(), s.rects.end(), [&](const auto& q) { return q.holds(row, col); })) continue;
            EXPECT_EQ(r.mask[row * Scene::T + col], 0);
            EXPECT_EQ(Scene::texel(r, row, col), (Vec3{0, 0, 0}));
        }
}

TEST(BakeMaterial, TwoViewsBlendWithTheirWeightTimesCosineToTheFourth) {
    // View 1 looks from 60° round: the front face meets it at cosine 0.5 and
    // its own side face keeps it from being skipped.
    Scene s = cube();
    const std::array<bake::PaintView, 2> views = {{{0, 0, 1.0f}, {60, 0, 0.1f}}};
    const bake::BakeResult r = s.baked(views);
    const Vec3 c0 = Scene::colourOf(0), c1 = Scene::colourOf(1);
    std::size_t checked = 0;
    const auto& front = s.rects[0];
    for (std::uint32_t row = front.r0 + 8; row <= front.r1 - 8; ++row)
        for (std::uint32_t col = front.c0 + 6; col <= front.c1 - 6; ++col, ++checked) {
            ASSERT_TRUE(r.mask[row * Scene::T + col]);
            const Vec3 c = Scene::texel(r, row, col);
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(c[k], (c0[k] + 0.00625f * c1[k]) / 1.00625f, 2e-6f);
        }
    EXPECT_GT(checked, 1000u);
}

TEST(BakeMaterial, FacesTurnedBeyondSeventyFiveDegreesOrAwayTakeNothing) {
    struct Case {
        float degrees;
        bool painted;
    };
    for (const Case c : {Case{0, true}, Case{74, true}, Case{76, false}, Case{120, false}, Case{180, false}}) {
        Scene s;
        s.quad({0, 0, 0}, cameraSide(c.degrees), {0, 0, 1}, 0.3f, 0.3f, {0, Scene::T - 1, 0, Scene::T - 1});
        const bake::BakeResult r = s.baked(onlyView(0));
        const auto painted = std::count(r.mask.begin(), r.mask.end(), 1);
        if (c.painted) {
            EXPECT_GT(painted, 1000) << c.degrees;
        } else {
            EXPECT_EQ(painted, 0) << c.degrees;
            EXPECT_TRUE(std::all_of(r.texture.begin(), r.texture.end(), [](float v) { return v == 0.0f; }))
                << c.degrees;
        }
    }
}

TEST(BakeMaterial, TexelsWithinTwoPixelsOfASilhouetteOrDepthEdgeTakeNothing) {
    // A large quad facing view 0 with a small one in front of it: the small
    // one's outline is a depth edge across the large one.
    Scene s;
    s.quad({0, 0, 0}, {0, 1, 0}, {1, 0, 0}, 0.4f, 0.4f, {0, 79, 0, 79});
    s.quad({0.1f, 0.2f, 0.05f}, {0, 1, 0}, {1, 0, 0}, 0.12f, 0.12f, {84, 127, 84, 127});
    const bake::BakeResult r = s.baked(onlyView(0));
    // Pixel distance, in the view, from a point to a quad's outline (view 0
    // shows x leftwards and z upwards; 512 px span 1.2 units).
    auto outlineDistance = [](Vec3 p, float cx, float cz, float h) {
        const float dx = std::fabs(p[0] - cx) - h, dz = std::fabs(p[2] - cz) - h;
        return std::fabs(std::max(dx, dz)) * 512.0f / 1.2f;
    };
    std::size_t near = 0, far = 0;
    for (std::size_t q = 0; q < 2; ++q) {
        const auto& rect = s.rects[q];
        for (std::uint32_t row = rect.r0; row <= rect.r1; ++row)
            for (std::uint32_t col = rect.c0; col <= rect.c1; ++col) {
                const Vec3 p = s.pointOf(q, row, col);
                const float silhouette = outlineDistance(p, 0, 0, 0.4f), step = outlineDistance(p, 0.1f, 0.05f, 0.12f);
                const bool hidden = q == 0 && std::fabs(p[0] - 0.1f) < 0.12f && std::fabs(p[2] - 0.05f) < 0.12f;
                const bool painted = r.mask[row * Scene::T + col];
                if (std::min(silhouette, step) < 1.5f) {
                    EXPECT_FALSE(painted) << "quad " << q << " texel " << row << "," << col;
                    ++near;
                } else if (std::min(silhouette, step) > 4.0f && !hidden) {
                    EXPECT_TRUE(painted) << "quad " << q << " texel " << row << "," << col;
                    ++far;
                }
            }
    }
    EXPECT_GT(near, 40u);
    EXPECT_GT(far, 3000u);
}

TEST(BakeMaterial, AViewWhoseTexelsAreAlmostAllCoveredIsSkippedWhole) {
    // P faces view 0 (and view 1, 20° round, at cosine 0.94); Q turns 80°
    // from view 0, so only view 1 sees it. Q's share of what view 1 sees is
    // set by its atlas rectangle: below 1 % view 1 is left out, Q included.
    struct Case {
        std::uint32_t side;  // Q's rectangle in texels
        bool skipped;
    };
    const std::array<bake::PaintView, 2> views = {{{0, 0, 1.0f}, {20, 0, 0.5f}}};
    for (const Case c : {Case{4, true}, Case{10, false}}) {
        Scene s;
        s.quad({0, 0, 0}, {0, 1, 0}, {1, 0, 0}, 0.3f, 0.3f, {0, 63, 0, 63});
        s.quad({-0.45f, 0.1f, 0}, cameraSide(80), {0, 0, 1}, 0.1f, 0.1f, {100, 99 + c.side, 100, 99 + c.side});
        const bake::BakeResult both = s.baked(views);
        const bake::BakeResult first = s.baked(std::span(views).first(1));
        const bake::BakeResult second = s.baked(std::span(views).last(1));
        std::size_t seen = 0, covered = 0, q = 0, qPainted = 0;
        for (std::size_t t = 0; t < both.mask.size(); ++t) {
            seen += second.mask[t];
            covered += second.mask[t] && first.mask[t];
            if (s.rects[1].holds(std::uint32_t(t / Scene::T), std::uint32_t(t % Scene::T)))
                q += second.mask[t], qPainted += both.mask[t];
        }
        ASSERT_GT(q, 0u);
        EXPECT_EQ(float(covered) / float(seen) > 0.99f, c.skipped) << covered << " of " << seen;
        EXPECT_EQ(qPainted, c.skipped ? 0u : q);
    }
}

TEST(BakeMaterial, ReportsEachViewAndStopsWhenCancelled) {
    Scene s = cube();
    fixtures::ProgressRecorder all;
    s.baked(bake::kPaintViews, &all);
    ASSERT_EQ(all.events.size(), 6u);
    for (std::uint32_t v = 0; v < 6; ++v)
        EXPECT_EQ(all.events[v], (fixtures::ProgressRecorder::Event{"paint-bake", v + 1, 6}));

    fixtures::ProgressRecorder cancelling(2);
    auto texels = bake::coveredTexels(s.geom, Scene::T);
    std::vector<std::vector<float>> images(6, Scene::flat({0.5f, 0.5f, 0.5f}));
    auto r = bake::bakeMaterial(s.geom, *texels, bake::kPaintViews, images, Scene::S, Scene::T, &cancelling,
                                "paint-bake-mr");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().name, "Cancelled");
    EXPECT_EQ(cancelling.events, (std::vector<fixtures::ProgressRecorder::Event>{{"paint-bake-mr", 1, 6}}));

    images.pop_back();
    auto bad =
        bake::bakeMaterial(s.geom, *texels, bake::kPaintViews, images, Scene::S, Scene::T, nullptr, "paint-bake");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().name, "BadViews");
}

TEST(BakeMaterial, GivesTheSameBitsOnEveryThreadCount) {
    Scene s = cube();
    const std::array<bake::PaintView, 3> views = {{{0, 0, 1.0f}, {35, 20, 0.4f}, {200, -30, 0.3f}}};
    mx::cpu::set_thread_count(1);
    const bake::BakeResult one = s.baked(views);
    for (int threads : {3, 7, 16}) {
        mx::cpu::set_thread_count(threads);
        const bake::BakeResult r = s.baked(views);
        EXPECT_EQ(r.texture, one.texture) << threads;
        EXPECT_EQ(r.mask, one.mask) << threads;
    }
    mx::cpu::set_thread_count(0);
    EXPECT_GT(std::count(one.mask.begin(), one.mask.end(), 1), 3000);
}

}  // namespace bake_test
