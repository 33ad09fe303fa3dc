#pragma once
// What soxi, an independent reader, makes of a WAV answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fixtures/child_process.h"

namespace mediatest {

// soxi reads `file` as `channels` channels of 16-bit samples at `rate` Hz,
// `samples` frames of them.
inline void expectPcm16(const std::filesystem::path& file, int channels, int rate, std::size_t samples) {
    auto soxi = fixtures::runProcess("/usr/bin/soxi", {file.string()}, {});
    ASSERT_EQ(soxi.status, 0) << soxi.err;
    EXPECT_NE(soxi.out.find("Channels       : " + std::to_string(channels)), std::string::npos) << soxi.out;
    EXPECT_NE(soxi.out.find("Sample Rate    : " + std::to_string(rate)), std::string::npos) << soxi.out;
    EXPECT_NE(soxi.out.find("Precision      : 16-bit"), std::string::npos) << soxi.out;
    EXPECT_NE(soxi.out.find(" = " + std::to_string(samples) + " samples"), std::string::npos) << soxi.out;
}

inline void expectMono16(const std::filesystem::path& file, int rate, std::size_t samples) {
    expectPcm16(file, 1, rate, samples);
}

}  // namespace mediatest
