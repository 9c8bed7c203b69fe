#pragma once
// The answer to one bridge message: a value or an error text, given exactly once on the main thread.
#include "base/json.h"
#include "base/result.h"

#include <cassert>
#include <functional>
#include <optional>
#include <string>

namespace morvo {

class Reply {
public:
    using Function =
        std::move_only_function<void(std::optional<Json> value, std::optional<std::string> error)>;

    Reply() = default;
    explicit Reply(Function f) : f_(std::move(f)) {}
    Reply(Reply&& other) noexcept : f_(std::move(other.f_)) { other.f_ = nullptr; }
    Reply& operator=(Reply&& other) noexcept {
        assert(!f_ && "a reply was dropped without an answer");
        f_ = std::move(other.f_);
        other.f_ = nullptr;
        return *this;
    }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    // A reply that is never answered leaves the page waiting forever: catch it in debug builds.
    ~Reply() { assert(!f_ && "a reply was dropped without an answer"); }

    void value(Json v) { take()(std::move(v), std::nullopt); }
    void error(std::string text) { take()(std::nullopt, std::move(text)); }
    // Neither a value nor an error: the page receives an empty value.
    void none() { take()(std::nullopt, std::nullopt); }
    // Hands on an answer given to another reply.
    void pass(std::optional<Json> v, std::optional<std::string> text) {
        if (v)
            value(std::move(*v));
        else if (text)
            error(std::move(*text));
        else
            none();
    }
    // A cancelled dialog answers false.
    void cancelled() { value(false); }
    template <class T> void result(const Expected<T, Error>& r) requires std::is_convertible_v<T, Json> {
        if (r)
            value(Json(*r));
        else
            error(r.error().text);
    }
    bool pending() const { return static_cast<bool>(f_); }

private:
    Function take() {
        assert(f_ && "a reply was answered twice");
        Function f = std::move(f_);
        f_ = nullptr;
        if (!f)
            f = [](std::optional<Json>, std::optional<std::string>) {};
        return f;
    }
    Function f_;
};

} // namespace morvo
