// Marching cubes on analytic fields: the case table, one cut corner, shared
// and midpoint vertices, a ball (closed, outward, counter-clockwise, with
// the area and volume of the sphere at the mesh's vertex spacing), a torus,
// and the normals of flat stretches of the field.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <numbers>
#include <set>

#include "mesh/marching_cubes.h"

namespace marching_cubes_test {

using Vec = std::array<double, 3>;
using Field = std::function<float(float, float, float)>;

// The (r + 1)³ grid of a field sampled as the pipeline samples it.
std::vector<float> sampled(std::uint32_t r, const Field& f) {
    const std::uint32_t n = r + 1;
    std::vector<float> grid(static_cast<std::size_t>(n) * n * n);
    auto at = [r](std::uint32_t i) { return -1.01f + static_cast<float>(i) * 2.02f / static_cast<float>(r); };
    for (std::uint32_t i = 0; i < n; ++i)
        for (std::uint32_t j = 0; j < n; ++j)
            for (std::uint32_t k = 0; k < n; ++k) grid[(static_cast<std::size_t>(i) * n + j) * n + k] = f(at(i), at(j), at(k));
    return grid;
}

Vec vertex(const gen::TriangleMesh& m, std::uint32_t v) {
    return {m.positions[3 * v], m.positions[3 * v + 1], m.positions[3 * v + 2]};
}
Vec normal(const gen::TriangleMesh& m, std::uint32_t v) {
    return {m.normals[3 * v], m.normals[3 * v + 1], m.normals[3 * v + 2]};
}
Vec sub(const Vec& a, const Vec& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec cross(const Vec& a, const Vec& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const Vec& a, const Vec& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec face(const gen::TriangleMesh& m, std::size_t t) {
    const Vec p0 = vertex(m, m.indices[t]);
    return cross(sub(vertex(m, m.indices[t + 1]), p0), sub(vertex(m, m.indices[t + 2]), p0));
}

// V − E + F, after checking that every edge borders exactly two triangles
// that run it in opposite directions (a closed, consistently wound surface).
long eulerOfClosedSurface(const gen::TriangleMesh& m) {
    std::map<std::pair<std::uint32_t, std::uint32_t>, int> directed;
    for (std::size_t t = 0; t < m.indices.size(); t += 3)
        for (int c = 0; c < 3; ++c) ++directed[{m.indices[t + c], m.indices[t + (c + 1) % 3]}];
    std::set<std::pair<std::uint32_t, std::uint32_t>> edges;
    for (const auto& [e, count] : directed) {
        EXPECT_EQ(count, 1) << "edge " << e.first << "-" << e.second << " run twice the same way";
        const auto back = directed.find({e.second, e.first});
        EXPECT_TRUE(back != directed.end()) << "edge " << e.first << "-" << e.second << " borders one triangle";
        edges.insert(std::minmax(e.first, e.second));
    }
    return static_cast<long>(m.positions.size() / 3) - static_cast<long>(edges.size()) +
           static_cast<long>(m.indices.size() / 3);
}

// The edges of triangle t of a case's row.
std::set<int> edgesOf(const std::array<std::int8_t, 16>& row, int t) { return {row[3 * t], row[3 * t + 1], row[3 * t + 2]}; }

TEST(MarchingCubesTable, EveryCaseCutsExactlyItsCrossedEdgesWithTheClassicTellingRows) {
    const auto& table = marching_cubes::triangleTable();
    const int corners[12][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}, {5, 6}, {6, 7}, {7, 4}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};
    for (int c = 0; c < 256; ++c) {
        std::set<int> crossed, used;
        for (int e = 0; e < 12; ++e)
            if (((c >> corners[e][0]) & 1) != ((c >> corners[e][1]) & 1)) crossed.insert(e);
        int length = 0;
        while (length < 16 && table[c][length] >= 0) used.insert(table[c][length++]);
        EXPECT_EQ(length % 3, 0) << "case " << c;
        EXPECT_LE(length, 15) << "case " << c;
        EXPECT_EQ(used, crossed) << "case " << c;
    }
    EXPECT_EQ((std::vector<int>(table[1].begin(), table[1].begin() + 4)), (std::vector<int>{0, 8, 3, -1}));
    EXPECT_EQ((std::vector<int>(table[254].begin(), table[254].begin() + 4)), (std::vector<int>{0, 3, 8, -1}));
    // Cases 3 and 7 split their polygons along the classic diagonals (1-8; 2-8 and 8-10).
    EXPECT_EQ(edgesOf(table[3], 0), (std::set<int>{1, 8, 3}));
    EXPECT_EQ(edgesOf(table[3], 1), (std::set<int>{9, 8, 1}));
    EXPECT_EQ(edgesOf(table[7], 0), (std::set<int>{2, 8, 3}));
    EXPECT_EQ(edgesOf(table[7], 1), (std::set<int>{2, 10, 8}));
    EXPECT_EQ(edgesOf(table[7], 2), (std::set<int>{10, 9, 8}));
}

TEST(MarchingCubes, OneCornerBelowTheLevelGivesOneTriangleAtTheCrossings) {
    // Corner 0 at −1, the others at 3: each crossing lies a quarter along its edge.
    std::vector<float> grid(8, 3.0f);
    grid[0] = -1.0f;
    const gen::TriangleMesh m = marching_cubes::extract(grid, 1, 0.0f);
    ASSERT_EQ(m.positions.size(), 9u);
    ASSERT_EQ(m.indices.size(), 3u);
    const float quarter = -1.01f + 0.25f * 1.01f;
    // Vertices are made in edge order: 0 (along i), 3 (along j), 8 (along k).
    const std::vector<float> expected = {quarter, -1.01f, -1.01f, -1.01f, quarter, -1.01f, -1.01f, -1.01f, quarter};
    for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(m.positions[i], expected[i], 1e-6f);
    EXPECT_EQ(m.indices, (std::vector<std::uint32_t>{0, 2, 1})) << "edges 0, 8, 3";
    // The face and the vertex normals point away from the inside, towards corner 0.
    EXPECT_LT(face(m, 0)[0], 0.0);
    for (std::uint32_t v = 0; v < 3; ++v) {
        const Vec n = normal(m, v);
        EXPECT_NEAR(dot(n, n), 1.0, 1e-6);
        EXPECT_GT(dot(n, face(m, 0)), 0.0);
    }
}

TEST(MarchingCubes, EqualCornerValuesPutTheVertexAtTheMidpointAndNeighboursShareVertices) {
    std::vector<float> grid(8, 0.0f);
    grid[0] = -1e-13f;
    const gen::TriangleMesh m = marching_cubes::extract(grid, 1, 0.0f);
    ASSERT_EQ(m.positions.size(), 9u);
    EXPECT_NEAR(m.positions[0], -1.01f + 0.5f * 1.01f, 1e-6f);

    // A plane between the first two layers of a 3 × 3 × 3 grid: 9 cut edges,
    // 4 cells of 2 triangles, every vertex shared by the cells around it.
    const gen::TriangleMesh plane =
        marching_cubes::extract(sampled(2, [](float x, float, float) { return x + 0.5f; }), 2, 0.0f);
    EXPECT_EQ(plane.positions.size(), 27u);
    EXPECT_EQ(plane.indices.size(), 24u);
}

TEST(MarchingCubes, AllOnOneSideGivesAnEmptyMesh) {
    for (float v : {-1.0f, 1.0f}) {
        const gen::TriangleMesh m = marching_cubes::extract(std::vector<float>(27, v), 2, 0.0f);
        EXPECT_TRUE(m.positions.empty() && m.normals.empty() && m.indices.empty());
    }
}

TEST(MarchingCubes, BallIsClosedOutwardAndMeasuresAsTheSphere) {
    const std::uint32_t r = 64;
    const gen::TriangleMesh m = marching_cubes::extract(
        sampled(r, [](float x, float y, float z) { return 0.7f - std::sqrt(x * x + y * y + z * z); }), r, 0.0f);
    ASSERT_FALSE(m.indices.empty());
    EXPECT_EQ(eulerOfClosedSurface(m), 2);
    // The mesh is the field's grid at spacing 2.02/(r + 1): scaled by r/(r + 1) about −1.01.
    const double scale = double(r) / (r + 1), radius = 0.7 * scale, centre = -1.01 + 1.01 * scale;
    const Vec c{centre, centre, centre};
    double area = 0, volume = 0;
    for (std::size_t t = 0; t < m.indices.size(); t += 3) {
        const Vec f = face(m, t);
        const Vec p0 = sub(vertex(m, m.indices[t]), c), p1 = sub(vertex(m, m.indices[t + 1]), c),
                  p2 = sub(vertex(m, m.indices[t + 2]), c);
        const double length = std::sqrt(dot(f, f));
        area += length / 2;
        volume += dot(p0, cross(p1, p2)) / 6;
        if (length > 1e-9) {
            EXPECT_GT(dot(f, p0), 0.0) << "triangle " << t / 3 << " is clockwise seen from outside";
        }
    }
    for (std::uint32_t v = 0; v < m.positions.size() / 3; ++v) EXPECT_GT(dot(normal(m, v), sub(vertex(m, v), c)), 0.0);
    const double pi = std::numbers::pi;
    EXPECT_NEAR(area, 4 * pi * radius * radius, 0.02 * 4 * pi * radius * radius);
    EXPECT_NEAR(volume, 4.0 / 3 * pi * radius * radius * radius, 0.01 * 4.0 / 3 * pi * radius * radius * radius);
}

TEST(MarchingCubes, TorusHasEulerCharacteristicZero) {
    const gen::TriangleMesh m = marching_cubes::extract(sampled(48,
                                                                [](float x, float y, float z) {
                                                                    const float ring = std::sqrt(x * x + y * y) - 0.6f;
                                                                    return 0.25f - std::sqrt(ring * ring + z * z);
                                                                }),
                                                        48, 0.0f);
    EXPECT_EQ(eulerOfClosedSurface(m), 0);
}

TEST(MarchingCubes, FlatStretchesTakeTheAreaWeightedNormalOrTheFallback) {
    // Values alternating along i: the central differences vanish at i = 1
    // and 2, so the vertices between them have no gradient.
    const std::uint32_t r = 3, n = 4;
    std::vector<float> grid(n * n * n);
    for (std::uint32_t i = 0; i < n; ++i)
        for (std::uint32_t jk = 0; jk < n * n; ++jk) grid[i * n * n + jk] = i % 2 ? -1.0f : 1.0f;
    const gen::TriangleMesh m = marching_cubes::extract(grid, r, 0.0f);
    const float middle = -1.01f + 1.5f * 2.02f / 4;
    int flat = 0;
    for (std::size_t t = 0; t < m.indices.size(); t += 3) {
        const std::uint32_t v = m.indices[t];
        if (std::fabs(m.positions[3 * v] - middle) > 1e-5f) continue;
        ++flat;
        const Vec nv = normal(m, v), f = face(m, t);
        EXPECT_NEAR(std::fabs(nv[0]), 1.0, 1e-6);
        EXPECT_GT(dot(nv, f), 0.0) << "the normal of its faces, as wound";
    }
    EXPECT_GT(flat, 0);

    // One point at the level among points below it: every crossing lands on
    // it, so its triangles have no area, and the field is flat there.
    std::vector<float> spike(27, -1.0f);
    spike[13] = 0.0f;
    const gen::TriangleMesh degenerate = marching_cubes::extract(spike, 2, 0.0f);
    ASSERT_FALSE(degenerate.positions.empty());
    for (std::uint32_t v = 0; v < degenerate.positions.size() / 3; ++v)
        EXPECT_EQ(normal(degenerate, v), (Vec{0.0, 1.0, 0.0}));
}

}  // namespace marching_cubes_test
