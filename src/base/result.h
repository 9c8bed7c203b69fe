#pragma once
// Fallible operations return Result<T>: a value or the one text shown to the user.
// Our own type rather than std::expected, which libstdc++ 12 offers to g++ but not to clang: one
// type under both compilers keeps overloads, comparisons and test output the same. It is
// [[nodiscard]], which libstdc++ does not give std::expected: an error dropped without a word is
// a bug.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace morvo {

// The single user-facing error value: a text already in the interface language (or a platform
// error's own description). No codes, no chaining.
struct Error {
    std::string text;
    const std::string& description() const { return text; }
    bool operator==(const Error&) const = default;
};

template <class E> class Unexpected {
public:
    template <class G = E>
    requires(std::is_constructible_v<E, G&&> &&
             !std::is_same_v<std::remove_cvref_t<G>, Unexpected>) explicit Unexpected(G&& e)
        : e_(std::forward<G>(e)) {}
    E& error() & { return e_; }
    const E& error() const& { return e_; }
    E&& error() && { return std::move(e_); }
    template <class G> friend bool operator==(const Unexpected& a, const Unexpected<G>& b) {
        return a.error() == b.error();
    }

private:
    E e_;
};
template <class E> Unexpected(E) -> Unexpected<E>;

// Reading the value of a failed result is a bug; it throws so a test reports it instead of dying.
class BadResultAccess : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

template <class T, class E> class Expected;

namespace detail {
template <class> inline constexpr bool isExpected = false;
template <class T, class E> inline constexpr bool isExpected<Expected<T, E>> = true;
template <class> inline constexpr bool isUnexpected = false;
template <class E> inline constexpr bool isUnexpected<Unexpected<E>> = true;

template <class E> [[noreturn]] void badAccess([[maybe_unused]] const E& e) {
    std::string text = "the value of a failed result was read";
    if constexpr (std::is_same_v<E, Error>)
        text += ": " + e.text;
    throw BadResultAccess(text);
}
} // namespace detail

