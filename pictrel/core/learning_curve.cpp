/*
 * Turns a loss history into one chart in two forms, SVG text and an 800 × 400 pixel image, and
 * writes both to disk. A shared layout step smooths the losses, scales them and fixes the curve
 * and grid coordinates, so the two renderers place the same data alike and differ just in how they
 * draw. The pixel form is painted on a small canvas that builds lines, discs and text out of
 * filled pixels. The writer needs at least two points, and a failure in one output is logged
 * without stopping the other.
 */
#include "core/learning_curve.h"

#include <stb/stb_easy_font.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "base/float_text.h"
#include "core/replacing_write.h"
#include "core/save_image.h"
#include "flux2/zedu2_debug.h"

namespace learning_curve {
namespace {

// The plot area spans x 60 to 740 and y 60 to 340. Both renderers repeat these edges as literal
// numbers, so a change here has to be made there too.
constexpr float kLeft = 60.0f, kTop = 60.0f, kPlotWidth = 680.0f, kPlotHeight = 280.0f;
constexpr int kWidth = 800, kHeight = 400;

struct Point {
    float x, y;
};

// Everything both renderings place.
struct Chart {
    // Both lists run parallel to the history, one point per entry; the value and coordinate lists
    // below are paired by index in the same way.
    std::vector<Point> raw, smooth;
    std::vector<float> lossValues;
    std::vector<float> lossY;
    std::vector<std::int64_t> stepValues;
    std::vector<float> stepX;
    std::int64_t lastStep;
    float lastLoss, lastSmoothed;
};

// Needs a non-empty history, since it reads the first and last entries. These also set the step
// scale, so entries must be in ascending step order to fall inside the plot.
Chart layout(const std::vector<LossPoint>& history, std::int64_t smoothingWindow) {
    const std::size_t n = history.size();
    // Limits the window to 1…n. The lower bound is applied while the value is still signed,
    // because a negative one cast to size_t would become huge and end up as n.
    const std::size_t w = std::min<std::size_t>(n, static_cast<std::size_t>(std::max<std::int64_t>(1, smoothingWindow)));
    std::vector<float> smoothed;
    for (std::size_t i = 0; i < n; ++i) {
        // Comparing before subtracting keeps the unsigned index from wrapping. With w = 3, entry 1
        // averages entries 0 and 1, and entry 4 averages 2, 3 and 4; early averages are divided by
        // the fewer entries they hold.
        const std::size_t start = i + 1 >= w ? i + 1 - w : 0;
        float sum = 0.0f;
        for (std::size_t j = start; j <= i; ++j) sum += history[j].loss;
        smoothed.push_back(sum / static_cast<float>(i - start + 1));
    }
    // The scales and the mapping are worked in double precision and each
    // coordinate rounded once, so that round values land where they should
    // (the midpoint of a two-point chart at 200.0, not 199.99998).
    const double minStep = static_cast<double>(history.front().step);
    const double maxStep = static_cast<double>(history.back().step);
    // A floor of 1 avoids dividing by zero when all points share one step.
    const double stepRange = maxStep - minStep <= 1.0 ? 1.0 : maxStep - minStep;
    double minLoss = history.front().loss, maxLoss = history.front().loss;
    for (const auto& p : history) {
        minLoss = std::min<double>(minLoss, p.loss);
        maxLoss = std::max<double>(maxLoss, p.loss);
    }
    // The floor gives a flat curve some height. If every loss is 0.5, pad is 0.0001, the axis runs
    // from 0.4999 to 0.5001 and the curve lies at mid-height, y = 200.
    const double spread = maxLoss - minLoss <= 0.001 ? 0.001 : maxLoss - minLoss;
    const double pad = spread * 0.1;
    const double yMin = minLoss - pad, yMax = maxLoss + pad, yRange = yMax - yMin;
    const auto x = [&](double step) { return static_cast<float>((step - minStep) / stepRange * kPlotWidth + kLeft); };
    // Flipped, because y grows downwards in both outputs. For losses from 0.2 to 1.2 the axis is
    // 0.1 to 1.3, which puts 1.2 near y = 83.3 and 0.2 near 316.7.
    const auto y = [&](double loss) { return static_cast<float>((1.0 - (loss - yMin) / yRange) * kPlotHeight + kTop); };

    Chart chart;
    for (std::size_t i = 0; i < n; ++i) {
        const double s = static_cast<double>(history[i].step);
        chart.raw.push_back({x(s), y(history[i].loss)});
        chart.smooth.push_back({x(s), y(smoothed[i])});
    }
    chart.lossValues = generateAxisLabels(static_cast<float>(yMin), static_cast<float>(yMax), 5);
    for (float v : chart.lossValues) chart.lossY.push_back(y(v));
    for (float v : generateAxisLabels(static_cast<float>(minStep), static_cast<float>(maxStep), 5)) {
        // The label is cut to a whole step and the grid line placed from the cut value, so the two
        // agree. Steps 1 to 10 give 1, 3.25, 5.5, 7.75, 10 and so 1, 3, 5, 7, 10. Very short
        // ranges repeat labels at the same x.
        const auto s = static_cast<std::int64_t>(v);
        chart.stepValues.push_back(s);
        chart.stepX.push_back(x(static_cast<double>(s)));
    }
    chart.lastStep = history.back().step;
    chart.lastLoss = history.back().loss;
    chart.lastSmoothed = smoothed.back();
    return chart;
}

std::string f(float v) { return float_text::floatText(v); }

// The format must take exactly one double. Even the largest float, 39 digits before the point,
// fits the buffer with the three or four decimals used here.
std::string fixed(const char* format, float v) {
    char text[64];
    std::snprintf(text, sizeof text, format, static_cast<double>(v));
    return text;
}

// Two points give "M x0 y0 L x1 y1": the first moves the pen and the later ones draw to it.
std::string pathData(const std::vector<Point>& points) {
    std::string d;
    for (std::size_t i = 0; i < points.size(); ++i)
        d += (i == 0 ? "M " : " L ") + f(points[i].x) + " " + f(points[i].y);
    return d;
}

// ---- rasterising ----

struct Rgb {
    std::uint8_t r, g, b;
};

// The grid, curve, frame and axis-text colours repeat those written in chartSvg, so change them in
// both places.
constexpr Rgb kWhite{255, 255, 255}, kGrid{0xe0, 0xe0, 0xe0}, kRaw{0xcc, 0xcc, 0xcc}, kBlue{0x21, 0x96, 0xF3},
    kFrame{0xdd, 0xdd, 0xdd}, kAxisText{0x66, 0x66, 0x66}, kText{0x22, 0x22, 0x22};

// Starts as opaque white. Drawing overwrites without blending, so call order decides what stays
// visible.
class Canvas {
public:
    Canvas() : image_{kWidth, kHeight, std::vector<std::uint8_t>(kWidth * kHeight * 4, 255)} {}

