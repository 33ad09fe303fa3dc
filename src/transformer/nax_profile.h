#pragma once
// Checks behind the tensor-op cost profile of multi-token-prediction
// decoding: whether a trunk matches the one checkpoint layout the profile was
// calibrated on and the tensor-operation lane of the verify kernels can run
// it. The decision is a pure function of collected facts, so it can be
// judged (and tested) without the lane, which only the M5 GPU generation has.
#include <cstdint>

#include "models/model.h"
#include "mx/array.h"
#include "transformer/quant_params.h"
#include "transformer/transformer.h"

namespace transformer {

struct NaxTrunkFacts {
    QuantParams configQuant;  // the configuration's bits, group size, mode
    QuantParams headQuant;    // the output projection's own
    std::int64_t hiddenSize = 0;
    std::int64_t headRows = 0;        // the packed output projection's first dimension
    std::int64_t headPackedCols = 0;  // and its second
    std::int32_t minVerifyRows = 8;   // naxMinM()
    bool calibrated = false;          // mtpNaxCalibratedModelFrom
    bool trunkFlag = false;           // the trunk's calibration flag for the profile row
    bool headWeightPresent = false, headScalesPresent = false, headBiasesPresent = false;
    bool headMatchesConfig = false;   // mtpNaxAffineProjectionMatchesQuant (quant_params.h) of the output projection
    bool verifyEnabled = false, laneOn = false, laneAvailable = false;
};

// True exactly when every condition of the calibrated tensor-op layout holds.
bool mtpNaxProfileEnabledFrom(const NaxTrunkFacts& facts);
// The configuration of the calibrated checkpoint (a 64-layer qwen3_5 dense
// hybrid with hidden size 5120 and 248,320 output rows).
bool mtpNaxCalibratedModelFrom(const model::ModelConfig& config, std::int64_t headRows);
// Collects the trunk's facts and judges them (the output projection's
// parameters are memoised in the trunk's quantization memo on the way).
bool mtpNaxProfileEnabledForTrunk(Transformer& trunk, bool trunkFlag, bool mixedBit);

}  // namespace transformer
