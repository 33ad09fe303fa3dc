#include "media/acestep_music.h"

#include "audio/acestep_generate.h"
#include "media/wav.h"

namespace gen {

base::Result<std::string> AceStepMusic::generateWav(AceStepEngine& engine, const MusicRequest& request,
                                                    ProgressHooks& hooks) {
    auto samples = acestep::generateStereo(engine, engine.config, request, &hooks);
    if (!samples) return std::unexpected(samples.error());
    return wav::encodePcm16(*samples, 2, engine.config.sampleRate);
}

}  // namespace gen
