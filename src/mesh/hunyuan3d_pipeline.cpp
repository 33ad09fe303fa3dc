/*
 * Turns one RGBA image into a triangle mesh and optionally writes it as GLB. The subject is
 * cropped onto a white canvas, normalized and encoded; the encoding steers the denoising of
 * latents, which the autoencoder turns into a function giving a logit for any point in space. That
 * function is sampled on a cubic grid, densely for small grids and otherwise coarsely with
 * refinement near the surface, and marching cubes extracts the mesh. Stages run strictly in this
 * order, and the first failure or cancellation ends the run as an error result. The painter is
 * loaded separately from its own folder.
 */
#include "mesh/hunyuan3d_pipeline.h"

#include <algorithm>
#include <cmath>

#include "base/error_names.h"
#include "base/logger.h"
#include "mesh/glb.h"
#include "mesh/hunyuan3d_paint.h"
#include "mesh/hunyuan3d_paint_layout.h"
#include "mesh/marching_cubes.h"
#include "mx/ops.h"

namespace hunyuan3d {

namespace {

// Length in canvas pixels to which the longer side of the subject's box is scaled, up or down.
constexpr float kSubjectSide = 435.2f;
// Floor for the query batch set by the caller. It also keeps the batch above zero, which
// batchesFor divides by and BatchRunner::run advances by.
constexpr std::uint32_t kMinBatch = 1024;
// Fine steps along one coarse cell edge. The shift by 2 and factor 0.25 in interpolated and the
// literal 4s in refinementList assume this value, so they must change with it.
constexpr std::uint32_t kCoarseStep = 4;
// Per-channel values in red, green, blue order, applied by conditionerInput to colours in 0 … 1.
constexpr float kMean[3] = {0.485f, 0.456f, 0.406f}, kDeviation[3] = {0.229f, 0.224f, 0.225f};

std::size_t plane(std::uint32_t side) { return static_cast<std::size_t>(side) * side; }

// Rounds up so a partial batch counts: 2500 points in batches of 1024 give 3523 / 1024 = 3. Zero
// points give zero batches.
std::uint32_t batchesFor(std::size_t points, std::uint32_t batch) {
    return static_cast<std::uint32_t>((points + batch - 1) / batch);
}

// Runs a list of points through the decoder in batches.
struct BatchRunner {
    // Held by reference, so the callback must outlive the runner.
    const OccupancyBatch& occupancy;
    std::uint32_t batch;
    gen::ProgressHooks* hooks;
    // Both buffers are sized from batch, which therefore has to be declared before them. They are
    // reused by every batch and by successive runs.
    std::vector<float> points = std::vector<float>(3 * static_cast<std::size_t>(batch));
    std::vector<float> logits = std::vector<float>(batch);

    // place(p, xyz) writes point p; store(p, logit) keeps its logit. Reports
    // steps first + 1 … of total.
    template <class Place, class Store>
    base::Result<void> run(std::size_t count, Place place, Store store, std::uint32_t first, std::uint32_t total) {
        std::uint32_t step = first;
        for (std::size_t start = 0; start < count; start += batch) {
            // The last batch may be short, and the spans below are cut to m so stale values from
            // the previous batch are neither evaluated nor stored.
            const std::size_t m = std::min<std::size_t>(batch, count - start);
            for (std::size_t p = 0; p < m; ++p) place(start + p, &points[3 * p]);
            auto done = occupancy(std::span<const float>(points.data(), 3 * m), std::span<float>(logits.data(), m));
            if (!done) return done;
            for (std::size_t p = 0; p < m; ++p) store(start + p, logits[p]);
            if (hooks) {
                // Cancellation is noticed between batches, after the finished one has been stored.
                // With null hooks a run can be neither cancelled nor followed.
                if (hooks->cancelled()) return base::fail(base::errors::kCancelled);
                hooks->progress("volume", ++step, total);
            }
        }
        return {};
    }
};

// A cube of points with the last axis running fastest. The loops that split a flat position back
// into three coordinates depend on this layout.
struct Lattice {
    std::uint32_t n;  // points per axis
    float step;

