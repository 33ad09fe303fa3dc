// Block-diffusion Gemma: a Gemma 4 decoder that denoises a canvas of tokens
// at a time, with its denoising schedule in the generation configuration.
#include "models/config_json.h"

namespace model::families {

using namespace config_json;

// Reads from the root object, not the text section, because canvas_length and generation_config
// are looked up at the top level.
void diffusionGemmaConfig(const ConfigInput& in, ModelConfig& cfg) {
    const Json& root = in.root;
    cfg.weight_prefix = "model.decoder";
    setFlags(cfg, true, true, true, false);
    cfg.gemma4_family = true;
    cfg.attention_k_eq_v = true;
    cfg.rope_scaling_factor = 1.0f;
    readInt(root, "canvas_length", cfg.canvas_length);
    // A canvas needs at least one token, so zero, whether written in the file or left over from a
    // missing key, becomes 256.
    if (cfg.canvas_length == 0) cfg.canvas_length = 256;
    if (const Json* gen = findObject(root, "generation_config")) {
        readInt(*gen, "max_denoising_steps", cfg.max_denoising_steps);
        readReal(*gen, "t_min", cfg.t_min);
        readReal(*gen, "t_max", cfg.t_max);
        readReal(*gen, "confidence_threshold", cfg.confidence_threshold);
        readInt(*gen, "stability_threshold", cfg.stability_threshold);
        readInt(*gen, "pad_token_id", cfg.pad_token_id);
        if (const Json* sampler = findObject(*gen, "sampler_config")) readReal(*sampler, "entropy_bound", cfg.entropy_bound);
        // End tokens already collected take precedence; the list in generation_config is consulted
        // just when the count is still zero.
        if (cfg.eos_count == 0)
            if (const Json* eos = find(*gen, "eos_token_id")) readEos(*eos, cfg);
    }
    cfg.has_vision_config = false;
    cfg.ensureGemmaTerminators();
}

}  // namespace model::families
