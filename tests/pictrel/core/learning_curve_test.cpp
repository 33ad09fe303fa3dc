// The learning-curve chart: the SVG of the two-point example as text and
// as python3's XML reader sees it, the scales' edge cases, axis values,
// the PNG as PIL reads it, and a history too short to draw.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "core/learning_curve.h"
#include "fixtures/temp_dir.h"

namespace learning_curve_test {

namespace fs = std::filesystem;
using learning_curve::LossPoint;

// What `script` prints when python3 runs it with the folder as argv[1].
std::string python(const std::string& script, const fs::path& dir) {
    // The script is placed in the folder it inspects, so tests that list this folder afterwards
    // also see check.py.
    fixtures::writeFile(dir / "check.py", script);
    // Error output is merged into the result, so a Python traceback appears in the failed
    // comparison instead of getting lost.
    const std::string command = "/usr/bin/python3 " + (dir / "check.py").string() + " " + dir.string() + " 2>&1";
    std::FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    // The exit status is not looked at: a script that fails prints something other than the
    // expected text, and the comparison catches that.
    pclose(pipe);
    return out;
}

// Losses 0.5 and 0.3 at steps 10 and 20, small enough to work out each coordinate by hand.
const std::vector<LossPoint> kTwo{{10, 0.5f}, {20, 0.3f}};

TEST(LearningCurve, TheTwoPointExampleAsTextAndAsAnXmlReaderSeesIt) {
    fixtures::TempDir dir;
    learning_curve::writeLearningCurve(kTwo, 20, dir.path());
    const std::string svg = fixtures::readFile(dir / "learning_curve.svg");
    // The file is exactly the text that chartSvg returns, so the other tests can check that string
    // without writing files.
    EXPECT_EQ(svg, learning_curve::chartSvg(kTwo, 20));
    EXPECT_TRUE(svg.starts_with(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 800.0 400.0\" width=\"800\" height=\"400\">\n"
        "  <style>\n    .title { font: bold 16px sans-serif; }\n"));
    EXPECT_NE(svg.find("  </style>\n\n  <!-- Background -->\n  <rect width=\"800.0\" height=\"400.0\" fill=\"white\"/>"
                       "\n\n  <!-- Title -->\n"),
              std::string::npos);
    // The lowest grid line sits at the bottom of the plot, y = 340, and is labelled with the
    // padded minimum 0.3 − 0.02 = 0.28.
    EXPECT_NE(svg.find("  <!-- Grid lines -->  <line x1=\"60.0\" y1=\"340.0\" x2=\"740.0\" y2=\"340.0\" "
                       "class=\"grid\"/>\n  <text x=\"55.0\" y=\"344.0\" text-anchor=\"end\" "
                       "class=\"axis-label\">0.280</text>  <line"),
              std::string::npos);
    // The dot and its label follow the smoothed value (0.5 + 0.3) / 2 = 0.4, not the last raw loss
    // of 0.3.
    EXPECT_NE(svg.find("  <circle cx=\"740.0\" cy=\"200.0\" r=\"4\" fill=\"#2196F3\"/>\n"
                       "  <text x=\"750.0\" y=\"205.0\" class=\"current-loss\">0.4000</text>"
                       "  <rect x=\"650.0\" y=\"40\" width=\"140\" height=\"60\" fill=\"white\" stroke=\"#ddd\" "
                       "rx=\"4\"/>\n  <text x=\"655.0\" y=\"58\" class=\"axis-label\">Step: 20</text>\n"),
              std::string::npos);
    EXPECT_TRUE(svg.ends_with("Smoothed: 0.4000</text></svg>"));

    // Text searches cannot show that the document is well formed; a real XML parser must accept it
    // and find the elements in the SVG namespace.
    const std::string seen = python(R"(
import sys, xml.etree.ElementTree as ET
ns = {'s': 'http://www.w3.org/2000/svg'}
root = ET.parse(sys.argv[1] + '/learning_curve.svg').getroot()
c = root.find('s:circle', ns)
print('dot', c.get('cx'), c.get('cy'))
paths = root.findall('s:path', ns)
for p in paths:
    print(p.get('class'), p.get('d'))
texts = [t.text for t in root.findall('s:text', ns)]
print('|'.join(texts[-3:]))
print('grid', len(root.findall('s:line', ns)))
)",
                                    dir.path());
    // pad 0.02 of the range 0.24: the raw line runs 280/12 inside the plot.
    std::ostringstream expected;
    // The axis runs from 0.28 to 0.52 over y = 340 to 60. The loss 0.5 gives 340 − 0.22 / 0.24 ·
    // 280 ≈ 83.33, 0.3 gives about 316.67, and the average 0.4 gives 200. The 10 grid lines are
    // five for losses and five for steps.
    expected << "dot 740.0 200.0\n"
             << "raw-line M 60.0 83.333336 L 740.0 316.66666\n"
             << "smooth-line M 60.0 83.333336 L 740.0 200.0\n"
             << "Step: 20|Loss: 0.3000|Smoothed: 0.4000\n"
             << "grid 10\n";
    EXPECT_EQ(seen, expected.str());
}