    void pixel(int x, int y, Rgb c) {
        // Every shape ends up here, so shapes may run over the image edge and are simply clipped.
        if (x < 0 || y < 0 || x >= kWidth || y >= kHeight) return;
        // Four bytes per pixel, row by row: pixel (10, 2) starts at byte (2 × 800 + 10) × 4 =
        // 6440.
        std::uint8_t* p = &image_.rgba[(static_cast<std::size_t>(y) * kWidth + x) * 4];
        p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = 255;
    }
    // Pixels whose centres lie in [x0, x1) × [y0, y1).
    void fill(float x0, float y0, float x1, float y1, Rgb c) {
        // The corners may come in either order, which rotated text relies on. Edges are rounded
        // and the far one left out: 59.5 to 60.5 becomes 60 to 61 and paints just column 60.
        for (int y = static_cast<int>(std::lround(std::min(y0, y1))); y < std::lround(std::max(y0, y1)); ++y)
            for (int x = static_cast<int>(std::lround(std::min(x0, x1))); x < std::lround(std::max(x0, x1)); ++x)
                pixel(x, y, c);
    }
    // A line `width` pixels wide: squares stamped along it every half pixel.
    void line(Point a, Point b, float width, Rgb c) {
        const float length = std::hypot(b.x - a.x, b.y - a.y);
        // At least one sample, so that t is never 0 / 0 when both ends coincide. A 680-pixel grid
        // line takes 1360 samples, close enough together to leave no gaps.
        const int samples = std::max(1, static_cast<int>(std::ceil(length * 2.0f)));
        for (int i = 0; i <= samples; ++i) {
            const float t = static_cast<float>(i) / static_cast<float>(samples);
            const float x = a.x + (b.x - a.x) * t, y = a.y + (b.y - a.y) * t;
            fill(x - width / 2, y - width / 2, x + width / 2, y + width / 2, c);
        }
    }
    void polyline(const std::vector<Point>& points, float width, Rgb c) {
        for (std::size_t i = 1; i < points.size(); ++i) line(points[i - 1], points[i], width, c);
    }
    void disc(Point centre, float radius, Rgb c) {
        // The box is widened by a pixel on each side because the casts cut off fractions; the
        // distance test on pixel centres then decides.
        for (int y = static_cast<int>(centre.y - radius) - 1; y <= centre.y + radius + 1; ++y)
            for (int x = static_cast<int>(centre.x - radius) - 1; x <= centre.x + radius + 1; ++x)
                if (std::hypot(x + 0.5f - centre.x, y + 0.5f - centre.y) <= radius) pixel(x, y, c);
    }
    void frame(float x0, float y0, float x1, float y1, Rgb c) {
        line({x0, y0}, {x1, y0}, 1, c);
        line({x1, y0}, {x1, y1}, 1, c);
        line({x1, y1}, {x0, y1}, 1, c);
        line({x0, y1}, {x0, y0}, 1, c);
    }

