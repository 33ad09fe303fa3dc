#pragma once
// The generation commands' world: a sandbox with a models folder D (given as
// --models-dir) holding the tiny transformer and autoencoder where the
// registry looks for a variant's, the tiny 8-bit Qwen3 where klein-4b looks
// for its text encoder (width 3 × 64, the transformer's text width), and
// pictures written and read by python3-pil.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/generation_steps.h"
#include "cli_support.h"
#include "core/model_registry.h"
#include "fixtures/qwen3_text_encoder.h"
#include "pictrel/pipeline/pipeline_models.h"

namespace pictrel_test {

namespace fs = std::filesystem;

// How often the part stands in the text.
inline std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Runs a python3-pil script over the arguments; its standard output.
inline std::string runPil(const std::string& script, const std::vector<std::string>& args, const fs::path& scratch) {
    std::string command = "/usr/bin/python3 -c \"import sys; from PIL import Image; " + script + "\"";
    for (const std::string& arg : args) command += " '" + arg + "'";
    const fs::path out = scratch / "pil.out";
    command += " > '" + out.string() + "' 2>&1";
    const int status = std::system(command.c_str());
    const std::string text = fixtures::readFile(out.string());
    fs::remove(out);
    EXPECT_EQ(status, 0) << text;
    return text;
}

// "PNG 64x48 RGB": what PIL makes of a file; "unreadable" when it cannot.
inline std::string pilDescription(const fs::path& file) {
    return runPil(
        "p = sys.argv[1]\ntry:\n im = Image.open(p); im.load(); "
        "print(im.format, '%dx%d' % im.size, im.mode, end='')\nexcept Exception: print('unreadable', end='')",
        {file.string()}, file.parent_path());
}

// A picture of the size with a pattern, in the format the name's ending says.
inline fs::path pilPicture(const fs::path& file, int width, int height) {
    runPil("w, h = int(sys.argv[2]), int(sys.argv[3]); im = Image.new('RGB', (w, h)); "
           "im.putdata([((x * 37) % 256, (y * 53) % 256, ((x + y) * 11) % 256) for y in range(h) for x in range(w)]); "
           "im.save(sys.argv[1])",
           {file.string(), std::to_string(width), std::to_string(height)}, file.parent_path());
    return file;
}

class GenerationWorld {
public:
    GenerationWorld() {
        fs::create_directories(models_);
        // The registry folders are those of D, as the commands will set them.
        model_registry::ModelRegistry::setCustomModelsDirectory(models_);
    }

    const Sandbox& sandbox() const { return pipeline_.sandbox(); }
    const PipelineWorld& pipelineWorld() const { return pipeline_; }
    fs::path root() const { return sandbox().root(); }
    const fs::path& models() const { return models_; }

    // The transformer of the variant, the autoencoder and the klein-4b text
    // encoder under D.
    void writeKlein4B(TransformerVariant variant = TransformerVariant::klein4B_8bit) const {
        pipeline_.writeComponents(variant);
        fixtures::writeQwen3TextEncoder(models_ / "lmstudio-community/Qwen3-4B-MLX-8bit", fixtures::teQwen3Q8Spec());
    }

    // "pictrel" + args + "--models-dir D", in this process.
    fixtures::ProcessOutcome run(std::vector<std::string> args) const {
        args.insert(args.end(), {"--models-dir", models_.string()});
        return runInProcess(args);
    }

private:
    PipelineWorld pipeline_;
    fs::path models_ = pipeline_.sandbox().root() / "D";
};

}  // namespace pictrel_test
