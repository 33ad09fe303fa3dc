/*
 * Draws the sampler's tokens as a grid of small RGB images and compresses the grid to a JPEG in
 * memory. emitLatentPreview calls renderLatentPreview, which takes a grid from previewLayout, then
 * projects, evaluates and places one latent frame at a time. The projection table and the sheet
 * buffer live for the whole process, so renders must not overlap. A sheet that cannot be laid out,
 * drawn or encoded gives no result, and the hook is not called.
 */
#include "video/ltx_preview.h"

#include <stb/stb_image_write.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "mx/ops.h"
#include "video/ltx_edges.h"

namespace ltx_video {
namespace {

// Both limits count pixels. A latent of 64 × 64 makes a 1024 × 1024 cell image, exactly the
// largest one allowed.
constexpr std::uint64_t kCellLimit = 1048576, kSheetLimit = 8388608;
constexpr std::uint32_t kMaxFrames = 64;
constexpr int kBlock = 16, kChannels = 128;
constexpr float kContrast = 1.124647f;
constexpr int kJpegQuality = 78;
constexpr float kBias[3] = {94.0f, 84.0f, 80.0f};
constexpr float kWeightLow = -21.3f, kWeightHigh = 23.9f;

// A splitmix64 draw in [0, 1).
double unitDraw(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    // The top 53 bits fit a double exactly, so the result stays below 1.
    return static_cast<double>(z >> 11) * 0x1.0p-53;
}

// The share of neighbour offset o (−1, 0, +1) at block coordinate p of 16.
float spread(int o, int p) {
    // d is the signed distance of the pixel's centre from the block's centre, in blocks. At p = 0
    // it is −0.46875, so the cell itself gets 0.53125, offset −1 gets 0.46875 and offset +1 gets
    // 0. The three shares add up to 1 at each p.
    const float d = (static_cast<float>(p) + 0.5f) / kBlock - 0.5f;
    if (o == 0) return 1.0f - std::fabs(d);
    return o < 0 ? std::max(-d, 0.0f) : std::max(d, 0.0f);
}

std::vector<float> buildTable() {
    // The 128 → RGB projection of a cell: the first channels carry most of the colour.
    std::vector<float> projection(kChannels * 3);
    // The seed and the draw order, channel then colour, fix the table. Swapping the loops would
    // change the preview's colours.
    std::uint64_t state = 0x17C0FFEE;
    for (int c = 0; c < kChannels; ++c) {
        // Falls from 1 at channel 0 to 0.5 at channel 4 and about 0.03 at channel 127.
        const float weight = 1.0f / (1.0f + static_cast<float>(c) / 4.0f);
        for (int colour = 0; colour < 3; ++colour) {
            const double u = unitDraw(state);
            projection[c * 3 + colour] = weight * static_cast<float>(kWeightLow + (kWeightHigh - kWeightLow) * u);
        }
    }
    std::vector<float> table(kPreviewRows * kPreviewColumns + kPreviewColumns, 0.0f);
    for (int k = 0; k < 9; ++k) {
        const int ro = k / 3 - 1, co = k % 3 - 1;
        for (int y = 0; y < kBlock; ++y) {
            for (int x = 0; x < kBlock; ++x) {
                const float share = spread(ro, y) * spread(co, x);
                // The table starts at zero, so empty shares can be skipped. A pixel draws on four
                // of the nine cells; at the top left corner they weigh 0.282, 0.249, 0.249 and
                // 0.220.
                if (share == 0.0f) continue;
                for (int c = 0; c < kChannels; ++c)
                    for (int colour = 0; colour < 3; ++colour)
                        table[static_cast<std::size_t>(k * kChannels + c) * kPreviewColumns + y * 48 + x * 3 + colour] =
                            share * projection[c * 3 + colour];
            }
        }
    }
    for (std::size_t j = 0; j < kPreviewColumns; ++j) table[kPreviewRows * kPreviewColumns + j] = kBias[j % 3];
    return table;
}

// The sheet buffer, kept for the process.
std::vector<std::uint8_t>& sheetBuffer() {
    // Reused between renders to save allocating a sheet for each preview. renderLatentPreview
    // resizes and clears it before drawing.
    static std::vector<std::uint8_t> rgb;
    return rgb;
}

// stb hands over the JPEG in pieces, so each call appends to the string passed as context.
void appendBytes(void* context, void* data, int size) {
    if (data != nullptr && size > 0) static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

// The cell image of latent frame f: [H·16, W·16, 3] float32 values.
mx::array cellImage(const mx::array& tokens, const LatentGeometry& g, std::uint32_t f) {
    const int h = static_cast<int>(g.height), w = static_cast<int>(g.width), hw = h * w;
    const int start = static_cast<int>(f) * hw;
    mx::array x = mx::reshape(mx::astype(mx::slice(tokens, {0, start, 0}, {1, start + hw, kChannels}), mx::float32),
                              {h, w, kChannels});
    std::vector<mx::array> neighbours;
    for (int k = 0; k < 9; ++k) {
        // Row offset k / 3 − 1 and column offset k % 3 − 1 must match buildTable, since the
        // concatenation below lines neighbour k up with its 128 table rows.
        auto rows = shiftEdge(x, 0, k / 3 - 1);
        // Thrown to leave the lambda that renderLatentPreview runs under mx::capture.
        if (!rows) throw std::runtime_error(rows.error().text());
        auto both = shiftEdge(*rows, 1, k % 3 - 1);
        if (!both) throw std::runtime_error(both.error().text());
        neighbours.push_back(std::move(*both));
    }
    static const mx::array weights = [] {
        const auto t = previewTable();
        return mx::array(t.data(), {static_cast<int>(kPreviewRows), static_cast<int>(kPreviewColumns)});
    }();
    static const mx::array bias = mx::array(previewTable().data() + kPreviewRows * kPreviewColumns,
                                            {static_cast<int>(kPreviewColumns)});
    mx::array y = mx::add(mx::matmul(mx::reshape(mx::concatenate(neighbours, 2), {hw, 9 * kChannels}), weights), bias);
    y = mx::reshape(y, {h, w, kBlock, kBlock, 3});
    // Moves the pixel row ahead of the cell column, giving [H, 16, W, 16, 3]. Made contiguous,
    // that reads in memory as plain image rows, which placeCell relies on when it walks the raw
    // pointer.
    return mx::contiguous(mx::transpose(y, {0, 2, 1, 3, 4}));
}

// Writes cell image `cell` with the contrast stretch at grid (row, column).
void placeCell(const mx::array& cell, const SheetLayout& layout, std::uint32_t row, std::uint32_t column,
               std::vector<std::uint8_t>& sheet) {
    const float* v = cell.data<float>();
    const std::size_t count = static_cast<std::size_t>(layout.cellWidth) * layout.cellHeight * 3;
    double sum = 0.0;
    for (std::size_t i = 0; i < count; ++i) sum += v[i];
    const float mean = static_cast<float>(sum / static_cast<double>(count));
    const std::size_t sheetWidth = static_cast<std::size_t>(layout.columns) * layout.cellWidth;
    for (std::uint32_t y = 0; y < layout.cellHeight; ++y) {
        std::uint8_t* out = sheet.data() + ((static_cast<std::size_t>(row) * layout.cellHeight + y) * sheetWidth +
                                            static_cast<std::size_t>(column) * layout.cellWidth) * 3;
        const float* in = v + static_cast<std::size_t>(y) * layout.cellWidth * 3;
        for (std::size_t i = 0; i < static_cast<std::size_t>(layout.cellWidth) * 3; ++i) {
            // Stretches about the mean of the whole cell image, with 0.5 added so that the cast
            // rounds. With a mean of 86, a value of 96 becomes 97.75 and is stored as 97.
            const float s = (in[i] - mean) * kContrast + mean + 0.5f;
            out[i] = s <= 0.0f ? 0 : s >= 255.0f ? 255 : static_cast<std::uint8_t>(s);
        }
    }
}

}  // namespace

std::span<const float> previewTable() {
    static const std::vector<float> table = buildTable();
    return table;
}

std::optional<SheetLayout> previewLayout(const LatentGeometry& g, std::uint32_t frameLimit) {
    const std::uint64_t cw = static_cast<std::uint64_t>(g.width) * kBlock, ch = static_cast<std::uint64_t>(g.height) * kBlock;
    const std::uint64_t cell = cw * ch;
    if (cell == 0 || cell > kCellLimit || frameLimit == 0 || g.frames == 0) return std::nullopt;
    const std::uint64_t cap = kSheetLimit / cell;
    std::uint64_t n = std::min<std::uint64_t>({cap, frameLimit, g.frames, kMaxFrames});
    std::uint64_t columns = 0, rows = 0;
    // Finds the smallest near-square grid for n, then drops frames while its empty places push the
    // sheet over the cap. With a cap of 8, n = 8 and n = 7 both need 3 × 3 = 9 places, so 6 frames
    // on 3 × 2 are shown.
    while (n > 0) {
        columns = 1;
        while (columns * columns < n) ++columns;
        rows = (n + columns - 1) / columns;
        if (rows * columns <= cap) break;
        --n;
    }
    if (n == 0 || rows * ch * columns * cw > kSheetLimit) return std::nullopt;
    return SheetLayout{static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(columns), static_cast<std::uint32_t>(rows),
                       static_cast<std::uint32_t>(cw), static_cast<std::uint32_t>(ch)};
}

std::uint32_t previewFrameIndex(std::uint32_t k, std::uint32_t n, std::uint32_t frames) {
    // A single frame is taken from the middle, which also avoids dividing by zero. Otherwise first
    // and last are both shown: 6 of 16 frames are 0, 3, 6, 9, 12 and 15.
    return n == 1 ? frames / 2 : static_cast<std::uint32_t>(static_cast<std::uint64_t>(k) * (frames - 1) / (n - 1));
}

std::optional<std::string> renderLatentPreview(const mx::array& tokens, const LatentGeometry& g,
                                               std::uint32_t frameLimit, SheetLayout* layoutOut) {
    const auto layout = previewLayout(g, frameLimit);
    if (!layout) return std::nullopt;
    // More tokens than the target needs are accepted, because cellImage slices from the front and
    // leaves a tail unread.
    if (tokens.ndim() != 3 || tokens.shape(2) != kChannels ||
        static_cast<std::uint64_t>(tokens.shape(1)) < static_cast<std::uint64_t>(g.frames) * g.height * g.width)
        return std::nullopt;
    std::vector<std::uint8_t>& sheet = sheetBuffer();
    const std::size_t width = static_cast<std::size_t>(layout->columns) * layout->cellWidth;
    const std::size_t height = static_cast<std::size_t>(layout->rows) * layout->cellHeight;
    auto drawn = mx::capture([&] {
        // Clearing leaves unused grid places black and removes the previous sheet.
        sheet.assign(width * height * 3, 0);
        for (std::uint32_t k = 0; k < layout->frames; ++k) {
            mx::array cell = cellImage(tokens, g, previewFrameIndex(k, layout->frames, g.frames));
            // placeCell reads the values directly, so the lazy array must be computed first.
            cell.eval();
            placeCell(cell, *layout, k / layout->columns, k % layout->columns, sheet);
        }
    });
    if (!drawn) return std::nullopt;
    std::string jpeg;
    if (stbi_write_jpg_to_func(appendBytes, &jpeg, static_cast<int>(width), static_cast<int>(height), 3, sheet.data(),
                               kJpegQuality) == 0)
        return std::nullopt;
    if (layoutOut != nullptr) *layoutOut = *layout;
    return jpeg;
}

void emitLatentPreview(const mx::array& tokens, const LatentGeometry& g, std::uint32_t frameLimit, std::uint32_t step,
                       std::uint32_t total, gen::ProgressHooks& hooks) {
    SheetLayout layout;
    const auto jpeg = renderLatentPreview(tokens, g, frameLimit, &layout);
    if (!jpeg) return;
    hooks.preview({step, total, layout.cellWidth, layout.cellHeight, layout.frames, layout.columns, layout.rows, *jpeg});
}

}  // namespace ltx_video
