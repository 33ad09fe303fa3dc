#pragma once
// What parallel_for runs over each chunk: a reference to a callable taking
// [begin, end). It owns and allocates nothing (a lambda with several
// captures in a std::function lives on the heap), so a worker starting a
// job reads the callable itself, not a std::function holding a pointer to
// it. The callable must outlive the call, as it does when passed to
// parallel_for, which returns once every chunk is done.
#include <cstdint>
#include <memory>
#include <type_traits>

namespace mx {

class ChunkFn {
public:
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, ChunkFn> &&
                 std::is_invocable_v<F&, std::int64_t, std::int64_t>)
    ChunkFn(F&& f)  // NOLINT: taken implicitly from lambdas
        : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* object, std::int64_t begin, std::int64_t end) {
              (*static_cast<std::remove_reference_t<F>*>(object))(begin, end);
          }) {}

    void operator()(std::int64_t begin, std::int64_t end) const { call_(object_, begin, end); }

private:
    void* object_;
    void (*call_)(void*, std::int64_t, std::int64_t);
};

}  // namespace mx
