#pragma once
// Whether the value a timed body returned is a success: every value but a
// std::expected holding an error.
namespace outcome {

template <class T>
bool succeeded(const T& value) {
    if constexpr (requires { value.has_value(); typename T::error_type; }) return value.has_value();
    return true;
}

}  // namespace outcome
