// Which backend a keel engine opens on: the GPU only when a device is named
// or the picked device is a real GPU, and its runtime starts (on kernel
// sources it stages itself); the CPU otherwise, without starting the
// runtime on a CPU implementation.
#include <gtest/gtest.h>

#include <vulkan/vulkan.h>

#include <optional>
#include <string>

#include "../../keel_gpu/child_run.h"
#include "base/switches.h"
#include "fixtures/temp_dir.h"
#include "engines/keel/arch_keel.h"
#include "gpu/gpu_device.h"
#include "keel/keel.h"

namespace keel_backend_choice_test {

TEST(KeelBackendChoice, TheDeviceTypeTheSelectorAndTheStartDecide) {
    struct Case {
        const char* selector;
        std::optional<int> type;  // what the selector picks; none: no device
        bool starts;
        std::uint32_t backend;
        bool started;  // whether the runtime was asked to start
    };
    const Case cases[] = {
        {"", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, true, KEEL_BACKEND_METAL, true},
        {"", VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, true, KEEL_BACKEND_METAL, true},
        {"", VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU, true, KEEL_BACKEND_METAL, true},
        {"", VK_PHYSICAL_DEVICE_TYPE_OTHER, true, KEEL_BACKEND_METAL, true},
        {"", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, false, KEEL_BACKEND_CPU, true},
        {"", VK_PHYSICAL_DEVICE_TYPE_CPU, true, KEEL_BACKEND_CPU, false},
        {"", std::nullopt, true, KEEL_BACKEND_CPU, false},
        {"llvmpipe", VK_PHYSICAL_DEVICE_TYPE_CPU, true, KEEL_BACKEND_METAL, true},
        {"llvmpipe", VK_PHYSICAL_DEVICE_TYPE_CPU, false, KEEL_BACKEND_CPU, true},
        {"no such device", std::nullopt, true, KEEL_BACKEND_CPU, false},
        {"none", std::nullopt, true, KEEL_BACKEND_CPU, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "'" << c.selector << "' type " << c.type.value_or(-1) << " starts " << c.starts);
        std::string asked;
        bool started = false;
        const arch::keel::KeelGpuProbe probe{[&](const std::string& s) {
                                                 asked = s;
                                                 return c.type;
                                             },
                                             [&] {
                                                 started = true;
                                                 return c.starts;
                                             }};
        EXPECT_EQ(arch::keel::keelBackendKind(c.selector, probe), c.backend);
        EXPECT_EQ(asked, c.selector);
        EXPECT_EQ(started, c.started);
    }
}

// On a machine whose only Vulkan device is lavapipe the engine keeps the
// CPU unless a device is named (the served test names it).
TEST(KeelBackendChoice, AnUnnamedCpuImplementationKeepsTheCpu) {
    auto type = gpu::selected_device_type(nullptr);
    if (!type || *type != VK_PHYSICAL_DEVICE_TYPE_CPU) GTEST_SKIP() << "needs a machine whose picked device is a CPU implementation";
    EXPECT_EQ(gpu::selected_device_type("llvmpipe").value_or(VK_PHYSICAL_DEVICE_TYPE_MAX_ENUM), VK_PHYSICAL_DEVICE_TYPE_CPU);
    EXPECT_FALSE(gpu::selected_device_type("no such device").has_value());
    base::Switches s = base::switches();
    s.keel_gpu_device.reset();
    base::ScopedSwitches scoped(s);
    EXPECT_EQ(arch::keel::keelBackendKind(), KEEL_BACKEND_CPU);
}

// Asked before any engine opened (nothing staged yet), a named device
// still gets the GPU: the choice stages the kernel sources it starts on.
TEST(KeelBackendChoice, ANamedDeviceServesEvenBeforeTheFirstOpenStagedTheKernels) {
    auto type = gpu::selected_device_type("llvmpipe");
    if (!type) GTEST_SKIP() << "needs lavapipe";
    fixtures::TempDir home;
    const keel_gpu_test::Child child = keel_gpu_test::run_child(home.path(), [&] {
        ::setenv("HOME", home.path().c_str(), 1);
        base::Switches s = base::readSwitches(std::getenv);
        s.keel_gpu_device = "llvmpipe";
        base::ScopedSwitches scoped(s);
        return arch::keel::keelBackendKind() == KEEL_BACKEND_METAL ? 0 : 1;
    });
    EXPECT_EQ(child.status, 0) << child.err;
}

}  // namespace keel_backend_choice_test
