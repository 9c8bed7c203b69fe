#pragma once
// Shared immutable texts: every Atom made from the same text points at one copy, which lives while
// some Atom holds it. A catalog repeats the same few texts (files, fields, roles) hundreds of
// thousands of times; an Atom costs one pointer, and equal Atoms compare by address.
// A text once held by `lasting` Atoms at the same time (a role, a common field) is kept for the
// rest of the process and no longer counted: the scan's threads copy such texts millions of
// times, and one shared counter would have them wait on each other.
#include "base/json.h"

#include <atomic>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace morvo {

class Atom {
public:
    Atom() noexcept = default;
    Atom(std::string_view text);
    Atom(const std::string& text) : Atom(std::string_view(text)) {}
    Atom(const char* text) : Atom(std::string_view(text)) {}
    Atom(const Atom& other) noexcept : rep_(other.rep_) { hold(); }
    Atom(Atom&& other) noexcept : rep_(other.rep_) { other.rep_ = nullptr; }
    Atom& operator=(const Atom& other) noexcept {
        Atom copy(other);
        std::swap(rep_, copy.rep_);
        return *this;
    }
    Atom& operator=(Atom&& other) noexcept {
        std::swap(rep_, other.rep_);
        return *this;
    }
    ~Atom() { release(); }

    const std::string& str() const noexcept { return rep_ ? rep_->text : empty_; }
    operator const std::string&() const noexcept { return str(); }
    operator std::string_view() const noexcept { return str(); }
    std::string_view view() const noexcept { return str(); }
    bool empty() const noexcept { return !rep_; }
    size_t size() const noexcept { return str().size(); }
    const char* data() const noexcept { return str().data(); }
    const char* c_str() const noexcept { return str().c_str(); }

    // Texts held now, for measurements and tests.
    static size_t held();
    static constexpr std::uint32_t lasting = 1u << 16;

    friend bool operator==(const Atom& a, const Atom& b) noexcept { return a.rep_ == b.rep_; }
    friend bool operator==(const Atom& a, std::string_view b) noexcept { return a.view() == b; }
    friend bool operator==(const Atom& a, const char* b) noexcept { return a.view() == b; }
    friend bool operator==(const Atom& a, const std::string& b) noexcept { return a.view() == b; }
    friend std::strong_ordering operator<=>(const Atom& a, const Atom& b) noexcept {
        return a.rep_ == b.rep_ ? std::strong_ordering::equal : a.view() <=> b.view();
    }
    friend std::strong_ordering operator<=>(const Atom& a, std::string_view b) noexcept {
        return a.view() <=> b;
    }
    friend std::strong_ordering operator<=>(const Atom& a, const std::string& b) noexcept {
        return a.view() <=> std::string_view(b);
    }
    friend std::string operator+(const Atom& a, std::string_view b) { return a.str() + std::string(b); }
    friend std::string operator+(std::string_view a, const Atom& b) { return std::string(a) + b.str(); }
    friend std::string operator+(const Atom& a, const char* b) { return a.str() + b; }
    friend std::string operator+(const char* a, const Atom& b) { return a + b.str(); }

    struct Rep {
        std::atomic<std::uint32_t> count{1};
        size_t hash = 0;
        std::string text;
    };

    // Counts one more holder of `rep`, which then may become lasting.
    static void count(Rep* rep) noexcept {
        if (rep->count.load(std::memory_order_relaxed) & kept)
            return;
        if (rep->count.fetch_add(1, std::memory_order_relaxed) + 1 == lasting)
            rep->count.fetch_or(kept, std::memory_order_relaxed);
    }

private:
    static constexpr std::uint32_t kept = 1u << 31; // in `Rep::count`: lasting, never counted again
    void hold() const noexcept {
        if (rep_)
            count(rep_);
    }
    void release() noexcept;

    Rep* rep_ = nullptr;
    static const std::string empty_;
    friend struct std::hash<Atom>;
};

inline void to_json(Json& j, const Atom& a) {
    j = a.str();
}

} // namespace morvo

template <> struct std::hash<morvo::Atom> {
    std::size_t operator()(const morvo::Atom& a) const noexcept { return std::hash<const void*>{}(a.rep_); }
};
