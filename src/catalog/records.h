#pragma once
// The catalog's plain records and their JSON forms (keys in declaration order, every key required
// with its JSON type when reading).
#include "base/bytes.h"
#include "base/json.h"
#include "catalog/atom.h"

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// An entry's references, shared by the copies of the entry: a rescan copies the entries of every
// unchanged source from the catalog before, and the old catalog is gone a moment later, so copying
// them one by one only churns the heap. A copy that is changed gets a list of its own first.
class Refs {
public:
    using value_type = Reference;
    using const_iterator = std::vector<Reference>::const_iterator;
    using iterator = const_iterator;

    Refs() = default;
    Refs(std::vector<Reference> list) { *this = std::move(list); }
    Refs(std::initializer_list<Reference> list) : Refs(std::vector<Reference>(list)) {}
    Refs& operator=(std::vector<Reference> list) {
        list_ = list.empty() ? nullptr : std::make_shared<std::vector<Reference>>(std::move(list));
        return *this;
    }
    Refs& operator=(std::initializer_list<Reference> list) { return *this = std::vector<Reference>(list); }

    size_t size() const { return list_ ? list_->size() : 0; }
    bool empty() const { return size() == 0; }
    const Reference& operator[](size_t i) const { return (*list_)[i]; }
    const_iterator begin() const { return list().begin(); }
    const_iterator end() const { return list().end(); }
    const std::vector<Reference>& list() const {
        static const std::vector<Reference> none;
        return list_ ? *list_ : none;
    }

    // The reference at `i`, in a list of this copy's own.
    Reference& edit(size_t i) { return own()[i]; }
    void clear() { list_.reset(); }
    void reserve(size_t n) { own().reserve(n); }
    void push_back(Reference r) { own().push_back(std::move(r)); }
    template <class It> void assign(It from, It to) {
        list_.reset();
        own().assign(from, to);
    }

    bool operator==(const Refs& other) const { return list_ == other.list_ || list() == other.list(); }
    bool operator==(const std::vector<Reference>& other) const { return list() == other; }

private:
    std::vector<Reference>& own() {
        if (!list_)
            list_ = std::make_shared<std::vector<Reference>>();
        else if (list_.use_count() > 1)
            list_ = std::make_shared<std::vector<Reference>>(*list_);
        return *list_;
    }
    std::shared_ptr<std::vector<Reference>> list_;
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
    Refs refs = {};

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
