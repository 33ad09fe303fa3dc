#pragma once
// The float64 reference forward of a GLM file (tests/keel/glm_reference.py
// glm_forward) over the first `normal_layers` layers, each indexer layer's
// selections given (n x top-k each; below top-k every earlier row is taken
// whatever they say). Returns what the reference writes: its n x n and
// n x n selection scores of layers 0 and 6, then n x n_vocab logits.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures/safetensors_writer.h"
#include "keel/keel_variant.h"

namespace keel_gpu_test {

inline std::vector<double> glm_reference_forward(const std::filesystem::path& work, const std::filesystem::path& model,
                                                 const std::vector<std::int32_t>& tokens, const std::vector<std::int32_t>& selected0,
                                                 const std::vector<std::int32_t>& selected6, std::uint32_t normal_layers,
                                                 std::uint32_t top_k, std::uint32_t n_vocab) {
    const auto n = static_cast<std::int64_t>(tokens.size());
    fixtures::SafetensorsWriter in;
    in.addI32("tokens", {n}, tokens);
    in.addI32("selected.0", {n, top_k}, selected0);
    in.addI32("selected.6", {n, top_k}, selected6);
    const keel_model_variant& v = keel_active_variant;
    in.addF32("params", {15}, {0, static_cast<float>(v.n_ctx_orig), v.rope_freq_base, 1, 0, 1, v.yarn_beta_fast, v.yarn_beta_slow,
                               v.rms_eps, 1e-6f, static_cast<float>(v.n_expert_used), v.expert_weight_scale,
                               static_cast<float>(normal_layers), static_cast<float>(v.n_dense_lead), static_cast<float>(top_k)});
    const std::filesystem::path input = work / "forward.safetensors", output = work / "forward.f64";
    in.write(input);
    const std::string command = std::string("/usr/bin/python3 ") + VANTOR_SOURCE_DIR + "/tests/keel/glm_reference.py glm_forward " +
                                input.string() + " " + output.string() + " " + model.string();
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::vector<double> out(static_cast<std::size_t>(2 * n * n + n * n_vocab));
    std::ifstream file(output, std::ios::binary);
    file.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(8 * out.size()));
    EXPECT_TRUE(file.good()) << "the reference wrote too little";
    EXPECT_EQ(file.peek(), std::char_traits<char>::eof()) << "the reference wrote too much";
    return out;
}

}  // namespace keel_gpu_test
