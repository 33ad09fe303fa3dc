/*
 * Runs the ACE-Step pipeline and encodes its interleaved stereo samples as WAV, passing a pipeline
 * error through unchanged.
 */
#include "media/acestep_music.h"

#include "audio/acestep_generate.h"
#include "media/wav.h"

namespace gen {

base::Result<std::string> AceStepMusic::generateWav(AceStepEngine& engine, const MusicRequest& request,
                                                    ProgressHooks& hooks) {
    // An engine without a config gets the default one, which also sets the WAV's sample rate.
    const acestep::Config config = engine.config ? *engine.config : acestep::Config{};
    auto samples = acestep::generateStereo(engine, config, request, &hooks);
    if (!samples) return std::unexpected(samples.error());
    return wav::encodePcm16(*samples, 2, config.sampleRate);
}

}  // namespace gen
