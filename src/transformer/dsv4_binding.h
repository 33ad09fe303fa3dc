#pragma once
// The DeepSeek-V4 branch of model construction: every block and draft stage
// loaded by name, the global and draft-stage head weights bound, and the
// model prepared by deepseek_v4::initModel.
#include <memory>

#include "base/error.h"
#include "deepseek_v4/dsv4_model.h"
#include "models/model.h"
#include "models/weight_map.h"

namespace transformer {

// Errors: MissingWeight, NameTooLong, UnsupportedDsv4Config (a draft stage
// with a compress ratio), OutOfMemory and those of initModel.
base::Result<std::shared_ptr<deepseek_v4::Dsv4Model>> bindDsv4Model(const model::ModelConfig& config,
                                                                    const weight_map::WeightMap& weights);

}  // namespace transformer