TEST(LearningCurve, ScalesOfEqualLossesCloseStepsAndWindows) {
    // Equal losses: the minimum spread, every point at mid-height.
    const std::string flat = learning_curve::chartSvg({{0, 0.25f}, {5, 0.25f}, {10, 0.25f}}, 20);
    // y = 200 is halfway between 60 and 340. Steps 0, 5 and 10 spread over x = 60 to 740, so step
    // 5 falls on 400.
    EXPECT_NE(flat.find("d=\"M 60.0 200.0 L 400.0 200.0 L 740.0 200.0\" class=\"raw-line\""), std::string::npos);
    EXPECT_NE(flat.find(">0.250</text>"), std::string::npos);
    // Steps 0 … 10: step values 0, 2.5, 5, 7.5, 10 truncated.
    for (const char* label : {">0</text>", ">2</text>", ">5</text>", ">7</text>", ">10</text>"})
        EXPECT_NE(flat.find(label), std::string::npos) << label;
    // The line is drawn at the truncated step as well: 60 + 2 / 10 · 680 = 196, where 2.5 would
    // give 230. Line and label therefore agree.
    EXPECT_NE(flat.find("<line x1=\"196.0\" y1=\"60.0\" x2=\"196.0\" y2=\"340.0\""), std::string::npos);  // step 2
    // Equal steps: a step range of 1, all step lines at 60.0.
    const std::string same = learning_curve::chartSvg({{7, 0.5f}, {7, 0.3f}}, 20);
    std::size_t at60 = 0;
    // Counts the matches; going on from p + 1 keeps the search from finding the same line again.
    for (std::size_t p = same.find("<line x1=\"60.0\" y1=\"60.0\" x2=\"60.0\""); p != std::string::npos;
         p = same.find("<line x1=\"60.0\" y1=\"60.0\" x2=\"60.0\"", p + 1))
        ++at60;
    // All five step values are 7, and (7 − 7) / 1 = 0 puts each line at the left edge. The range
    // of 1 avoids a division by zero.
    EXPECT_EQ(at60, 5u);
    // A window of 1 (and one below it) draws the raw line twice.
    for (const std::int64_t window : {1, 0}) {
        // An average over one point is the point itself; a window of 0 is treated the same way.
        const std::string svg = learning_curve::chartSvg(kTwo, window);
        // Returns the path data of the line with the given class: it finds the class attribute,
        // then searches backwards for the d attribute in front of it.
        const auto d = [&](const char* cls) {
            const std::size_t end = svg.find(std::string("\" class=\"") + cls);
            return svg.substr(svg.rfind("d=\"", end), end - svg.rfind("d=\"", end));
        };
        EXPECT_EQ(d("raw-line"), d("smooth-line")) << window;
    }
}

TEST(LearningCurve, AxisValues) {
    struct Case {
        float min, max;
        int count;
        std::vector<float> values;
    };
    // Both ends are included, so five values from 0 to 10 are 10 / 4 = 2.5 apart. A count of 1 or
    // 0 yields just the minimum, as count − 1 could not be divided by. The values are exact in
    // binary, so comparing with equality is fine.
    for (const auto& c : std::vector<Case>{{0, 10, 5, {0, 2.5f, 5, 7.5f, 10}},
                                           {1, 2, 2, {1, 2}},
                                           {3, 9, 1, {3}},
                                           {3, 9, 0, {3}}})
        EXPECT_EQ(learning_curve::generateAxisLabels(c.min, c.max, c.count), c.values) << c.count;
}

TEST(LearningCurve, ThePictureAsPilReadsIt) {
    fixtures::TempDir dir;
    learning_curve::writeLearningCurve(kTwo, 20, dir.path());
    const std::string seen = python(R"(
import sys
from PIL import Image
im = Image.open(sys.argv[1] + '/learning_curve.png').convert('RGB')
print(im.size)
print('ground', im.getpixel((5, 5)))
print('dot', im.getpixel((740, 200)))
# the raw line at x = 300 lies near y = 165.7; the average near 124.5
near = {im.getpixel((300, y)) for y in range(163, 169)}
print('raw', (0xcc, 0xcc, 0xcc) in near)
dark = sum(1 for x in range(652, 788) for y in range(42, 98) if max(im.getpixel((x, y))) < 0x80)
print('text', dark > 50)
print('grid', im.getpixel((100, 340)))
)",
                                    dir.path());
    // (33, 150, 243) is #2196F3, the dot colour of the SVG, so both pictures agree. The raw line
    // is sought over six rows and the text by its number of dark pixels, because exact edge pixels
    // depend on how the drawing is smoothed.
    EXPECT_EQ(seen,
              "(800, 400)\nground (255, 255, 255)\ndot (33, 150, 243)\nraw True\ntext True\ngrid (224, 224, 224)\n");
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_FALSE(entry.path().string().ends_with(".partial")) << entry.path();
}

TEST(LearningCurve, OnePointLeavesBothFilesAsTheyWere) {
    fixtures::TempDir dir;
    fixtures::writeFile(dir / "learning_curve.svg", "old svg");
    fixtures::writeFile(dir / "learning_curve.png", "old png");
    // One point and then none: both calls must return before they open a file. The old contents
    // planted above would reveal a truncated or rewritten file.
    learning_curve::writeLearningCurve({{1, 0.5f}}, 20, dir.path());
    learning_curve::writeLearningCurve({}, 20, dir.path());
    EXPECT_EQ(fixtures::readFile(dir / "learning_curve.svg"), "old svg");
    EXPECT_EQ(fixtures::readFile(dir / "learning_curve.png"), "old png");
}

}  // namespace learning_curve_test
