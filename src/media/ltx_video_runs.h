#pragma once
// The LTX job's pipeline runs as the shipped server makes them: a validated
// request and its inputs laid onto the one-stage or the two-stage run's
// request record, over the engine's networks.
//
//   handlers.ltxVideo = gen::ltxVideoHandler(gen::ltxPipelineRuns(), serve.apiKey);
#include "media/ltx_video_job.h"

namespace gen {

LtxRuns ltxPipelineRuns();

}  // namespace gen
