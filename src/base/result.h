#pragma once
// Fallible operations return Result<T>: a value or the one text shown to the user.
// std::expected where the standard library has it; a small stand-in for compilers that lack it
// (clang with libstdc++ 12, used for the fuzz builds). Either way the type is [[nodiscard]]:
// libstdc++ does not mark std::expected, and an error dropped without a word is a bug.
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <version>
#if defined(__cpp_lib_expected)
#include <expected>
#endif

namespace morvo {

// The single user-facing error value: a text already in the interface language (or a platform
// error's own description). No codes, no chaining.
struct Error {
    std::string text;
    const std::string& description() const { return text; }
    bool operator==(const Error&) const = default;
};

#if defined(__cpp_lib_expected)
template <class T, class E = Error> class [[nodiscard]] Expected : public std::expected<T, E> {
public:
    using std::expected<T, E>::expected;
    // Without this, comparing two of these picks std::expected's value comparison with the
    // whole Expected as the value, which does not compile.
    template <class A, class B>
    requires(std::is_same_v<A, Expected>&& std::is_same_v<B, Expected>) friend bool operator==(const A& a,
                                                                                               const B& b) {
        return static_cast<const std::expected<T, E>&>(a) == static_cast<const std::expected<T, E>&>(b);
    }
};
template <class E> using Unexpected = std::unexpected<E>;
#else
template <class E> class Unexpected {
public:
    explicit Unexpected(E e) : e_(std::move(e)) {}
    const E& error() const& { return e_; }
    E&& error() && { return std::move(e_); }

private:
    E e_;
};

template <class T, class E = Error> class [[nodiscard]] Expected {
public:
    using value_type = T;
    Expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
    template <class U = T>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, Expected> &&
             !std::is_same_v<std::remove_cvref_t<U>, Unexpected<E>>) Expected(U&& u)
        : v_(std::in_place_index<0>, std::forward<U>(u)) {}
    template <class G> Expected(const Unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
    template <class G> Expected(Unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }
    template <class U> T value_or(U&& u) const& { return has_value() ? value() : T(std::forward<U>(u)); }

private:
    std::variant<T, E> v_;
};

template <class E> class [[nodiscard]] Expected<void, E> {
public:
    using value_type = void;
    Expected() = default;
    template <class G> Expected(const Unexpected<G>& u) : e_(u.error()), failed_(true) {}
    template <class G> Expected(Unexpected<G>&& u) : e_(std::move(u).error()), failed_(true) {}
    bool has_value() const { return !failed_; }
    explicit operator bool() const { return !failed_; }
    void value() const {}
    const E& error() const& { return e_; }
    E&& error() && { return std::move(e_); }

private:
    E e_{};
    bool failed_ = false;
};
#endif

template <class T> using Result = Expected<T, Error>;

inline Unexpected<Error> fail(std::string text) {
    return Unexpected<Error>(Error{std::move(text)});
}
inline Unexpected<Error> fail(Error e) {
    return Unexpected<Error>(std::move(e));
}

} // namespace morvo
