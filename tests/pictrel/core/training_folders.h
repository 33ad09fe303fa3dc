#pragma once
// Dataset folders for the training-data tests: pictures written as PNG (or
// another format by the name's extension), captions in metadata.jsonl so
// that the sample order is the order given, and a configuration over them.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/lora_training_config.h"
#include "fixtures/image_files.h"
#include "fixtures/temp_dir.h"

namespace pictrel_test {

// width × height RGBA pixels of one colour.
inline std::vector<std::uint8_t> solidRgba(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                                           std::uint8_t a = 255) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    for (std::size_t p = 0; p < pixels.size() / 4; ++p) {
        pixels[p * 4] = r;
        pixels[p * 4 + 1] = g;
        pixels[p * 4 + 2] = b;
        pixels[p * 4 + 3] = a;
    }
    return pixels;
}

// Pixels whose colour is a smooth function of the position and a seed, so
// that different pictures encode to different latents.
inline std::vector<std::uint8_t> gradientRgba(int width, int height, int seed) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const std::size_t p = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + x) * 4;
            pixels[p] = static_cast<std::uint8_t>((x * 255 / width + seed * 37) % 256);
            pixels[p + 1] = static_cast<std::uint8_t>((y * 255 / height + seed * 91) % 256);
            pixels[p + 2] = static_cast<std::uint8_t>(((x + y) * 3 + seed * 53) % 256);
            pixels[p + 3] = 255;
        }
    return pixels;
}

// The picture in the format its extension names (png when unknown).
inline void writePicture(const std::filesystem::path& file, int width, int height,
                         const std::vector<std::uint8_t>& rgba) {
    std::vector<std::uint8_t> rgb;
    for (std::size_t p = 0; p < rgba.size() / 4; ++p) rgb.insert(rgb.end(), rgba.begin() + p * 4, rgba.begin() + p * 4 + 3);
    const std::string extension = file.extension().string();
    std::string bytes;
    if (extension == ".jpg" || extension == ".jpeg") {
        bytes = fixtures::jpegFile(width, height, rgb);
    } else if (extension == ".webp") {
        bytes = fixtures::webpFile(width, height, rgb);
    } else if (extension == ".tiff") {
        bytes = fixtures::tiffFile(width, height, 4, rgba);
    } else if (extension == ".bmp") {
        bytes = fixtures::bmpFile(width, height, 4, rgba);
    } else {
        bytes = fixtures::pngFile(width, height, 4, rgba);
    }
    fixtures::writeFile(file, bytes);
}

// metadata.jsonl listing the samples in this order.
inline void writeMetadata(const std::filesystem::path& folder,
                          const std::vector<std::pair<std::string, std::string>>& samples) {
    std::string text;
    for (const auto& [name, caption] : samples) text += nlohmann::json{{"file_name", name}, {"text", caption}}.dump() + "\n";
    fixtures::writeFile(folder / "metadata.jsonl", text);
}

// A lean run over the folder's metadata.jsonl, unshuffled, unbucketed.
inline lora_training_config::LoRATrainingConfig datasetConfig(const std::filesystem::path& folder,
                                                              std::int64_t imageSize, std::int64_t batchSize) {
    auto config = lora_training_config::LoRATrainingConfig::minimal8GB(folder, folder / "out", std::nullopt);
    config.captionExtension = "jsonl";
    config.shuffleDataset = false;
    config.imageSize = imageSize;
    config.batchSize = batchSize;
    return config;
}

}  // namespace pictrel_test
