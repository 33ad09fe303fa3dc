#pragma once
// `pictrel compare-encoders`: encodes one prompt for FLUX.2 klein with the
// standard Qwen3 encoder and then with a Qwen3-VL language tower (one
// resident at a time), prints statistics of both embeddings and how far
// they lie apart, a boxed summary and a report file, and unless told
// otherwise renders one image from each embedding through one pipeline.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cli/command.h"
#include "mx/array.h"
#include "pipeline/zedu2_pipeline.h"

namespace compare_encoders {

struct EmbeddingStats {
    std::string label;
    std::vector<int> shape;
    float mean = 0;
    float std = 0;  // population standard deviation
    float min = 0;
    float max = 0;
    float l2NormPerToken = 0;  // the mean over every row of its L2 norm
};

struct EmbeddingComparison {
    float cosineSimilarity = 0;
    float mae = 0;
    std::vector<float> perLayerCosine;  // the three column blocks of width W / 3
};

// The statistics of an embedding [1, L, W], printed under its label.
EmbeddingStats computeStats(const mx::array& embedding, const std::string& label);

// Two embeddings [1, L, W] of one shape compared, and the comparison printed.
EmbeddingComparison compareEmbeddings(const mx::array& standard, const mx::array& vl);

class CompareEncoders : public command::Command {
public:
    void declare(CLI::App& app) override;
    command::Outcome run() override;

    // The fourteen lines of the boxed summary.
    std::vector<std::string> reportBox(const EmbeddingStats& standard, const EmbeddingStats& vl,
                                       const EmbeddingComparison& comparison) const;
    // The text of report.txt, dated now, its floats in their shortest form.
    std::string buildReport(const EmbeddingStats& standard, const EmbeddingStats& vl,
                            const EmbeddingComparison& comparison) const;

    std::string prompt;
    std::string model = "klein-4b";
    std::uint64_t seed = 42;
    int width = 512;
    int height = 512;
    int steps = 4;
    float guidance = 1.0f;
    std::string outputDir = "./comparison";
    std::string transformerQuant = "qint8";
    std::optional<std::string> vlModelPath;
    std::optional<std::string> vlVariant;
    std::optional<std::string> hfToken;
    bool embeddingsOnly = false;

private:
    // One image of step 4: the embedding it is made from and its file.
    struct Render {
        const char* step;
        const std::pair<mx::array, EmbeddingStats>* encoded;
        const char* fileName;
    };
    command::Outcome renderImage(zedu2_pipeline::Zedu2Pipeline& pipeline, const Render& render) const;
};

}  // namespace compare_encoders
