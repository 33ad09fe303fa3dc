// Devices, closures and the custom-kernel registry.
#include <gtest/gtest.h>

#include "mx/compile.h"
#include "mx/custom_kernel.h"
#include "mx/device.h"
#include "test_util.h"

using namespace mx;
using namespace mx_test;

TEST(MxDevice, OneCpuDeviceWithAWorkingSet) {
    EXPECT_FALSE(metal_is_available());
    EXPECT_EQ(default_device().type, Device::Type::cpu);
    EXPECT_THROW(set_default_device(Device{Device::Type::gpu, 0}), std::invalid_argument);
    const auto& info = device_info();
    std::size_t memory = std::get<std::size_t>(info.at("memory_size"));
    EXPECT_GT(memory, 0u);
    EXPECT_EQ(std::get<std::size_t>(info.at("max_recommended_working_set_size")), memory / 4 * 3);
    EXPECT_EQ(std::get<std::string>(info.at("architecture")), "x86_64-cpu");
    EXPECT_FALSE(version().empty());
    EXPECT_EQ(default_stream(default_device()).device, default_device());
}

TEST(MxCompile, CompileAndCheckpointKeepTheFunction) {
    Closure f = [](const std::vector<array>& in) { return std::vector<array>{add(in[0], multiply(in[1], 2.0f))}; };
    std::vector<array> args = {array({1.0f, 2.0f}), array({3.0f, 4.0f})};
    EXPECT_EQ(values(compile(f)(args)[0]), (std::vector<double>{7, 10}));
    EXPECT_EQ(values(checkpoint(f)(args)[0]), (std::vector<double>{7, 10}));
}

TEST(MxCustomKernel, RegisteredFunctionsRunAsNodes) {
    register_kernel("test_scale_and_sum", [](const std::vector<array>& in, std::vector<array>& out, const KernelConfig& cfg) {
        int factor = std::get<int>(cfg.template_arg("factor"));
        const float* x = in[0].data<float>();
        float* y = out[0].data<float>();
        float* s = out[1].data<float>();
        for (std::size_t i = 0; i < in[0].size(); ++i) {
            y[i] = x[i] * factor;
            s[0] += y[i];
        }
    });
    auto kernel = CustomKernel::create("test_scale_and_sum", {"x"}, {"y", "total"});
    ASSERT_TRUE(kernel.has_value());
    KernelConfig cfg;
    cfg.add_output_arg({3}, float32);
    cfg.add_output_arg({1}, float32);
    cfg.add_template_arg("factor", 3);
    cfg.set_grid(3, 1, 1);
    cfg.init_value = 0.0f;
    // The input is a strided view: the kernel asked for row-contiguous inputs.
    array x = slice(array({1.0f, 9.0f, 2.0f, 9.0f, 3.0f}), {0}, {5}, {2});
    auto outs = kernel->apply({x}, cfg);
    ASSERT_EQ(outs.size(), 2u);
    EXPECT_EQ(values(outs[1]), (std::vector<double>{18}));
    EXPECT_EQ(values(outs[0]), (std::vector<double>{3, 6, 9}));

    auto missing = CustomKernel::create("no_such_kernel", {"x"}, {"y"});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().name, "KernelNotFound");
    EXPECT_THROW(kernel->apply({x, x}, cfg), std::invalid_argument);
}
