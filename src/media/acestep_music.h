#pragma once
// The ACE-Step music generator of the audio engine: the pipeline's stereo
// samples (audio/acestep_generate.h) under the pack's own sizes (the engine's
// config) as a 16-bit PCM WAV file at the model's rate, two channels, left
// before right.
#include <string>

#include "base/error.h"
#include "models/media_engines.h"

namespace gen {

class AceStepMusic : public MusicGenerator {
public:
    // Errors: generateStereo's.
    base::Result<std::string> generateWav(AceStepEngine& engine, const MusicRequest& request,
                                          ProgressHooks& hooks) override;
};

}  // namespace gen
