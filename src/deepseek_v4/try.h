#pragma once
// Early returns of a failed base::Result inside this folder's functions.
//
//   DSV4_TRY(step());           // returns the error of a failed step
//   DSV4_ASSIGN(out, make());   // or moves its value into out
#include <utility>

#define DSV4_TRY(expr)                                                 \
    do {                                                               \
        if (auto r_ = (expr); !r_) return std::unexpected(r_.error()); \
    } while (0)

#define DSV4_ASSIGN(target, expr)                    \
    do {                                             \
        auto r_ = (expr);                            \
        if (!r_) return std::unexpected(r_.error()); \
        target = std::move(*r_);                     \
    } while (0)
