#pragma once
// The ACE-Step music generator of the audio engine: the pipeline's stereo
// samples (audio/acestep_generate.h) as a 16-bit PCM WAV file at the model's
// rate, two channels, left before right.
#include <string>

#include "audio/acestep.h"
#include "base/error.h"
#include "models/media_engines.h"

namespace gen {

class AceStepMusic : public MusicGenerator {
public:
    explicit AceStepMusic(const acestep::Config& config = {}) : config_(config) {}
    // Errors: generateStereo's.
    base::Result<std::string> generateWav(AceStepEngine& engine, const MusicRequest& request,
                                          ProgressHooks& hooks) override;

private:
    acestep::Config config_;
};

}  // namespace gen
