#pragma once
// Passing a failure on. Inside a function that returns std::expected<U, E>,
//
//   auto folder = SHELL_TRY(open_folder(path));
//
// evaluates the std::expected<T, E2> once and gives its value (nothing for T void), or returns
// its error (E constructible from E2) from the function at once. SHELL_CO_TRY is the same for a
// coroutine, which co_returns the error. They are GNU statement expressions, which g++ and clang
// both take.

#include <expected>
#include <type_traits>
#include <utility>

#define SHELL_TRY(...)                                                                       \
  ({                                                                                         \
    auto&& shell_try_result_ = (__VA_ARGS__);                                                \
    if (!shell_try_result_) return std::unexpected(std::move(shell_try_result_).error());   \
    ::shell::try_detail::value_of(std::move(shell_try_result_));                             \
  })

#define SHELL_CO_TRY(...)                                                                    \
  ({                                                                                         \
    auto&& shell_try_result_ = (__VA_ARGS__);                                                \
    if (!shell_try_result_) co_return std::unexpected(std::move(shell_try_result_).error()); \
    ::shell::try_detail::value_of(std::move(shell_try_result_));                             \
  })

namespace shell::try_detail {

// The value moved out of the expected (a statement expression's last value is copied).
template <class Expected>
decltype(auto) value_of(Expected&& e) {
  using T = typename std::remove_cvref_t<Expected>::value_type;
  if constexpr (std::is_void_v<T>)
    return;
  else
    return T(std::move(*e));
}

}  // namespace shell::try_detail
