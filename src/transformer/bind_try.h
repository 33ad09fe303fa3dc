#pragma once
// The two steps the layer builders repeat when binding weights by name:
// BIND_TRY(slot, expr) moves the value of a base::Result into `slot` or
// returns its error from the enclosing function; BIND_CHECK(expr) returns
// the error of a base::Result<void>.
#include <expected>
#include <utility>

#define BIND_TRY(slot, expr)                                    \
    do {                                                        \
        auto r_ = (expr);                                       \
        if (!r_) return std::unexpected(std::move(r_.error())); \
        slot = std::move(*r_);                                  \
    } while (false)

#define BIND_CHECK(expr)                                        \
    do {                                                        \
        auto r_ = (expr);                                       \
        if (!r_) return std::unexpected(std::move(r_.error())); \
    } while (false)
