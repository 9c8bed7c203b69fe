/*
 * Turns the catalog's records into JSON and back, and supplies the entry key, the catalog's
 * constructor and the hash for references. Writing nests downwards: a snapshot writes its entries,
 * and an entry writes its references. Reading follows the same path and is all or nothing, so one
 * reference that fails to parse makes its entry fail, and that entry makes the whole snapshot
 * fail. A key added to a toJson and required by its fromJson therefore makes snapshots written
 * earlier unreadable.
 */
#include "catalog/records.h"

#include "base/file_url.h"
#include "catalog/catalog.h"

#include <functional>

namespace morvo {

namespace {

// Readers require every key with its JSON type; these answer null for a missing key or a wrong type.
const std::string* stringAt(const Json& object, std::string_view key) {
    const Json* v = JsonText::member(object, key);
    // The pointer refers to the string inside the JSON value, so it is good only while that value
    // lives unchanged; the fromJson methods copy the text into their record before returning.
    return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

std::optional<bool> boolAt(const Json& object, std::string_view key) {
    const Json* v = JsonText::member(object, key);
    if (!v || !v->is_boolean())
        return std::nullopt;
    return v->get<bool>();
}

std::optional<std::int64_t> integerAt(const Json& object, std::string_view key) {
    const Json* v = JsonText::member(object, key);
    if (!v)
        return std::nullopt;
    return JsonText::integer(*v);
}

} // namespace

Json Source::toJson() const {
    Json j = Json::object();
    j["name"] = name;
    // The root is stored as a file URL, not a plain path, and fromJson turns it back with
    // FileUrl::path, so the two must change together.
    j["root"] = FileUrl::from(root);
    j["pinned"] = pinned;
    j["downloads"] = downloads;
    return j;
}

std::optional<Source> Source::fromJson(const Json& value) {
    const std::string* n = stringAt(value, "name");
    const std::string* r = stringAt(value, "root");
    auto p = boolAt(value, "pinned");
    auto d = boolAt(value, "downloads");
    if (!n || !r || !p || !d)
        return std::nullopt;
    // A root that is a string but does not convert to a path rejects the source, just as a missing
    // key does.
    auto folder = FileUrl::path(*r);
    if (!folder)
        return std::nullopt;
    return Source{*n, *folder, *p, *d};
}

Json Reference::toJson() const {
    Json j = Json::object();
    j["file"] = file;
    j["field"] = field;
    j["label"] = label;
    j["role"] = role;
    return j;
}

std::optional<Reference> Reference::fromJson(const Json& value) {
    const std::string* f = stringAt(value, "file");
    const std::string* d = stringAt(value, "field");
    const std::string* l = stringAt(value, "label");
    const std::string* r = stringAt(value, "role");
    if (!f || !d || !l || !r)
        return std::nullopt;
    return Reference{*f, *d, *l, *r};
}

std::string Entry::key() const {
    // The number holds no slash, so the first slash ends it even when the path has more: source 1
    // with path 2/a gives 1/2/a, while source 12 with path a gives 12/a.
    return std::to_string(source) + "/" + path;
}

Json Entry::toJson() const {
    Json j = Json::object();
    j["source"] = source;
    j["path"] = path;
    j["id"] = id;
    j["name"] = name;
    j["type"] = type;
    j["hash"] = hash;
    j["registered"] = registered;
    j["bytes"] = bytes;
    // Starting from an explicit array makes an entry without references write [] and not null,
    // which fromJson would refuse.
    Json list = Json::array();
    for (const auto& r : refs)
        list.push_back(r.toJson());
    j["refs"] = std::move(list);
    return j;
}

std::optional<Entry> Entry::fromJson(const Json& value) {
    auto source = integerAt(value, "source");
    const std::string* path = stringAt(value, "path");
    const std::string* id = stringAt(value, "id");
    const std::string* name = stringAt(value, "name");
    const std::string* type = stringAt(value, "type");
    const std::string* hash = stringAt(value, "hash");
    auto registered = boolAt(value, "registered");
    auto bytes = integerAt(value, "bytes");
    const Json* refs = JsonText::member(value, "refs");
    if (!source || !path || !id || !name || !type || !hash || !registered || !bytes || !refs ||
        !refs->is_array())
        return std::nullopt;
    // The values fill the members in declaration order, and five neighbours are strings, so
    // reordering the fields of Entry would still compile but swap their contents.
    Entry e{*source, *path, *id, *name, *type, *hash, *registered, *bytes};
    e.refs.reserve(refs->size());
    for (const auto& r : *refs) {
        auto ref = Reference::fromJson(r);
        if (!ref)
            return std::nullopt;
        e.refs.push_back(std::move(*ref));
    }
    return e;
}

Json Catalog::Snapshot::toJson() const {
    Json j = Json::object();
    j["fingerprint"] = fingerprint;
    Json list = Json::array();
    for (const auto& e : items)
        list.push_back(e.toJson());
    j["items"] = std::move(list);
    return j;
}

std::optional<Catalog::Snapshot> Catalog::Snapshot::fromJson(const Json& value) {
    const std::string* f = stringAt(value, "fingerprint");
    const Json* items = JsonText::member(value, "items");
    if (!f || !items || !items->is_array())
        return std::nullopt;
    Snapshot s{*f, {}};
    s.items.reserve(items->size());
    for (const auto& i : *items) {
        auto e = Entry::fromJson(i);
        if (!e)
            return std::nullopt;
        s.items.push_back(std::move(*e));
    }
    return s;
}

Catalog::Catalog(Parts parts)
    : sources(std::move(parts.sources)), items(std::move(parts.items)), issues(std::move(parts.issues)),
      registry(std::move(parts.registry)), cacheFolder(std::move(parts.cacheFolder)), force(parts.force),
      reused(parts.reused), patched(parts.patched), revisions(std::move(parts.revisions)),
      dangling(std::move(parts.dangling)), settled(std::move(parts.settled)),
      walked(std::move(parts.walked)) {}

} // namespace morvo

std::size_t std::hash<morvo::Reference>::operator()(const morvo::Reference& r) const noexcept {
    std::size_t h = 0;
    // The shifts of the running value make order count: swapping the field and label texts
    // normally changes the result, where a plain XOR of the four hashes would not. A member added
    // to Reference takes part in its equality by default, but in the hash only if listed here.
    for (const morvo::Atom* s : {&r.file, &r.field, &r.label, &r.role})
        h ^= std::hash<morvo::Atom>{}(*s) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}
