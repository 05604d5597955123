#pragma once
// A small expected-like result: a value or an error. Failures in sfxd mostly
// travel as texts that end up verbatim in a status line, so the error side is
// a std::string unless a caller names another type; `fail(text)` makes that
// string form. Code that must not allocate (the output worker's reopen path)
// names an error type that holds no string, e.g. Result<T, AlsaFailure>, and
// returns the error value itself. Header only, any thread; a Result allocates
// only what its T or E do.

#include <cassert>
#include <concepts>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace sfxd {

struct Failure {
    std::string message;
};

inline Failure fail(std::string message) { return Failure{std::move(message)}; }

template <typename T, typename E = std::string>
class [[nodiscard]] Result {
    static constexpr bool kTextError = std::same_as<E, std::string>;
    // A text error arrives as a Failure, so Result<std::string> is fine; any
    // other error type is taken as it is and must differ from the value's.
    static_assert(kTextError || !std::same_as<T, E>, "a value and an error of one type cannot be told apart");

public:
    // clang-format 14 joins a requires clause to its line and breaks the
    // one-line accessors.
    // clang-format off
    Result(T value) noexcept(std::is_nothrow_move_constructible_v<T>)
        : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Failure failure) noexcept
        requires kTextError
        : state_(std::in_place_index<1>, std::move(failure.message)) {}
    Result(E error) noexcept(std::is_nothrow_move_constructible_v<E>)
        requires(!kTextError)
        : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(state_); }
    const T& value() const& { assert(ok()); return std::get<0>(state_); }
    T&& value() && { assert(ok()); return std::move(std::get<0>(state_)); }
    T& operator*() & { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const { assert(!ok()); return std::get<1>(state_); }
    E&& take_error() { assert(!ok()); return std::move(std::get<1>(state_)); }
    // clang-format on

private:
    std::variant<T, E> state_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
    static constexpr bool kTextError = std::same_as<E, std::string>;

public:
    // clang-format off
    Result() = default;
    Result(Failure failure) noexcept
        requires kTextError
        : error_(std::move(failure.message)) {}
    Result(E error) noexcept(std::is_nothrow_move_constructible_v<E>)
        requires(!kTextError)
        : error_(std::move(error)) {}

    bool ok() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return ok(); }
    const E& error() const { assert(!ok()); return *error_; }
    E&& take_error() { assert(!ok()); return std::move(*error_); }
    // clang-format on

private:
    std::optional<E> error_;
};

}  // namespace sfxd
