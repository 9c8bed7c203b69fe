#pragma once
// The catalog's plain records and their JSON forms (keys in declaration order, every key required
// with its JSON type when reading).
#include "base/bytes.h"
#include "base/json.h"
#include "catalog/atom.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvo {

// A folder that the catalog scans; every path of the source is relative to `root`.
struct Source {
    std::string name;
    std::filesystem::path root; // absolute
    bool pinned = false;
    bool downloads = false;

    // The built-in projects under ~/Work/Quon, then the sample folders under MorvoSamples.
    static std::vector<Source> defaults();
    // A folder the user picked: a project folder or its "game" folder both name the project.
    static Source select(const std::filesystem::path& folder);

    // The one safe way into a source: a relative path without "..", no symbolic link anywhere
    // (the root included), a regular file of at most `largestFile` bytes. Any thread.
    std::optional<std::filesystem::path> file(std::string_view path) const;
    // The whole file through `file`.
    std::optional<Bytes> data(std::string_view path) const;
    // The file parsed as JSON, only when the top-level value is an object.
    std::optional<Json> json(std::string_view path) const;

    static constexpr std::int64_t largestFile = 67'108'864;

    // {"name", "root" (file URL), "pinned", "downloads"}.
    Json toJson() const;
    static std::optional<Source> fromJson(const Json& value);

    bool operator==(const Source&) const = default;
};

// One place in a source that points at an asset. Its texts repeat across a catalog (the same
// file, field, label and role for many references), so each is shared.
struct Reference {
    Atom file;
    Atom field;
    Atom label;
    Atom role;

    Json toJson() const;
    static std::optional<Reference> fromJson(const Json& value);

    bool operator==(const Reference&) const = default;
};

// An entry's references, one list shared by the copies of the entry and copied only when one of
// them changes it: a rescan hands an unchanged source's entries to the new catalog without
// touching each reference's texts.
class RefList {
public:
    using value_type = Reference;
    using const_iterator = std::vector<Reference>::const_iterator;
    using iterator = const_iterator;

    RefList() noexcept = default;
    RefList(std::vector<Reference> refs);
    RefList(std::initializer_list<Reference> refs) : RefList(std::vector<Reference>(refs)) {}
    RefList(const RefList& other) noexcept : rep_(other.rep_) {
        if (rep_)
            rep_->count.fetch_add(1, std::memory_order_relaxed);
    }
    RefList(RefList&& other) noexcept : rep_(std::exchange(other.rep_, nullptr)) {}
    RefList& operator=(const RefList& other) noexcept {
        RefList copy(other);
        std::swap(rep_, copy.rep_);
        return *this;
    }
    RefList& operator=(RefList&& other) noexcept {
        std::swap(rep_, other.rep_);
        return *this;
    }
    ~RefList() { release(); }

    const std::vector<Reference>& list() const noexcept { return rep_ ? rep_->refs : none_; }
    size_t size() const noexcept { return list().size(); }
    bool empty() const noexcept { return list().empty(); }
    const_iterator begin() const noexcept { return list().begin(); }
    const_iterator end() const noexcept { return list().end(); }
    const Reference& operator[](size_t i) const noexcept { return list()[i]; }
    Reference& operator[](size_t i) { return own()[i]; }

    void clear() noexcept { release(); }
    void reserve(size_t n) { own().reserve(n); }
    void push_back(Reference ref) { own().push_back(std::move(ref)); }
    template <class It> void assign(It first, It last) { own().assign(first, last); }

    friend bool operator==(const RefList& a, const RefList& b) noexcept {
        return a.rep_ == b.rep_ || a.list() == b.list();
    }
    friend bool operator==(const RefList& a, const std::vector<Reference>& b) noexcept {
        return a.list() == b;
    }

private:
    struct Rep {
        std::atomic<std::uint32_t> count{1};
        std::vector<Reference> refs;
    };
    // The list of this copy alone, made or copied first when needed.
    std::vector<Reference>& own();
    void release() noexcept;

    Rep* rep_ = nullptr;
    static const std::vector<Reference> none_;
};

// Entry type words: data compared by other parts of the program, not display texts.
namespace EntryType {
inline constexpr std::string_view figure = "Personaje";
inline constexpr std::string_view piece = "Equipo";
inline constexpr std::string_view sprite = "Sprite";
inline constexpr std::string_view object = "Objeto";
inline constexpr std::string_view mesh = "Malla SDK";
inline constexpr std::string_view review = "Revisar";
} // namespace EntryType

// One asset found in a source.
struct Entry {
    std::int64_t source = 0;
    std::string path;
    std::string id;
    std::string name;
    std::string type;
    std::string hash; // content digest of the bytes read, empty when unreadable
    bool registered = false;
    std::int64_t bytes = 0;
    RefList refs = {};

    // "<source>/<path>", for example 0/models/hero.qmodel.
    std::string key() const;

    Json toJson() const;
    static std::optional<Entry> fromJson(const Json& value);

    bool operator==(const Entry&) const = default;
};

// Asset key to the relative path of a model file.
using Registry = std::map<std::string, std::string>;

} // namespace morvo

template <> struct std::hash<morvo::Reference> {
    std::size_t operator()(const morvo::Reference& r) const noexcept;
};
