#pragma once
// Runs a kernel check with the array runtime on every instruction set this
// processor has and on 1, 3 and 16 threads, each run named ("threads 3
// avx2"); the runtime's own choice and every core are restored after.
#include <functional>
#include <string>

#include "mx/kernel_support.h"

namespace dsv4_test {

inline void onEveryIsaAndThreadCount(const std::function<void(const std::string& run)>& check) {
    const mx::cpu::Isa initial = mx::cpu::current_isa();
    for (const mx::cpu::Isa isa : {mx::cpu::Isa::scalar, mx::cpu::Isa::avx2, mx::cpu::Isa::avx512}) {
        if (!mx::cpu::use_isa(isa)) continue;
        for (int threads : {1, 3, 16}) {
            mx::cpu::set_thread_count(threads);
            check("threads " + std::to_string(threads) + " " + mx::cpu::isa_name(isa));
        }
    }
    mx::cpu::use_isa(initial);
    mx::cpu::set_thread_count(0);
}

}  // namespace dsv4_test
