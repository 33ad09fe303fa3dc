/*
 * Turns span vectors into the offset and length arrays the model map call takes, and wraps that in
 * a streaming step that reports failure. The test hooks sit in the streaming step alone: the
 * observer sees the spans first, then refuse may fail the step before anything is mapped, so a
 * direct keel_gpu_map_model_spans call passes both by.
 */
#include "keel/gpu/keel_gpu_stream_install.h"

#include <cstdio>
#include <string>
#include <vector>

#include "keel/gpu/keel_gpu_model_views.h"
#include "keel/gpu/keel_gpu_stream_testing.h"
#include "keel/keel_gguf.h"

namespace {

keel_gpu_stream_install_observer observer = nullptr;
std::string refused_label;
std::uint32_t refusals = 0, passes = 0;

// Only installs with the armed label count, and passes are used up before refusals: armed with
// count 2 and after 1, the first matching install goes through, the next two fail and the fourth
// goes through again.
bool refuse(const char* label) {
    if (refusals == 0 || label == nullptr || refused_label != label) return false;
    if (passes != 0) {
        --passes;
        return false;
    }
    --refusals;
    return true;
}

}  // namespace

void keel_gpu_stream_observe_installs_for_testing(keel_gpu_stream_install_observer o) { observer = o; }
void keel_gpu_stream_refuse_installs_for_testing(const char* label, std::uint32_t count, std::uint32_t after) {
    refused_label = label != nullptr ? label : "";
    refusals = count;
    passes = after;
}

bool keel_gpu_map_model_spans(const keel_model& model, const model_map_span_vec& spans) {
    if (model.base == nullptr || spans.count == 0) return false;
    std::vector<std::uint64_t> offsets, lengths;
    offsets.reserve(spans.count);
    lengths.reserve(spans.count);
    for (std::uint32_t i = 0; i < spans.count; ++i) {
        offsets.push_back(spans.items[i].start);
        lengths.push_back(spans.items[i].end - spans.items[i].start);
    }
    return keel_gpu_set_model_map_spans(model.base, model.size, offsets.data(), lengths.data(), spans.count, spans.max_span) != 0;
}

bool keel_gpu_stream_install_model_spans(const keel_model* model, const model_map_span_vec* spans, const char* label) {
    if (model == nullptr || spans == nullptr || spans->count == 0) return false;
    if (observer != nullptr) observer(label, *spans);
    if (!refuse(label) && keel_gpu_map_model_spans(*model, *spans)) return true;
    std::fprintf(stderr, "keel: Metal SSD streaming failed to map %s model spans\n", label != nullptr ? label : "requested");
    return false;
}