    enum class Anchor { start, middle, end };
    // Text with its baseline at y; `rotated` turns it by −90° about (x, y).
    void text(const std::string& s, float x, float y, float scale, Anchor anchor, Rgb c, bool rotated = false) {
        // stb_easy_font stops adding quads once the buffer is full, so the room per character is
        // generous to keep long text whole. The copy is there because its functions take a
        // non-const char pointer.
        std::vector<char> buffer(s.size() * 300 + 300);
        std::string copy = s;
        const int quads = stb_easy_font_print(0, 0, copy.data(), nullptr, buffer.data(), static_cast<int>(buffer.size()));
        const float width = static_cast<float>(stb_easy_font_width(copy.data())) * scale;
        const float shift = anchor == Anchor::start ? 0.0f : anchor == Anchor::middle ? -width / 2 : -width;
        // The font's y runs down from the top of the glyph, so subtracting the ascent puts the
        // baseline at the given y.
        constexpr float kAscent = 7.0f;
        const auto* v = reinterpret_cast<const float*>(buffer.data());
        for (int q = 0; q < quads; ++q) {
            // Each vertex takes 16 bytes, or four floats, so a quad is 16 floats. Floats 0 and 1
            // are its first corner, 8 and 9 the opposite one.
            const float* quad = v + q * 16;  // four vertices of x, y, z, colour
            float x0 = quad[0] * scale + shift, y0 = (quad[1] - kAscent) * scale;
            float x1 = quad[8] * scale + shift, y1 = (quad[9] - kAscent) * scale;
            // An offset (dx, dy) becomes (dy, −dx), so text that ran to the right now runs
            // upwards.
            if (rotated) fill(x + y0, y - x0, x + y1, y - x1, c);
            else fill(x + x0, y + y0, x + x1, y + y1, c);
        }
    }