    // With the step evaluateVolume sets, 2.02 / resolution, the points run from -1.01 to 1.01
    // inclusive: at resolution 256, point 256 lies at -1.01 + 2.02 = 1.01.
    float at(std::uint32_t i) const { return -1.01f + static_cast<float>(i) * step; }
    std::size_t index(std::uint32_t i, std::uint32_t j, std::uint32_t k) const {
        // Widening the first factor makes the whole product 64-bit on the platforms where size_t
        // is.
        return (static_cast<std::size_t>(i) * n + j) * n + k;
    }
    void place(std::uint32_t i, std::uint32_t j, std::uint32_t k, float* xyz) const {
        xyz[0] = at(i);
        xyz[1] = at(j);
        xyz[2] = at(k);
    }
};

// Asks the decoder for every grid point, with no interpolation.
base::Result<std::vector<float>> denseVolume(BatchRunner& runner, const Lattice& fine) {
    const std::size_t n = fine.n, count = n * n * n;
    std::vector<float> grid(count);
    auto placed = [&](std::size_t p, float* xyz) {
        // Inverts Lattice::index. For n = 33, p = 1200 gives i = 1200 / 1089 = 1, j = 111 / 33 = 3
        // and k = 1200 % 33 = 12, and (1 * 33 + 3) * 33 + 12 is 1200 again.
        fine.place(static_cast<std::uint32_t>(p / (n * n)), static_cast<std::uint32_t>(p % (n * n) / n),
                   static_cast<std::uint32_t>(p % n), xyz);
    };
    auto done = runner.run(count, placed, [&](std::size_t p, float v) { grid[p] = v; }, 0,
                           batchesFor(count, runner.batch));
    if (!done) return std::unexpected(done.error());
    return grid;
}

// Coarse cells whose corners straddle the level, with their neighbours.
std::vector<std::uint8_t> markedCells(const std::vector<float>& coarse, std::uint32_t q, float level) {
    // Used for index only, so the step can be zero. q cells per axis have q + 1 corner points.
    const Lattice corners{q + 1, 0.0f};
    auto cell = [q](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
        return (static_cast<std::size_t>(a) * q + b) * q + c;
    };
    std::vector<std::uint8_t> marked(static_cast<std::size_t>(q) * q * q, 0);
    for (std::uint32_t a = 0; a < q; ++a)
        for (std::uint32_t b = 0; b < q; ++b)
            for (std::uint32_t c = 0; c < q; ++c) {
                bool above = false, atOrBelow = false;
                for (std::uint32_t corner = 0; corner < 8; ++corner) {
                    // The bits of corner select the offsets: 5 is binary 101, which gives (1, 0,
                    // 1).
                    const float v = coarse[corners.index(a + (corner & 1), b + ((corner >> 1) & 1), c + (corner >> 2))];
                    above |= v > level;
                    // A value equal to the level counts as below it, so a cell touching the level
                    // from above is still marked.
                    atOrBelow |= v <= level;
                }
                if (!(above && atOrBelow)) continue;
                // Marking the neighbours too covers a surface that bends just past the cell, where
                // the coarse corners show no crossing. The test for 0 keeps the unsigned a - 1
                // from wrapping, and the upper bound stays on the last cell.
                for (std::uint32_t x = a == 0 ? 0 : a - 1; x <= std::min(a + 1, q - 1); ++x)
                    for (std::uint32_t y = b == 0 ? 0 : b - 1; y <= std::min(b + 1, q - 1); ++y)
                        for (std::uint32_t z = c == 0 ? 0 : c - 1; z <= std::min(c + 1, q - 1); ++z)
                            marked[cell(x, y, z)] = 1;
            }
    return marked;
}

// The fine grid interpolated trilinearly from the coarse one, exact on the coarse points.
std::vector<float> interpolated(const std::vector<float>& coarse, const Lattice& fine, std::uint32_t q) {
    const Lattice corners{q + 1, 0.0f};
    std::vector<std::uint32_t> cellOf(fine.n);
    std::vector<float> fraction(fine.n);
    for (std::uint32_t t = 0; t < fine.n; ++t) {
        // The last fine point would fall into cell q, which does not exist, so it becomes the far
        // end of cell q - 1. With q = 8, t = 32 gives cell 7 and fraction (32 - 28) * 0.25 = 1,
        // while t = 30 gives cell 7 and 0.5.
        cellOf[t] = std::min(t >> 2, q - 1);
        fraction[t] = static_cast<float>(t - kCoarseStep * cellOf[t]) * 0.25f;
    }
    std::vector<float> grid(static_cast<std::size_t>(fine.n) * fine.n * fine.n);
    for (std::uint32_t i = 0; i < fine.n; ++i)
        for (std::uint32_t j = 0; j < fine.n; ++j)
            for (std::uint32_t k = 0; k < fine.n; ++k) {
                const std::uint32_t a = cellOf[i], b = cellOf[j], c = cellOf[k];
                const float fx = fraction[i], fy = fraction[j], fz = fraction[k];
                auto v = [&](std::uint32_t da, std::uint32_t db, std::uint32_t dc) {
                    return coarse[corners.index(a + da, b + db, c + dc)];
                };
                // Blends along the first axis, then the second, then the third. In x01 the digits
                // are the offsets on the second and third axes.
                const float x00 = v(0, 0, 0) * (1 - fx) + v(1, 0, 0) * fx, x10 = v(0, 1, 0) * (1 - fx) + v(1, 1, 0) * fx;
                const float x01 = v(0, 0, 1) * (1 - fx) + v(1, 0, 1) * fx, x11 = v(0, 1, 1) * (1 - fx) + v(1, 1, 1) * fx;
                const float y0 = x00 * (1 - fy) + x10 * fy, y1 = x01 * (1 - fy) + x11 * fy;
                grid[fine.index(i, j, k)] = y0 * (1 - fz) + y1 * fz;
            }
    // Copying the decoder's own values avoids relying on weights of 0 and 1: an infinite neighbour
    // times a zero weight would put a NaN here.
    for (std::uint32_t a = 0; a <= q; ++a)
        for (std::uint32_t b = 0; b <= q; ++b)
            for (std::uint32_t c = 0; c <= q; ++c)
                grid[fine.index(kCoarseStep * a, kCoarseStep * b, kCoarseStep * c)] = coarse[corners.index(a, b, c)];
    return grid;
}

// The fine points of the marked cells' closed 5 × 5 × 5 blocks that are not coarse points, each once.
std::vector<std::uint32_t> refinementList(const std::vector<std::uint8_t>& marked, const Lattice& fine,
                                          std::uint32_t q) {
    // Blocks of adjacent cells share faces, edges and corners, so a flag per fine point keeps
    // shared ones from being evaluated twice.
    std::vector<std::uint8_t> listed(static_cast<std::size_t>(fine.n) * fine.n * fine.n, 0);
    std::vector<std::uint32_t> list;
    // Counts along with the three loops, matching the order in which markedCells lays out its
    // cells.
    std::size_t cell = 0;
    for (std::uint32_t a = 0; a < q; ++a)
        for (std::uint32_t b = 0; b < q; ++b)
            for (std::uint32_t c = 0; c < q; ++c, ++cell) {
                if (!marked[cell]) continue;
                for (std::uint32_t i = 4 * a; i <= 4 * a + 4; ++i)
                    for (std::uint32_t j = 4 * b; j <= 4 * b + 4; ++j)
                        for (std::uint32_t k = 4 * c; k <= 4 * c + 4; ++k) {
                            // Points on the coarse grid already hold decoder values. A lone marked
                            // cell therefore lists 125 - 8 = 117 points.
                            if (i % 4 == 0 && j % 4 == 0 && k % 4 == 0) continue;
                            const std::size_t at = fine.index(i, j, k);
                            if (listed[at]) continue;
                            listed[at] = 1;
                            list.push_back(static_cast<std::uint32_t>(at));
                        }
            }
    return list;
}

// Needs fine.n - 1 to be a positive multiple of kCoarseStep, which evaluateVolume checks before
// choosing this path. Otherwise the last coarse points would not meet the end of the fine grid.
base::Result<std::vector<float>> hierarchicalVolume(BatchRunner& runner, const Lattice& fine, float level) {
    const std::uint32_t q = (fine.n - 1) / kCoarseStep;
    const std::size_t coarseCount = static_cast<std::size_t>(q + 1) * (q + 1) * (q + 1);
    const std::uint32_t coarseBatches = batchesFor(coarseCount, runner.batch);
    std::vector<float> coarse(coarseCount);
    const std::size_t m = q + 1;
    // Coarse points are placed through the fine lattice at every fourth index, so both passes use
    // identical coordinates for a shared point.
    auto placeCoarse = [&](std::size_t p, float* xyz) {
        fine.place(kCoarseStep * static_cast<std::uint32_t>(p / (m * m)),
                   kCoarseStep * static_cast<std::uint32_t>(p % (m * m) / m),
                   kCoarseStep * static_cast<std::uint32_t>(p % m), xyz);
    };
    auto done = runner.run(coarseCount, placeCoarse, [&](std::size_t p, float v) { coarse[p] = v; }, 0, coarseBatches);
    if (!done) return std::unexpected(done.error());

    // Every fine point gets an interpolated value first, and the second pass overwrites the listed
    // ones. Points far from the surface keep the estimate.
    std::vector<float> grid = interpolated(coarse, fine, q);
    const std::vector<std::uint32_t> list = refinementList(markedCells(coarse, q, level), fine, q);
    const std::size_t n = fine.n;
    auto placeFine = [&](std::size_t p, float* xyz) {
        const std::size_t at = list[p];
        fine.place(static_cast<std::uint32_t>(at / (n * n)), static_cast<std::uint32_t>(at % (n * n) / n),
                   static_cast<std::uint32_t>(at % n), xyz);
    };
    // The size of the list is unknown during the first pass, so the reported total grows here.
    // With 34 coarse and 20 fine batches, steps 1 … 34 are of 34 and steps 35 … 54 are of 54. An
    // empty list runs no batch.
    done = runner.run(list.size(), placeFine, [&](std::size_t p, float v) { grid[list[p]] = v; }, coarseBatches,
                      coarseBatches + batchesFor(list.size(), runner.batch));
    if (!done) return std::unexpected(done.error());

    const std::size_t evaluated = coarseCount + list.size(), total = n * n * n;
    base::logging::info("[hy3d] hierarchical volume decode: {}/{} points evaluated ({:.1f}x fewer)", evaluated, total,
                        static_cast<double>(total) / static_cast<double>(std::max<std::size_t>(evaluated, 1)));
    return grid;
}

float bilinear(const float* channel, float sx, float sy, std::uint32_t side) {
    // Goes through a signed type so that a tap at -1 clamps to 0 instead of wrapping to a huge
    // index.
    auto clampTap = [side](float at) {
        return static_cast<std::uint32_t>(std::clamp(static_cast<long>(at), 0L, static_cast<long>(side) - 1));
    };
    // Near the border both taps may fall on the same pixel: sx = -0.25 gives x0 = -1 and fx =
    // 0.75, and columns -1 and 0 both clamp to 0, repeating the edge.
    const float x0 = std::floor(sx), y0 = std::floor(sy);
    const float fx = sx - x0, fy = sy - y0;
    const std::uint32_t c0 = clampTap(x0), c1 = clampTap(x0 + 1), r0 = clampTap(y0), r1 = clampTap(y0 + 1);
    const float top = (1 - fx) * channel[r0 * side + c0] + fx * channel[r0 * side + c1];
    const float bottom = (1 - fx) * channel[r1 * side + c0] + fx * channel[r1 * side + c1];
    return (1 - fy) * top + fy * bottom;
}

}  // namespace

// Finds the box of all pixels with non-zero alpha, scales it with its proportions kept and centres
// it on a white square. The result is planar RGB in 0 … 1.
base::Result<std::vector<float>> fitSubject(const gen::RgbaImage& image) {
    const std::uint32_t w = image.width, h = image.height;
    if (w == 0 || h == 0 || image.pixels.size() < static_cast<std::size_t>(w) * h * 4)
        return base::fail("BadImage", "the pixels do not fill the image");
    const std::uint8_t* px = image.pixels.data();
    // The box starts inverted, so the first visible pixel sets all four bounds. If there is none,
    // x0 stays at w and x1 at 0, which is the test below.
    std::uint32_t x0 = w, x1 = 0, y0 = h, y1 = 0;
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            if (px[(static_cast<std::size_t>(y) * w + x) * 4 + 3] != 0) {
                x0 = std::min(x0, x);
                x1 = std::max(x1, x);
                y0 = std::min(y0, y);
                y1 = std::max(y1, y);
            }
    if (x0 > x1) {  // fully transparent: the whole frame
        x0 = 0;
        x1 = w - 1;
        y0 = 0;
        y1 = h - 1;
    }
    const std::uint32_t bw = x1 - x0 + 1, bh = y1 - y0 + 1;
    // Both bounds are inclusive, hence the + 1 above. A 200 × 100 box gives s = 2.176, nw = 435
    // and nh = 218 after rounding.
    const float s = kSubjectSide / static_cast<float>(std::max(bw, bh));
    const auto nw = static_cast<std::uint32_t>(std::min(std::lround(s * static_cast<float>(bw)), long{kCanvasSide}));
    const auto nh = static_cast<std::uint32_t>(std::min(std::lround(s * static_cast<float>(bh)), long{kCanvasSide}));
    // The sizes were capped at kCanvasSide, so these unsigned differences cannot wrap. An odd
    // leftover pixel goes to the right or bottom.
    const std::uint32_t left = (kCanvasSide - nw) >> 1, top = (kCanvasSide - nh) >> 1;

    std::vector<float> canvas(3 * plane(kCanvasSide), 1.0f);
    // A source pixel's channel composited over white; the tap clamped into the box.
    auto tap = [&](long x, long y, int channel) {
        // Clamping to the box rather than the image matters: pixels outside it are transparent,
        // would composite to white and would bleed into the subject's edge.
        x = std::clamp(x, long{x0}, long{x1});
        y = std::clamp(y, long{y0}, long{y1});
        const std::uint8_t* p = px + (static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)) * 4;
        const float a = static_cast<float>(p[3]) / 255.0f, c = static_cast<float>(p[channel]) / 255.0f;
        // Zero alpha gives white whatever colour is stored underneath. Alpha 0.5 with a channel of
        // 0.2 gives 0.5 + 0.1 = 0.6.
        return (1.0f - a) + a * c;
    };
    for (std::uint32_t y = 0; y < nh; ++y) {
        // Maps pixel centres to pixel centres. With bh = 100 and nh = 218, row 0 reads y0 - 0.27,
        // so both of its source rows clamp to y0.
        const float sy = (static_cast<float>(y) + 0.5f) * static_cast<float>(bh) / static_cast<float>(nh) +
                         static_cast<float>(y0) - 0.5f;
        const float fy = sy - std::floor(sy);
        const long row = static_cast<long>(std::floor(sy));
        for (std::uint32_t x = 0; x < nw; ++x) {
            const float sx = (static_cast<float>(x) + 0.5f) * static_cast<float>(bw) / static_cast<float>(nw) +
                             static_cast<float>(x0) - 0.5f;
            const float fx = sx - std::floor(sx);
            const long col = static_cast<long>(std::floor(sx));
            for (int ch = 0; ch < 3; ++ch) {
                const float upper = (1 - fx) * tap(col, row, ch) + fx * tap(col + 1, row, ch);
                const float lower = (1 - fx) * tap(col, row + 1, ch) + fx * tap(col + 1, row + 1, ch);
                canvas[ch * plane(kCanvasSide) + (top + y) * kCanvasSide + left + x] = (1 - fy) * upper + fy * lower;
            }
        }
    }
    return canvas;
}

