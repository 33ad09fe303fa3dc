#pragma once
// Installing a span vector as the runtime's model map: under SSD streaming
// only the byte ranges the next piece of GPU work reads are wrapped as
// device buffers (the token embedding, a decode layer, a prefill layer, the
// output head), so each step installs its own spans before it encodes.
#include "keel/keel_spans.h"

struct keel_model;

// Maps the spans as model views in vector order; false when the model or the
// vector is empty or the runtime refuses.
bool keel_gpu_map_model_spans(const keel_model& model, const model_map_span_vec& spans);

// The same for one streaming step; a refusal prints "keel: Metal SSD streaming
// failed to map <label> model spans" ("requested" without a label).
bool keel_gpu_stream_install_model_spans(const keel_model* model, const model_map_span_vec* spans, const char* label);
