#pragma once
// Owning handles for GLib objects, so a reference is released on every path.
#include <glib-object.h>

#include <utility>

namespace morvo {

// Holds one strong reference to a GObject.
template <class T> class GObjectPtr {
public:
    GObjectPtr() = default;
    // Takes over a reference the caller already owns (a "transfer full" result).
    static GObjectPtr adopt(T* object) {
        GObjectPtr p;
        p.object_ = object;
        return p;
    }
    // Adds a reference of its own (a "transfer none" result); sinks a floating one.
    static GObjectPtr retain(T* object) {
        GObjectPtr p;
        p.object_ = object ? static_cast<T*>(g_object_ref_sink(object)) : nullptr;
        return p;
    }
    GObjectPtr(const GObjectPtr& o)
        : object_(o.object_ ? static_cast<T*>(g_object_ref(o.object_)) : nullptr) {}
    GObjectPtr(GObjectPtr&& o) noexcept : object_(std::exchange(o.object_, nullptr)) {}
    GObjectPtr& operator=(GObjectPtr o) noexcept {
        std::swap(object_, o.object_);
        return *this;
    }
    ~GObjectPtr() {
        if (object_)
            g_object_unref(object_);
    }
    T* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    void reset() { *this = GObjectPtr(); }

private:
    T* object_ = nullptr;
};

// A string GLib allocated.
class GCharPtr {
public:
    explicit GCharPtr(char* text = nullptr) : text_(text) {}
    GCharPtr(const GCharPtr&) = delete;
    GCharPtr& operator=(const GCharPtr&) = delete;
    ~GCharPtr() { g_free(text_); }
    const char* get() const { return text_; }
    explicit operator bool() const { return text_ != nullptr; }

private:
    char* text_;
};

// A GError that frees itself.
class GErrorPtr {
public:
    GErrorPtr() = default;
    GErrorPtr(const GErrorPtr&) = delete;
    GErrorPtr& operator=(const GErrorPtr&) = delete;
    ~GErrorPtr() {
        if (error_)
            g_error_free(error_);
    }
    GError** out() { return &error_; }
    GError* get() const { return error_; }
    explicit operator bool() const { return error_ != nullptr; }

private:
    GError* error_ = nullptr;
};

} // namespace morvo