// Resamples the planar canvas to the encoder's side with four taps per pixel and normalizes each
// channel. The canvas must hold three full planes of kCanvasSide, as fitSubject returns it.
std::vector<float> conditionerInput(const std::vector<float>& canvas, std::uint32_t side) {
    std::vector<float> input(3 * plane(side));
    const float scale = static_cast<float>(kCanvasSide) / static_cast<float>(side);
    for (int ch = 0; ch < 3; ++ch) {
        const float* channel = canvas.data() + ch * plane(kCanvasSide);
        for (std::uint32_t y = 0; y < side; ++y) {
            const float sy = (static_cast<float>(y) + 0.5f) * scale - 0.5f;
            for (std::uint32_t x = 0; x < side; ++x) {
                const float sx = (static_cast<float>(x) + 0.5f) * scale - 0.5f;
                const float v = bilinear(channel, sx, sy, kCanvasSide);
                // A white pixel in the first channel becomes (1 - 0.485) / 0.229, about 2.25.
                input[ch * plane(side) + y * side + x] = (v - kMean[ch]) / kDeviation[ch];
            }
        }
    }
    return input;
}

// Returns (resolution + 1)³ logits, since resolution counts cells. The batch must be greater than
// zero.
base::Result<std::vector<float>> evaluateVolume(const OccupancyBatch& occupancy, std::uint32_t resolution,
                                                std::uint32_t batch, float level, gen::ProgressHooks* hooks) {
    BatchRunner runner{occupancy, batch, hooks};
    const Lattice fine{resolution + 1, 2.02f / static_cast<float>(resolution)};
    // Refinement needs a resolution that divides into whole coarse cells and is large enough; 30
    // or 34, for example, goes through the dense path.
    if (resolution < 32 || resolution % kCoarseStep != 0) return denseVolume(runner, fine);
    return hierarchicalVolume(runner, fine, level);
}

