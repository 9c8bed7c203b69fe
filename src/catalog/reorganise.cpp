// The plan of a rename, move or delete: every change found and checked before anything is written.
#include "catalog/reorganise.h"

#include "base/ascii.h"
#include "base/digest.h"
#include "base/files.h"
#include "base/language.h"
#include "base/utf8.h"
#include "catalog/preview.h"
#include "catalog/snapshot.h"
#include "catalog/text_spans.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <map>
#include <unordered_map>

namespace morvo {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view dot = " \xC2\xB7 ";
constexpr std::array<std::string_view, 6> notEntered = {"target", "dist",  "node_modules",
                                                        "engine", "build", "__pycache__"};

std::string lastComponent(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A file at the root gives an empty folder, which joined() takes as no folder at all, so putting
// the two together adds no leading slash.
std::string folderOf(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

// The file name without its last extension, as the scan names meshes and unregistered models.
std::string stemOf(std::string_view path) {
    std::string name = lastComponent(path);
    if (const auto at = name.rfind('.'); at != std::string::npos && at > 0)
        name.resize(at);
    return name;
}

// The other half of stemOf, dot included: "a/rock.mesh.json" splits into "rock.mesh" and ".json".
// A name whose only dot comes first, such as ".rock", is all stem and has no extension.
std::string extensionOf(std::string_view path) {
    const std::string name = lastComponent(path);
    const auto at = name.rfind('.');
    return at == std::string::npos || at == 0 ? std::string() : name.substr(at);
}

// A script's field ("Línea 12", kept in Spanish as catalog data) in the current language.
std::string shownField(const std::string& field) {
    constexpr std::string_view line = "Línea ";
    return field.starts_with(line) ? L("línea ", "line ") + field.substr(line.size()) : field;
}

std::string joined(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

Unexpected<Refusal> refuse(std::string reason, std::vector<User> users = {}) {
    return Unexpected<Refusal>(Refusal{std::move(reason), std::move(users)});
}

// Why `path` is no name the catalog would find again and name an entry by, or none when it is one.
std::optional<std::string> badName(std::string_view path) {
    if (!Utf8::valid(path))
        return L("no es UTF-8", "it is not UTF-8");
    const auto parts = Ascii::split(path, '/');
    // The order of the tests matters: the empty one has to come before part[0] is read, and "."
    // and ".." get their own message before the general one about leading dots.
    for (size_t k = 0; k < parts.size(); ++k) {
        const std::string_view part = parts[k];
        if (part.empty() || part == "." || part == "..")
            return L("tiene una parte vacía, «.» o «..»", "it has an empty, “.” or “..” part");
        if (part[0] == '.')
            return L("empieza por un punto: el catálogo no lee archivos ocultos",
                     "it starts with a dot: the catalog does not read hidden files");
        const bool folder = k + 1 < parts.size();
        if (folder && std::find(notEntered.begin(), notEntered.end(), part) != notEntered.end())
            return L("la carpeta «" + std::string(part) + "» no se escanea",
                     "the folder “" + std::string(part) + "” is not scanned");
    }
    // Quotes would end a token in a script, and planScript writes the new name between the
    // existing quotes without escaping it, so these characters have to stay out. The cast keeps
    // UTF-8 bytes from 0x80 up from counting as negative and so as below 0x20.
    for (const char c : path)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '"' || c == '\'' || c == '`' ||
            c == '\\')
            return L("lleva comillas, barra invertida o caracteres de control",
                     "it holds quotes, a backslash or control characters");
    if (stemOf(path).empty() || extensionOf(path).empty())
        return L("no tiene nombre o extensión", "it has no name or extension");
    return std::nullopt;
}

// "a/./b//c" as "a/b/c"; none when it leaves the source (absolute, or "..").
std::optional<std::string> inside(std::string_view path) {
    // No path here may climb: "a/../b" is refused although it would end inside, and so is "./",
    // which has no part left. Nothing is looked up on disk.
    if (path.empty() || path.starts_with('/'))
        return std::nullopt;
    std::vector<std::string> parts;
    for (const std::string_view part : Ascii::split(path, '/')) {
        if (part == "..")
            return std::nullopt;
        if (!part.empty() && part != ".")
            parts.emplace_back(part);
    }
    if (parts.empty())
        return std::nullopt;
    std::string out;
    for (const auto& p : parts)
        out = joined(out, p);
    return out;
}

bool onDisk(const fs::path& path) {
    // lstat looks at the name itself, so a symbolic link counts as present even when its target is
    // gone.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The registry file the scan reads: "project.quon.json" when it is a JSON object, else "assets.json".
// Located without building a tree: a registry of ten thousand keys takes a tree long to build.
std::string registryFile(const Source& source) {
    // text is a view into bytes, so bytes has to stay alive through the checks below. With no such
    // file the view is empty, no first character is found and the answer is "assets.json".
    auto bytes = source.data("project.quon.json");
    const std::string_view text = bytes ? asText(*bytes) : std::string_view();
    const size_t first = text.find_first_not_of(" \t\r\n");
    const bool object = first != std::string_view::npos && text[first] == '{' && TextSpans::json(text);
    return object ? "project.quon.json" : "assets.json";
}

class Planner {
public:
    // Keeps references to the catalog and the request, and pointers into the catalog, so both have
    // to outlive the planner and stay unchanged. One planner serves one run(), which moves the
    // plan out.
    Planner(const Catalog& catalog, const ReorganiseRequest& request)
        : catalog_(catalog), request_(request) {}

    // Finds the entry, reads and checks it, lets planDelete or planMove fill files_, then turns
    // files_ into the plan. Files on disk are only read, so a refusal at any step leaves nothing
    // to undo.
    Expected<Plan, Refusal> run() {
        // The sign is tested first because the cast would turn a negative index into a huge one.
        if (request_.source < 0 || static_cast<size_t>(request_.source) >= catalog_.sources.size())
            return refuse(L("Esa fuente no está en el catálogo.", "That source is not in the catalog."));
        index_ = static_cast<size_t>(request_.source);
        source_ = &catalog_.sources[index_];
        registry_ = index_ < catalog_.registry.size() ? &catalog_.registry[index_] : &empty_;
        for (const auto& e : catalog_.items)
            if (e.source == request_.source) {
                entries_.push_back(&e);
                byPath_.emplace(e.path, &e);
                if (e.path == request_.from)
                    entry_ = &e;
            }
        if (!entry_)
            return refuse(L("Ningún recurso del catálogo está en " + request_.from + ".",
                            "No catalog entry is at " + request_.from + "."));
        plan_.request = request_;
        plan_.root = source_->root;
        plan_.oldId = entry_->id;
        if (auto bytes = readEntry(); !bytes)
            return Unexpected<Refusal>(std::move(bytes).error());
        if (request_.kind == ReorganiseRequest::Kind::Delete) {
            if (auto done = planDelete(); !done)
                return Unexpected<Refusal>(std::move(done).error());
        } else if (auto done = planMove(); !done) {
            return Unexpected<Refusal>(std::move(done).error());
        }
        for (auto& [path, file] : files_) {
            // Changes are gathered by field, not by position, so they are sorted before neighbours
            // are compared. A change at offset 10 with length 5 ends at 15: a next one at 14 is
            // refused, one at 15 passes.
            std::sort(file.changes.begin(), file.changes.end(),
                      [](const TextChange& a, const TextChange& b) { return a.offset < b.offset; });
            for (size_t k = 1; k < file.changes.size(); ++k)
                if (file.changes[k].offset < file.changes[k - 1].offset + file.changes[k - 1].length)
                    return refuse(L(path + ": dos cambios se solapan.", path + ": two changes overlap."));
            // Leaves out files that were read but need nothing, such as a document that names the
            // entry by a key that stays the same. A file for the trash has an empty `to`, differs
            // from its path and stays in.
            if (file.changes.empty() && file.to == file.path)
                continue;
            plan_.files.push_back(std::move(file));
        }
        return std::move(plan_);
    }

private:
    // The entry's own bytes, checked against its digest in the catalog.
    Expected<void, Refusal> readEntry() {
        auto text = read(entry_->path);
        if (!text)
            return Unexpected<Refusal>(std::move(text).error());
        entryText_ = std::move(*text);
        if (!entry_->path.ends_with(".json"))
            header_ = Header::decode(asBytes(entryText_));
        return {};
    }

    Unexpected<Refusal> changedSinceScan(const std::string& path) const {
        return refuse(L(path + " cambió después del escaneo; vuelva a escanear.",
                        path + " changed since the scan; scan again."));
    }

    // A file of the source, read once, with the digest the apply checks again; refused when the
    // catalog's digest or its walk say it changed since the scan.
    Expected<std::string, Refusal> read(const std::string& path) {
        // A second read gets the text of the first, so the changes planned for a file all rest on
        // one state of it even if the disk changes meanwhile.
        if (auto known = texts_.find(path); known != texts_.end())
            return known->second;
        auto location = source_->file(path);
        auto bytes = source_->data(path);
        if (!location || !bytes)
            return refuse(L("No se puede leer " + path + ".", "Cannot read " + path + "."));
        const std::string digest = Digest::content(*bytes);
        // Two separate tests: an entry with a hash is compared by content here, and a file that is
        // no entry is caught only by the walk below, when the catalog has one.
        if (auto e = byPath_.find(path);
            e != byPath_.end() && !e->second->hash.empty() && e->second->hash != digest)
            return changedSinceScan(path);
        if (index_ < catalog_.walked.size() && catalog_.walked[index_]) {
            struct stat st {};
            if (::lstat(location->c_str(), &st) == 0) {
                Fingerprint line;
                // The line built from the path and its present lstat data has to appear unchanged
                // among the lines of the walk. binary_search relies on those being sorted.
                line.addFile(path, st);
                const auto& walked = *catalog_.walked[index_];
                if (!std::binary_search(walked.begin(), walked.end(), line.lines().front()))
                    return changedSinceScan(path);
            }
        }
        // Reached only once the tests have passed. `to` equal to the path means the file stays
        // where it is. Callers have to read a file before they touch files_ for it, or its record
        // would lack the path and the digest.
        FileChange& file = files_[path];
        file.path = path;
        file.to = path;
        file.before = digest;
        std::string text(asText(*bytes));
        texts_[path] = text;
        return text;
    }

    bool isMesh() const { return entry_->type == EntryType::mesh; }

    // A deletion is refused while anything but the entry itself refers to it. A registry key
    // counts as a use, so a registered entry has to lose its keys first.
    Expected<void, Refusal> planDelete() {
        std::vector<User> users;
        for (const auto& ref : entry_->refs)
            if (ref.file.str() != entry_->path)
                users.push_back(User{ref.file.str(), ref.field.str()});
        const std::string registry = registryFile(*source_);
        for (const auto& [key, path] : *registry_)
            if (path == entry_->path)
                users.push_back(User{registry, "assets." + key});
        users.erase(std::unique(users.begin(), users.end()), users.end());
        if (!users.empty())
            return refuse(L(entry_->path + " está en uso y no se envía a la papelera.",
                            entry_->path + " is still in use and is not moved to the trash."),
                          std::move(users));
        // An empty `to` means the trash; Plan::toJson and Plan::text test for it.
        files_[entry_->path].to.clear();
        for (const auto& companion : companions()) {
            // Called for its effect: it checks the companion and records its digest before `to` is
            // cleared.
            MORVO_TRY(read(companion));
            files_[companion].to.clear();
        }
        return {};
    }

    // The files that go with the entry: a sprite's sheet (unless another sprite uses it too), a
    // mesh's texture.
    std::vector<std::string> companions() {
        // A mesh is paired by name, so "props/rock.json" takes "props/rock.png" along. A sprite
        // names its sheet in its own text.
        std::vector<std::string> out;
        if (isMesh()) {
            const std::string texture = joined(folderOf(entry_->path), stemOf(entry_->path) + ".png");
            if (source_->file(texture))
                out.push_back(texture);
        } else if (entry_->type == EntryType::sprite) {
            if (auto sheet = sheetOf(entryText_); sheet && source_->file(*sheet)) {
                bool shared = false;
                for (const Entry* e : entries_)
                    if (e != entry_ && e->type == EntryType::sprite)
                        if (auto text = source_->data(e->path))
                            shared = shared || sheetOf(std::string(asText(*text))) == sheet;
                if (!shared)
                    out.push_back(*sheet);
            }
        }
        return out;
    }

    static std::optional<std::string> sheetOf(const std::string& text) {
        auto value = JsonText::parse(text);
        const Json* image = value ? JsonText::member(*value, "image") : nullptr;
        if (!image || !image->is_string())
            return std::nullopt;
        // The ending is tested in lower case but the text is returned as written, since it is used
        // as a path: "Ship.PNG" stays "Ship.PNG".
        std::string lower = Ascii::lower(image->get<std::string>());
        return lower.ends_with(".png") ? std::optional(image->get<std::string>()) : std::nullopt;
    }

    Expected<void, Refusal> checkDestination() {
        const std::string& from = entry_->path;
        // A folder (named so, or one that exists) takes the entry under its own name.
        std::string wanted = request_.to;
        // For an entry at "old/rock.json", "props/" becomes "props//rock.json", and inside()
        // reduces that to "props/rock.json". An empty request is not taken for a folder and is
        // refused by inside().
        if (wanted.ends_with('/') || (!wanted.empty() && fs::is_directory(source_->root / wanted)))
            wanted += "/" + lastComponent(from);
        auto to = inside(wanted);
        if (!to)
            return refuse(L("«" + request_.to + "» queda fuera de la fuente " + source_->name + ".",
                            "“" + request_.to + "” lies outside the source " + source_->name + "."));
        to_ = *to;
        // The plan carries the cleaned path, not the one requested; Plan::summary compares its
        // folder with the old one.
        plan_.request.to = to_;
        if (to_ == from)
            return refuse(L("El nombre nuevo es el mismo.", "The new name is the same."));
        if (auto why = badName(to_))
            return refuse(L("El catálogo no podría leer «" + to_ + "»: " + *why + ".",
                            "The catalog could not read “" + to_ + "” back: " + *why + "."));
        // Other steps go by the ending: readEntry decodes a header unless it is ".json", and
        // planDocument treats ".qmodel" apart. The comparison minds case.
        if (extensionOf(to_) != extensionOf(from))
            return refuse(L("«" + to_ + "» debe terminar en " + extensionOf(from) + " como el original.",
                            "“" + to_ + "” must end in " + extensionOf(from) + " as the original does."));
        // registryFile chooses between these two names at the root of the source, so an entry
        // there could be read as the registry. "props/assets.json" is allowed.
        if (to_ == "project.quon.json" || to_ == "assets.json")
            return refuse(
                L("«" + to_ + "» es el nombre del registro.", "“" + to_ + "” is the registry's name."));
        for (const Entry* e : entries_)
            if (e->path == to_)
                return refuse(
                    L("Ya hay un recurso en " + to_ + ".", "There is already an entry at " + to_ + "."));
        // The loop above knows only catalog entries; this also finds files the catalog does not
        // list.
        if (onDisk(source_->root / to_))
            return refuse(L("Ya hay un archivo en " + to_ + ".", "There is already a file at " + to_ + "."));
        return throughFolders(to_);
    }

    // The folders on the way to `path` that exist must be folders, none a symbolic link, so that
    // nothing is written outside the source.
    Expected<void, Refusal> throughFolders(const std::string& path) const {
        std::string folder;
        // For "a/b/c.json" this tests "a" and then "a/b". At the first folder that does not exist
        // the loop ends, since nothing can exist below it.
        for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            folder = path.substr(0, slash);
            struct stat st {};
            if (::lstat((source_->root / folder).c_str(), &st) != 0)
                break;
            if (!S_ISDIR(st.st_mode))
                return refuse(L(folder + " no es una carpeta.", folder + " is not a folder."));
        }
        return {};
    }

    // The registry keys of the entry and what each becomes: a key that is the file's name follows it.
    Expected<void, Refusal> planKeys() {
        const std::string oldStem = stemOf(entry_->path), newStem = stemOf(to_);
        for (const auto& [key, path] : *registry_) {
            if (path != entry_->path)
                continue;
            // Renaming rock.json to stone.json turns the key "rock" into "stone", while a key
            // "boulder" for the same file stays. A move between folders that keeps the file name
            // keeps the keys.
            std::string next = key == oldStem ? newStem : key;
            if (next != key && registry_->contains(next))
                return refuse(L("La clave «" + next + "» ya está en el registro.",
                                "The key “" + next + "” is already in the registry."));
            // Unchanged keys are kept too: renamed() has to recognise them so that references
            // through them are counted, and planRegistry has to give them the new path.
            keys_[key] = next;
        }
        if (!keys_.empty()) {
            // Of several keys the first in text order after the change gives the id, so "boulder"
            // comes before "stone".
            plan_.newId = std::min_element(keys_.begin(), keys_.end(), [](const auto& a, const auto& b) {
                              return a.second < b.second;
                          })->second;
        } else if (isMesh() || !header_ || !header_->id) {
            plan_.newId = isMesh() ? newStem : lastComponent(to_).substr(0, lastComponent(to_).size() - 7);
        } else {
            // A model without a key keeps the id in its header, which a new file name does not
            // touch.
            plan_.newId = *header_->id;
        }
        if (plan_.newId != plan_.oldId)
            for (const Entry* e : entries_)
                if (e != entry_ && e->id == plan_.newId)
                    return refuse(
                        L("Otro recurso ya se llama «" + plan_.newId + "» (" + e->path + ").",
                          "Another entry is already named “" + plan_.newId + "” (" + e->path + ")."));
        // placeScript files a mesh name under each mesh that has it, so two meshes with one stem
        // would share their script references.
        if (isMesh() && newStem != oldStem)
            for (const Entry* e : entries_)
                if (e != entry_ && e->type == EntryType::mesh && stemOf(e->path) == newStem)
                    return refuse(L("Otra malla ya se llama «" + newStem + "» (" + e->path + ").",
                                    "Another mesh is already named “" + newStem + "” (" + e->path + ")."));
        return {};
    }

    // Names that point at nothing now would point at the entry after the move, which would change
    // what they mean without a word.
    Expected<void, Refusal> checkDangling() const {
        std::vector<User> users;
        std::string name;
        for (const auto& d : catalog_.dangling) {
            // Only keys that change are asked about; one that stays the same names the entry
            // already.
            const bool key = std::any_of(keys_.begin(), keys_.end(), [&](const auto& k) {
                return k.first != k.second && k.second == d.target;
            });
            if (d.source == request_.source && (d.target == to_ || key)) {
                users.push_back(User{d.ref.file.str(), d.ref.field.str()});
                name = d.target;
            }
        }
        if (users.empty())
            return {};
        return refuse(
            L("«" + name + "» ya se nombra en sitios que no apuntan a nada; tras el cambio apuntarían aquí.",
              "“" + name + "” is already named where it points at nothing; after the change those " +
                  "places would point here."),
            std::move(users));
    }

    // The order is fixed: checkDestination sets to_, planKeys needs it to fill keys_, and later
    // steps read both. Refusals about names come before companions and referring files are read.
    Expected<void, Refusal> planMove() {
        MORVO_TRY_VOID(checkDestination());
        MORVO_TRY_VOID(planKeys());
        MORVO_TRY_VOID(checkDangling());
        files_[entry_->path].to = to_;
        // The companions move beside the entry; one named after it takes the new name too.
        const std::string oldStem = stemOf(entry_->path), newStem = stemOf(to_);
        // With the entry going from "old/rock.json" to "props/stone.json", "old/rock.png" becomes
        // "props/stone.png", while a sheet "old/all.png" keeps its name as "props/all.png".
        for (const auto& companion : companions()) {
            const std::string name =
                stemOf(companion) == oldStem ? newStem + extensionOf(companion) : lastComponent(companion);
            const std::string moved = joined(folderOf(to_), name);
            if (moved == companion)
                continue;
            if (onDisk(source_->root / moved))
                return refuse(
                    L("Ya hay un archivo en " + moved + ".", "There is already a file at " + moved + "."));
            MORVO_TRY_VOID(throughFolders(moved));
            MORVO_TRY(read(companion));
            files_[companion].to = moved;
            // A sprite holds the path of its sheet in its text, so that text has to follow; a
            // mesh's texture is found by name and needs no edit.
            if (entry_->type == EntryType::sprite)
                MORVO_TRY_VOID(rewriteImage(companion, moved));
        }
        MORVO_TRY_VOID(planRegistry());
        MORVO_TRY_VOID(planReferences());
        return {};
    }

    Expected<void, Refusal> rewriteImage(const std::string& sheet, const std::string& moved) {
        auto spans = TextSpans::json(entryText_);
        if (!spans)
            return changedSinceScan(entry_->path);
        // Only the member "image" at the top level counts, with the exact old value. The final
        // `false` keeps this edit out of the plan's number of references.
        for (const auto& span : *spans)
            if (!span.name && span.depth == 1 && span.path == "image" && span.value == sheet)
                add(entry_->path, span, moved, false);
        return {};
    }

    // The span gives the place of the old text in the file. The old and new values are stored
    // plain for display, while the text to be written is escaped, and jsonEscape is told whether
    // the old text escaped its slashes.
    void add(const std::string& path, const JsonSpan& span, const std::string& next, bool reference = true) {
        files_[path].changes.push_back(TextChange{span.path, span.value, next, span.begin,
                                                  span.end - span.begin,
                                                  TextSpans::jsonEscape(next, span.slashEscaped), reference});
    }

    Expected<void, Refusal> planRegistry() {
        std::vector<std::pair<std::string, std::string>> changed;
        for (const auto& [key, next] : keys_)
            if (next != key || to_ != entry_->path)
                changed.emplace_back(key, next);
        if (changed.empty())
            return {};
        const std::string file = registryFile(*source_);
        auto text = read(file);
        if (!text)
            return Unexpected<Refusal>(std::move(text).error());
        auto spans = TextSpans::json(*text);
        if (!spans)
            return changedSinceScan(file);
        for (const auto& [key, next] : changed) {
            plan_.registry.push_back(RegistryChange{file, key, next, entry_->path, to_});
            size_t found = 0;
            // Looks for a name directly followed by its value, both with the path "assets." plus
            // the key. The depth keeps a key "a.b" apart from a member b inside a, which has the
            // same path. The bound k + 1 < size works for an empty list too, where size - 1 would
            // wrap.
            for (size_t k = 0; k + 1 < spans->size(); ++k) {
                const JsonSpan& name = (*spans)[k];
                const JsonSpan& value = (*spans)[k + 1];
                if (!name.name || name.depth != 2 || name.value != key || name.path != "assets." + key ||
                    value.name || value.path != name.path || value.value != entry_->path)
                    continue;
                ++found;
                if (next != key)
                    add(file, name, next, false);
                add(file, value, to_, false);
            }
            // The catalog has this key but the file does not hold it with the old path, so the
            // plan could not bring the registry along.
            if (found == 0)
                return changedSinceScan(file);
        }
        return {};
    }

    // What a referring text becomes, or none when it does not name the entry: its path, a mesh's
    // name, or (not in scripts) one of its registry keys. Only texts where the catalog filed a
    // reference to the entry are asked about.
    std::optional<std::string> renamed(const std::string& text, bool script) const {
        if (text == entry_->path)
            return to_;
        if (isMesh() && text == stemOf(entry_->path))
            return stemOf(to_);
        // placeScript looks tokens up as paths and mesh names, so a token that only equals a key
        // is no reference.
        if (script)
            return std::nullopt;
        if (auto key = keys_.find(text); key != keys_.end())
            return key->second;
        return std::nullopt;
    }

    Expected<void, Refusal> planReferences() {
        // By file, then field: how many references the catalog filed there.
        std::map<std::string, std::map<std::string, size_t>> wanted;
        // Two references in one field, such as a script line that names the entry twice, count as
        // 2.
        for (const auto& ref : entry_->refs)
            ++wanted[ref.file.str()][ref.field.str()];
        for (const auto& [file, fields] : wanted) {
            auto text = read(file);
            if (!text)
                return Unexpected<Refusal>(std::move(text).error());
            if (file.ends_with(".ts"))
                MORVO_TRY_VOID(planScript(file, *text, fields));
            else
                MORVO_TRY_VOID(planDocument(file, *text, fields));
        }
        return {};
    }

    Expected<void, Refusal> planDocument(const std::string& file, const std::string& text,
                                         const std::map<std::string, size_t>& fields) {
        auto spans = TextSpans::json(text);
        if (!spans)
            return changedSinceScan(file);
        const bool model = file.ends_with(".qmodel");
        for (const auto& [field, count] : fields) {
            size_t found = 0;
            for (const auto& span : *spans) {
                // A model names a piece by a string or by {"piece": …}.
                const bool here = span.path == field || (model && span.path == field + ".piece");
                if (span.name || !here)
                    continue;
                auto next = renamed(span.value, false);
                if (!next)
                    continue;
                // Counted before the comparison, because the catalog counted references through an
                // unchanged key as well.
                ++found;
                if (*next != span.value)
                    add(file, span, *next);
            }
            // A count that differs, say 1 found where the catalog has 2, means file and catalog
            // disagree. Refusing here avoids a plan that updates only some of the references.
            if (found != count)
                return changedSinceScan(file);
        }
        return {};
    }

    Expected<void, Refusal> planScript(const std::string& file, const std::string& text,
                                       const std::map<std::string, size_t>& fields) {
        // A mesh name that names other meshes too would be taken from them as well.
        if (isMesh())
            for (const Entry* e : entries_)
                if (e != entry_ && e->type == EntryType::mesh && stemOf(e->path) == stemOf(entry_->path))
                    for (const auto& span : TextSpans::script(text))
                        if (text.substr(span.begin, span.end - span.begin) == stemOf(entry_->path))
                            return refuse(L(file + " nombra «" + stemOf(entry_->path) + "», que también es " +
                                                e->path + ".",
                                            file + " names “" + stemOf(entry_->path) + "”, which is also " +
                                                e->path + "."));
        std::map<std::string, size_t> found;
        for (const auto& span : TextSpans::script(text)) {
            // Has to match the text lineField makes in references.cpp to the letter, since the
            // fields in the catalog come from there and are compared as strings.
            const std::string field = "Línea " + std::to_string(span.line);
            if (!fields.contains(field))
                continue;
            const std::string token = text.substr(span.begin, span.end - span.begin);
            // A known path is taken before a mesh name, as the search does.
            auto other = byPath_.find(token);
            // A token that is the path of another entry belongs to that one even if it equals this
            // mesh's name, so it is neither changed nor counted.
            auto next =
                other != byPath_.end() && other->second != entry_ ? std::nullopt : renamed(token, true);
            if (!next)
                continue;
            ++found[field];
            files_[file].changes.push_back(
                TextChange{field, token, *next, span.begin, span.end - span.begin, *next});
        }
        // found[field] gives 0 for a line where no token matched, which then fails the comparison:
        // a filed line has a count of at least 1.
        for (const auto& [field, count] : fields)
            if (found[field] != count)
                return changedSinceScan(file);
        return {};
    }

    const Catalog& catalog_;
    const ReorganiseRequest& request_;
    size_t index_ = 0;
    const Source* source_ = nullptr;
    const Registry* registry_ = nullptr;
    Registry empty_;
    std::vector<const Entry*> entries_;
    std::unordered_map<std::string_view, const Entry*> byPath_;
    const Entry* entry_ = nullptr;
    std::string entryText_;
    std::optional<Header> header_;
    std::string to_;
    std::map<std::string, std::string> keys_; // the entry's registry keys, old to new
    std::map<std::string, std::string> texts_;
    // Keyed by the old path. A std::map, so the plan lists its files in path order.
    std::map<std::string, FileChange> files_;
    Plan plan_;
};

} // namespace

fs::path Reorganise::backupsFolder() {
    return Files::dataHome() / "Morvo Library" / "Backups";
}

Expected<Plan, Refusal> Reorganise::plan(const Catalog& catalog, const ReorganiseRequest& request) {
    return Planner(catalog, request).run();
}

std::string User::text() const {
    return file + std::string(dot) + shownField(field);
}

// Rewrites of the registry and of a sprite's image are added with `reference` false and stay out
// of this number.
size_t Plan::references() const {
    size_t n = 0;
    for (const auto& f : files)
        n += std::count_if(f.changes.begin(), f.changes.end(),
                           [](const TextChange& c) { return c.reference; });
    return n;
}

// Also counts files that only move or go to the trash, so it can exceed the number of files whose
// text changes.
size_t Plan::editedFiles() const {
    size_t n = 0;
    for (const auto& f : files)
        n += !f.changes.empty() || f.to != f.path;
    return n;
}

Json Plan::toJson() const {
    Json out = Json::object();
    const bool move = request.kind == ReorganiseRequest::Kind::Move;
    out["operation"] = move ? "move" : "delete";
    out["source"] = request.source;
    out["from"] = request.from;
    if (move) {
        out["to"] = request.to;
        out["id"] = Json{{"old", oldId}, {"new", newId}};
    }
    Json list = Json::array();
    for (const auto& f : files) {
        Json file = Json::object();
        file["file"] = f.path;
        // The empty `to` has to be tested first: it differs from the path too and would otherwise
        // be written as a move to an empty path.
        if (f.to.empty())
            file["trash"] = true;
        else if (f.to != f.path)
            file["to"] = f.to;
        Json changes = Json::array();
        for (const auto& c : f.changes)
            changes.push_back(Json{{"field", c.field}, {"old", c.oldText}, {"new", c.newText}});
        file["changes"] = std::move(changes);
        list.push_back(std::move(file));
    }
    out["files"] = std::move(list);
    Json keys = Json::array();
    for (const auto& r : registry)
        keys.push_back(Json{{"file", r.file},
                            {"oldKey", r.oldKey},
                            {"newKey", r.newKey},
                            {"oldPath", r.oldPath},
                            {"newPath", r.newPath}});
    out["registry"] = std::move(keys);
    out["references"] = references();
    out["editedFiles"] = editedFiles();
    return out;
}

// Gives one line per change, such as "registry assets.json: rock → stone (old/rock.json →
// old/stone.json)". Lines for the registry come first, and each file's move comes before its text
// changes.
std::string Plan::text() const {
    std::string out;
    for (const auto& r : registry)
        out += L("registro ", "registry ") + r.file + ": " + r.oldKey + " \xE2\x86\x92 " + r.newKey + " (" +
               r.oldPath + " \xE2\x86\x92 " + r.newPath + ")\n";
    for (const auto& f : files) {
        if (f.to.empty())
            out += L("a la papelera ", "to the trash ") + f.path + "\n";
        else if (f.to != f.path)
            out += L("mover ", "move ") + f.path + " \xE2\x86\x92 " + f.to + "\n";
        for (const auto& c : f.changes)
            out += f.path + std::string(dot) + shownField(c.field) + ": " + c.oldText + " \xE2\x86\x92 " +
                   c.newText + "\n";
    }
    return out;
}

std::string Plan::summary() const {
    if (request.kind == ReorganiseRequest::Kind::Delete)
        return L(request.from + " se envió a la papelera", "Moved " + request.from + " to the trash");
    const std::string refs = std::to_string(references()), count = std::to_string(editedFiles());
    // The same folder on both sides makes it a rename, told by ids; any other change is a move,
    // told by paths, even when the file name changes as well.
    const bool rename = folderOf(request.from) == folderOf(request.to);
    const std::string before = rename ? oldId : request.from, after = rename ? newId : request.to;
    return rename ? L("Se cambió el nombre de " + before + " a " + after + ": " + refs + " referencias en " +
                          count + " archivos actualizadas",
                      "Renamed " + before + " to " + after + ": " + refs + " references in " + count +
                          " files updated")
                  : L("Se movió " + before + " a " + after + ": " + refs + " referencias en " + count +
                          " archivos actualizadas",
                      "Moved " + before + " to " + after + ": " + refs + " references in " + count +
                          " files updated");
}

std::string Resolution::message() const {
    switch (outcome) {
    case Outcome::RolledBack:
        return L("Una operación interrumpida se deshizo; los archivos están como antes: " + summary,
                 "An interrupted operation was rolled back; the files are as they were: " + summary);
    case Outcome::UndoCompleted:
        return L("Se terminó de deshacer una operación interrumpida: " + summary,
                 "An interrupted undo was completed: " + summary);
    case Outcome::Failed:
        break;
    }
    return L("Una operación interrumpida no se pudo resolver (" + error +
                 "); sus copias siguen en la carpeta " + "de respaldos: " + summary,
             "An interrupted operation could not be resolved (" + error + "); its copies are still in the " +
                 "backups folder: " + summary);
}

} // namespace morvo
