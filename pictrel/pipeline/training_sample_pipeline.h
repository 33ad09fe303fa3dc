#pragma once
// The sample images of a training run drawn by the generation pipeline:
// one pipeline per call of the factory, of the given variant with the
// balanced preset and the machine's recommended memory setting.
#include "core/sample_pipeline.h"
#include "pipeline/zedu2_pipeline.h"

namespace training_sample_pipeline {

// `geometry` replaces the presets' architectures (tests use tiny ones).
sample_pipeline::SamplePipelineFactory samplePipelines(zedu2_pipeline::PipelineGeometry geometry = {});

}  // namespace training_sample_pipeline