// Loads the three networks in turn. On a failure the partly filled engine is destroyed with its
// pointer, so the caller gets either a complete engine or an error.
base::Result<std::unique_ptr<Engine>> Engine::load(const std::string& folder, const Config& config) {
    auto engine = std::make_unique<Engine>();
    engine->config = config;
    auto dino = loadDino(config, folder);
    if (!dino) return std::unexpected(dino.error());
    engine->dino = std::move(*dino);
    auto dit = loadDit(config, folder);
    if (!dit) return std::unexpected(dit.error());
    engine->dit = std::move(*dit);
    auto vae = loadVae(config, folder);
    if (!vae) return std::unexpected(vae.error());
    engine->vae = std::move(*vae);
    return engine;
}

base::Result<gen::TriangleMesh> Engine::generateMeshRaw(const gen::RgbaImage& image, const gen::MeshParams& params,
                                                        gen::ProgressHooks& hooks) {
    hooks.progress("encode", 0, 1);
    auto canvas = fitSubject(image);
    if (!canvas) return std::unexpected(canvas.error());
    const std::uint32_t side = config.dinoImageSize;
    const int s = static_cast<int>(side);
    auto input = mx::capture([&] { return mx::array(conditionerInput(*canvas, side).data(), {1, 3, s, s}); });
    // The canvas has been resampled by now, so its memory is given back before the networks run.
    canvas->clear();
    canvas->shrink_to_fit();
    if (!input) return std::unexpected(input.error());
    auto cond = dino.encode(*input);
    if (!cond) return std::unexpected(cond.error());
    // Forces the encoder's work to happen in this stage, so that its errors are caught here and
    // the progress report that follows is true.
    if (auto evaluated = mx::capture([&] { cond->eval(); }); !evaluated) return std::unexpected(evaluated.error());
    if (hooks.cancelled()) return base::fail(base::errors::kCancelled);
    hooks.progress("encode", 1, 1);

    auto latents = denoise(dit, *cond, params.steps, params.seed, &hooks, params.guidance);
    if (!latents) return std::unexpected(latents.error());
    // Divides out the latent scale factor before the autoencoder sees the latents.
    auto scaled = mx::capture([&] { return mx::multiply(*latents, mx::array(1.0f / config.scaleFactor, mx::float32)); });
    if (!scaled) return std::unexpected(scaled.error());
    auto tokens = vae.decodeLatents(*scaled);
    if (!tokens) return std::unexpected(tokens.error());
    // Done once, and the result is shared by every batch of points queried below.
    auto kv = vae.geoDecodePrepare(*tokens);
    if (!kv) return std::unexpected(kv.error());

    // Adapts the decoder to plain spans. The number of points comes from logits, so points must
    // hold three floats for each of them.
    const OccupancyBatch occupancy = [&](std::span<const float> points, std::span<float> logits) -> base::Result<void> {
        const int m = static_cast<int>(logits.size());
        auto batch = mx::capture([&] { return mx::array(points.data(), {1, m, 3}); });
        if (!batch) return std::unexpected(batch.error());
        auto out = vae.geoDecodeChunk(*kv, *batch);
        if (!out) return std::unexpected(out.error());
        // The copy below reads the raw buffer, so type, count and memory order are checked first.
        // data<float>() converts nothing, and a strided array would be read in the wrong order.
        if (out->dtype() != mx::float32 || out->size() != logits.size() || !out->is_row_contiguous())
            return base::fail("NoData", "the decoder gave no float32 logits");
        std::copy_n(out->data<float>(), logits.size(), logits.begin());
        return {};
    };
    auto grid = evaluateVolume(occupancy, params.octreeResolution, std::max(params.volumeQueryBatch, kMinBatch),
                               params.surfaceLevel, &hooks);
    if (!grid) return std::unexpected(grid.error());
    hooks.progress("mesh", 0, 1);
    // Uses the same level that guided the refinement. Another level could cut through cells
    // holding only interpolated values.
    gen::TriangleMesh mesh = marching_cubes::extract(*grid, params.octreeResolution, params.surfaceLevel);
    hooks.progress("mesh", 1, 1);
    return mesh;
}

base::Result<std::string> Engine::generateGlb(const gen::RgbaImage& image, const gen::MeshParams& params,
                                              gen::ProgressHooks& hooks) {
    auto mesh = generateMeshRaw(image, params, hooks);
    if (!mesh) return std::unexpected(mesh.error());
    return glb::writeGlb(*mesh);
}

// Reports whether the folder can be opened and discards what was opened, without building a paint
// engine.
base::Result<void> Engine::checkPainter(const std::string& paintFolder) {
    auto opened = hunyuan3d_paint::openPaintFolder(paintFolder);
    if (!opened) return std::unexpected(opened.error());
    return {};
}

base::Result<std::unique_ptr<gen::MeshPainter>> Engine::loadPainter(const std::string& paintFolder) {
    auto painter = hunyuan3d_paint::PaintEngine::load(paintFolder);
    if (!painter) return std::unexpected(painter.error());
    // Hands ownership over as a pointer to the interface, so callers need not know the concrete
    // painter.
    return std::unique_ptr<gen::MeshPainter>(std::move(*painter));
}

base::Result<std::string> Engine::writeGlbTextured(const gen::PaintedMesh& mesh) { return glb::writeGlbTextured(mesh); }

}  // namespace hunyuan3d
