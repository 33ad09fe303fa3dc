#pragma once
// Writing a pass of many fallible steps as straight-line code: orFail() hands
// a step's value on or throws its error out of the pass, and guarded() runs
// the pass and returns its value or the first error (a failed step's, or
// MlxError for a failed array operation). Nothing is thrown past guarded().
//
//   return guarded([&] { return project(orFail(attention(x))); });
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "mx/array.h"

namespace transformer {

struct StepFailure {
    base::Error error;
};

template <class T>
T orFail(base::Result<T> r) {
    if (!r) throw StepFailure{std::move(r.error())};
    return std::move(*r);
}
inline void orFail(base::Result<void> r) {
    if (!r) throw StepFailure{std::move(r.error())};
}

template <class F>
auto guarded(F&& fn) -> base::Result<std::invoke_result_t<F>> {
    try {
        return mx::capture(std::forward<F>(fn));
    } catch (const StepFailure& failure) {
        return std::unexpected(failure.error);
    }
}

}  // namespace transformer
