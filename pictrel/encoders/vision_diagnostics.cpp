#include "encoders/vision_diagnostics.h"

#include <charconv>

#include "base/console_output.h"
#include "base/switches.h"
#include "encoders/flux_profiler.h"
#include "encoders/klein_embeddings.h"
#include "mx/ops.h"

namespace vision_diagnostics {

bool vlmDebug() {
    const auto& profiler = flux_profiler::FluxProfiler::shared();
    return base::switches().vlm_debug || (profiler && profiler->isEnabled());
}

void line(std::string_view text) { console_output::printLine(text); }

Stats statsOf(const mx::array& values) {
    const mx::array x = mx::astype(values, mx::float32);
    const mx::array mean = mx::mean(x);
    const mx::array deviation = mx::subtract(x, mean);
    const mx::array std = mx::sqrt(mx::mean(mx::multiply(deviation, deviation)));
    const mx::array low = mx::min(x), high = mx::max(x), largest = mx::max(mx::abs(x));
    mx::eval({mean, std, low, high, largest});
    return {mean.item<float>(), std.item<float>(), low.item<float>(), high.item<float>(), largest.item<float>()};
}

std::string number(float value) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

std::string shape(const mx::array& values) { return klein_embeddings::shapeText(values.shape()); }

}  // namespace vision_diagnostics
