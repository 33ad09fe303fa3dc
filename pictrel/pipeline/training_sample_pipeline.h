#pragma once
// The sample images of a training run drawn by the generation pipeline:
// one pipeline per call of the factory, of the given variant with the
// balanced preset and the machine's recommended memory setting, over the
// architectures of the model folders on disk.
#include "core/sample_pipeline.h"
#include "pipeline/zedu2_pipeline.h"

namespace training_sample_pipeline {

sample_pipeline::SamplePipelineFactory samplePipelines();

}  // namespace training_sample_pipeline