template <class T, class E = Error> class [[nodiscard]] Expected {
    static_assert(!std::is_reference_v<T> && !detail::isUnexpected<std::remove_cv_t<T>>);

public:
    using value_type = T;
    using error_type = E;

    Expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
    template <class U = T>
    requires(std::is_constructible_v<T, U&&> && !detail::isExpected<std::remove_cvref_t<U>> &&
             !detail::isUnexpected<std::remove_cvref_t<U>> &&
             !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t>) explicit(!std::is_convertible_v<U, T>)
        Expected(U&& u)
        : v_(std::in_place_index<0>, std::forward<U>(u)) {}
    template <class... A>
    requires std::is_constructible_v<T, A&&...>
    explicit Expected(std::in_place_t, A&&... a) : v_(std::in_place_index<0>, std::forward<A>(a)...) {}
    template <class G> Expected(const Unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
    template <class G> Expected(Unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}

    template <class U = T>
    requires(std::is_constructible_v<T, U&&> && !detail::isExpected<std::remove_cvref_t<U>> &&
             !detail::isUnexpected<std::remove_cvref_t<U>>) Expected&
    operator=(U&& u) {
        if (has_value())
            std::get<0>(v_) = std::forward<U>(u);
        else
            v_.template emplace<0>(std::forward<U>(u));
        return *this;
    }
    template <class G> Expected& operator=(const Unexpected<G>& u) {
        v_.template emplace<1>(u.error());
        return *this;
    }
    template <class G> Expected& operator=(Unexpected<G>&& u) {
        v_.template emplace<1>(std::move(u).error());
        return *this;
    }
    template <class... A> T& emplace(A&&... a) { return v_.template emplace<0>(std::forward<A>(a)...); }

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & {
        check();
        return *std::get_if<0>(&v_);
    }
    const T& value() const& {
        check();
        return *std::get_if<0>(&v_);
    }
    T&& value() && {
        check();
        return std::move(*std::get_if<0>(&v_));
    }
    const T&& value() const&& {
        check();
        return std::move(*std::get_if<0>(&v_));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    const T&& operator*() const&& { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }
    const E&& error() const&& { return std::get<1>(std::move(v_)); }

    template <class U> T value_or(U&& u) const& {
        return has_value() ? **this : static_cast<T>(std::forward<U>(u));
    }
    template <class U> T value_or(U&& u) && {
        return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(u));
    }

    template <class U, class G> friend bool operator==(const Expected& a, const Expected<U, G>& b) {
        if (a.has_value() != b.has_value())
            return false;
        return a.has_value() ? *a == *b : a.error() == b.error();
    }
    template <class U>
    requires(!detail::isExpected<U> && !detail::isUnexpected<U>) friend bool operator==(const Expected& a,
                                                                                        const U& u) {
        return a.has_value() && *a == u;
    }
    template <class G> friend bool operator==(const Expected& a, const Unexpected<G>& u) {
        return !a.has_value() && a.error() == u.error();
    }

private:
    void check() const {
        if (!has_value())
            detail::badAccess(error());
    }
    std::variant<T, E> v_;
};

template <class E> class [[nodiscard]] Expected<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Expected() = default;
    explicit Expected(std::in_place_t) {}
    template <class G> Expected(const Unexpected<G>& u) : e_(std::in_place, u.error()) {}
    template <class G> Expected(Unexpected<G>&& u) : e_(std::in_place, std::move(u).error()) {}
    template <class G> Expected& operator=(const Unexpected<G>& u) {
        e_.emplace(u.error());
        return *this;
    }
    template <class G> Expected& operator=(Unexpected<G>&& u) {
        e_.emplace(std::move(u).error());
        return *this;
    }
    void emplace() { e_.reset(); }

    bool has_value() const { return !e_; }
    explicit operator bool() const { return has_value(); }
    void value() const {
        if (e_)
            detail::badAccess(*e_);
    }
    void operator*() const {}

    E& error() & { return e_.value(); }
    const E& error() const& { return e_.value(); }
    E&& error() && { return std::move(e_).value(); }

    template <class G> friend bool operator==(const Expected& a, const Expected<void, G>& b) {
        if (a.has_value() != b.has_value())
            return false;
        return a.has_value() || a.error() == b.error();
    }
    template <class G> friend bool operator==(const Expected& a, const Unexpected<G>& u) {
        return !a.has_value() && a.error() == u.error();
    }

private:
    std::optional<E> e_;
};

template <class T> using Result = Expected<T, Error>;

inline Unexpected<Error> fail(std::string text) {
    return Unexpected<Error>(Error{std::move(text)});
}
inline Unexpected<Error> fail(Error e) {
    return Unexpected<Error>(std::move(e));
}

// For results that cannot fail by construction (a constant input, a check just made): the value,
// or a stop with what was being done, since carrying on would hide the broken promise.
template <class T> T must(Result<T> r, std::string_view what) {
    if (!r) {
        std::fprintf(stderr, "morvo: %.*s: %s\n", static_cast<int>(what.size()), what.data(),
                     r.error().text.c_str());
        std::abort();
    }
    return std::move(r).value();
}

} // namespace morvo

// Propagation: the value of a successful result, or a return of its error from the enclosing
// function (which returns an Expected with the same error type). A GNU statement expression, which
// g++ and clang both take; __extension__ keeps -Wpedantic quiet about it.
#define MORVO_TRY(...)                                                                                       \
    __extension__({                                                                                          \
        auto&& morvo_try_ = (__VA_ARGS__);                                                                   \
        if (!morvo_try_)                                                                                     \
            return ::morvo::Unexpected(std::forward<decltype(morvo_try_)>(morvo_try_).error());              \
        std::forward<decltype(morvo_try_)>(morvo_try_).value();                                              \
    })

// The same for a Result<void>, as a statement.
#define MORVO_TRY_VOID(...)                                                                                  \
    do {                                                                                                     \
        auto&& morvo_try_ = (__VA_ARGS__);                                                                   \
        static_assert(std::is_void_v<typename std::remove_cvref_t<decltype(morvo_try_)>::value_type>,        \
                      "MORVO_TRY_VOID drops a value; use MORVO_TRY");                                        \
        if (!morvo_try_)                                                                                     \
            return ::morvo::Unexpected(std::forward<decltype(morvo_try_)>(morvo_try_).error());              \
    } while (false)