    // Moves the pixels out, so this must be the last call on the canvas.
    raster_image::RasterImage take() { return std::move(image_); }

private:
    raster_image::RasterImage image_;
};

base::Result<void> writeText(const std::filesystem::path& path, const std::string& bytes) {
    return replacing_write::writeReplacing(path, [&](const std::string& temporary) -> base::Result<void> {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Closing flushes the buffered bytes, so the check after it catches late write errors as
        // well as a failed open.
        out.close();
        if (!out) return base::fail("fileWriteError", "Cannot write " + temporary);
        return {};
    });
}

}  // namespace

// From 10 to 20 with count 5 the step is 2.5, giving 10, 12.5, 15, 17.5 and 20. The early return
// also keeps count − 1 from being a zero divisor.
std::vector<float> generateAxisLabels(float min, float max, int count) {
    if (count < 2) return {min};
    const float delta = (max - min) / static_cast<float>(count - 1);
    std::vector<float> values;
    for (int k = 0; k < count; ++k) values.push_back(min + delta * static_cast<float>(k));
    return values;
}

// Elements are painted in the order they are appended: grid, curves, dot, then the info box. The
// inserted values are all numbers, so no XML escaping is needed.
std::string chartSvg(const std::vector<LossPoint>& history, std::int64_t smoothingWindow) {
    const Chart c = layout(history, smoothingWindow);
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    s += "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 800.0 400.0\" width=\"800\" height=\"400\">\n";
    s += "  <style>\n";
    for (const char* rule :
         {".title { font: bold 16px sans-serif; }", ".label { font: 12px sans-serif; }",
          ".axis-label { font: 10px sans-serif; fill: #666; }", ".grid { stroke: #e0e0e0; stroke-width: 1; }",
          ".raw-line { fill: none; stroke: #ccc; stroke-width: 1; }",
          ".smooth-line { fill: none; stroke: #2196F3; stroke-width: 2; }",
          ".current-loss { font: bold 14px sans-serif; fill: #2196F3; }"})
        s += std::string("    ") + rule + "\n";
    s += "  </style>\n\n";
    s += "  <!-- Background -->\n";
    s += "  <rect width=\"800.0\" height=\"400.0\" fill=\"white\"/>\n\n";
    s += "  <!-- Title -->\n";
    s += "  <text x=\"400.0\" y=\"25\" text-anchor=\"middle\" class=\"title\">Learning Curve</text>\n\n";
    s += "  <!-- Grid lines -->";
    for (std::size_t i = 0; i < c.lossValues.size(); ++i) {
        const std::string y = f(c.lossY[i]);
        s += "  <line x1=\"60.0\" y1=\"" + y + "\" x2=\"740.0\" y2=\"" + y + "\" class=\"grid\"/>\n";
        // SVG text stands on its baseline, so 4 units are added to centre the digits roughly on
        // their grid line.
        s += "  <text x=\"55.0\" y=\"" + f(c.lossY[i] + 4.0f) + "\" text-anchor=\"end\" class=\"axis-label\">" +
             fixed("%.3f", c.lossValues[i]) + "</text>";
    }
    for (std::size_t i = 0; i < c.stepValues.size(); ++i) {
        const std::string x = f(c.stepX[i]);
        s += "  <line x1=\"" + x + "\" y1=\"60.0\" x2=\"" + x + "\" y2=\"340.0\" class=\"grid\"/>\n";
        s += "  <text x=\"" + x + "\" y=\"355.0\" text-anchor=\"middle\" class=\"axis-label\">" +
             std::to_string(c.stepValues[i]) + "</text>";
    }
    s += "  <text x=\"400.0\" y=\"390.0\" text-anchor=\"middle\" class=\"label\">Step</text>\n";
    s += "  <text x=\"15\" y=\"200.0\" text-anchor=\"middle\" class=\"label\" transform=\"rotate(-90, 15, 200.0)\">"
         "Loss</text>";
    s += "  <path d=\"" + pathData(c.raw) + "\" class=\"raw-line\"/>";
    s += "  <path d=\"" + pathData(c.smooth) + "\" class=\"smooth-line\"/>";
    const Point dot = c.smooth.back();
    s += "  <circle cx=\"" + f(dot.x) + "\" cy=\"" + f(dot.y) + "\" r=\"4\" fill=\"#2196F3\"/>\n";
    s += "  <text x=\"" + f(dot.x + 10.0f) + "\" y=\"" + f(dot.y + 5.0f) + "\" class=\"current-loss\">" +
         fixed("%.4f", c.lastSmoothed) + "</text>";
    // Comes after the curves because it overlaps the top right of the plot; its white fill keeps
    // the figures readable.
    s += "  <rect x=\"650.0\" y=\"40\" width=\"140\" height=\"60\" fill=\"white\" stroke=\"#ddd\" rx=\"4\"/>\n";
    s += "  <text x=\"655.0\" y=\"58\" class=\"axis-label\">Step: " + std::to_string(c.lastStep) + "</text>\n";
    s += "  <text x=\"655.0\" y=\"73\" class=\"axis-label\">Loss: " + fixed("%.4f", c.lastLoss) + "</text>\n";
    s += "  <text x=\"655.0\" y=\"88\" class=\"axis-label\">Smoothed: " + fixed("%.4f", c.lastSmoothed) + "</text>";
    s += "</svg>";
    return s;
}

// Follows the same drawing order and positions as chartSvg, so a layout change belongs in both.
raster_image::RasterImage chartRaster(const std::vector<LossPoint>& history, std::int64_t smoothingWindow) {
    using Anchor = Canvas::Anchor;
    const Chart c = layout(history, smoothingWindow);
    Canvas canvas;
    canvas.text("Learning Curve", 400, 25, 1.6f, Anchor::middle, kText);
    for (std::size_t i = 0; i < c.lossValues.size(); ++i) {
        canvas.line({60, c.lossY[i]}, {740, c.lossY[i]}, 1, kGrid);
        canvas.text(fixed("%.3f", c.lossValues[i]), 55, c.lossY[i] + 4, 1, Anchor::end, kAxisText);
    }
    for (std::size_t i = 0; i < c.stepValues.size(); ++i) {
        canvas.line({c.stepX[i], 60}, {c.stepX[i], 340}, 1, kGrid);
        canvas.text(std::to_string(c.stepValues[i]), c.stepX[i], 355, 1, Anchor::middle, kAxisText);
    }
    canvas.text("Step", 400, 390, 1.2f, Anchor::middle, kText);
    canvas.text("Loss", 15, 200, 1.2f, Anchor::middle, kText, true);
    canvas.polyline(c.raw, 1, kRaw);
    canvas.polyline(c.smooth, 2, kBlue);
    const Point dot = c.smooth.back();
    canvas.disc(dot, 4, kBlue);
    canvas.text(fixed("%.4f", c.lastSmoothed), dot.x + 10, dot.y + 5, 1.4f, Anchor::start, kBlue);
    canvas.fill(650, 40, 790, 100, kWhite);
    // A one-pixel line at 789 paints column 789, the last one filled above, since fill leaves out
    // 790; the same holds for row 99.
    canvas.frame(650, 40, 789, 99, kFrame);
    canvas.text("Step: " + std::to_string(c.lastStep), 655, 58, 1, Anchor::start, kAxisText);
    canvas.text("Loss: " + fixed("%.4f", c.lastLoss), 655, 73, 1, Anchor::start, kAxisText);
    canvas.text("Smoothed: " + fixed("%.4f", c.lastSmoothed), 655, 88, 1, Anchor::start, kAxisText);
    return canvas.take();
}

void writeLearningCurve(const std::vector<LossPoint>& history, std::int64_t smoothingWindow,
                        const std::filesystem::path& outputDir) {
    // Guards the layout, which would read the front of an empty history.
    if (history.size() < 2) return;
    using zedu2_debug::Zedu2Debug;
    if (auto svg = writeText(outputDir / "learning_curve.svg", chartSvg(history, smoothingWindow)); !svg)
        Zedu2Debug::info("[LearningCurve] Failed to write SVG: " + svg.error().text());
    const auto png = save_image::encodePng(chartRaster(history, smoothingWindow));
    // An encoding error is carried into the same result type as a write error, so the single check
    // below reports either.
    const base::Result<void> written =
        png ? writeText(outputDir / "learning_curve.png", *png) : base::Result<void>(std::unexpected(png.error()));
    if (!written) Zedu2Debug::info("[LearningCurve] Failed to write PNG: " + written.error().text());
}

}  // namespace learning_curve
