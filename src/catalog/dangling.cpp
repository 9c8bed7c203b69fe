/*
 * Finds the line on which each dangling reference stands in its file, and stores a source's
 * findings in a side file next to its snapshot. Dangling::list groups neighbouring references to
 * one file and has a Locator look for all their JSON paths in one walk; Dangling::line does the
 * same for a single reference. DanglingCache::store writes the side file and load reads it back,
 * for a matching fingerprint only. Both also leave a copy in a process-wide map under keptLock, so
 * an unchanged file needs no second parse.
 */
#include "catalog/dangling.h"

#include "base/files.h"
#include "catalog/json_out.h"

#include <simdjson.h>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <mutex>

namespace morvo {
namespace fs = std::filesystem;

namespace {

// A field that starts with this, trailing space included, carries its line number itself, and
// scriptLine reads it without opening the file.
constexpr std::string_view scriptField = "Línea ";
// Most references sit in the first lines of a file (a model's header comes before its geometry),
// so only this much is read first.
constexpr size_t firstRead = 16 << 10;

// JSON paths to the line (from 1) of their value; 0 while not found.
using Fields = std::map<std::string, std::int64_t, std::less<>>;

// Walks JSON text once towards a set of paths, counting lines. Valid JSON has line breaks only
// between tokens, so every skipped "\n" is a line.
class Locator {
public:
    // Lines are written straight into the caller's map, which must outlive the Locator. Targets
    // that already have a line are not counted, so a second walk over a longer text looks only for
    // what the first one missed.
    Locator(std::string_view text, Fields& targets) : t_(text), targets_(targets) {
        for (const auto& [field, line] : targets_)
            remaining_ += line == 0;
    }

    void run() {
        std::string path;
        if (remaining_)
            value(path);
    }
    bool cut() const { return cut_; }

private:
    // Asking for the end also records that it was reached. No target can be found after that, so
    // cut() tells a text that ran out from one that was walked through without a match.
    bool end() {
        if (i_ >= t_.size())
            cut_ = true;
        return i_ >= t_.size();
    }
    void space() {
        while (i_ < t_.size()) {
            const char c = t_[i_];
            if (c == '\n')
                ++line_;
            else if (c != ' ' && c != '\t' && c != '\r')
                return;
            ++i_;
        }
    }
    // True when a target not yet found lies inside the value at `path`.
    bool within(const std::string& path) const {
        // The map is sorted, so the paths that begin with `path` stand together from lower_bound
        // on. The next character must open a member or an element: for path "a", "a.b" counts but
        // "ab" does not. An empty path is the root, which holds every target.
        for (auto it = targets_.lower_bound(path); it != targets_.end() && it->first.starts_with(path);
             ++it) {
            const std::string& t = it->first;
            if (it->second == 0 && (path.empty() || (t.size() > path.size() &&
                                                     (t[path.size()] == '.' || t[path.size()] == '['))))
                return true;
        }
        return false;
    }

    // True once every target is found.
    bool value(std::string& path) {
        space();
        if (end())
            return false;
        // The line is that of the value's first character, not of its key. Only a target still at
        // 0 is set, so with duplicate keys the first one wins.
        if (auto it = targets_.find(path); it != targets_.end() && it->second == 0) {
            it->second = line_;
            if (--remaining_ == 0)
                return true;
        }
        const char c = t_[i_];
        // A container with no open target below it is passed over whole, without building paths
        // for its contents.
        if (!within(path) || (c != '{' && c != '[')) {
            skip();
            return false;
        }
        ++i_;
        // One string serves the whole descent: each member or element appends its part and is cut
        // back to `mark` afterwards. In {"a":[{"b":1}]} the value 1 is reached as a[0].b.
        const size_t mark = path.size();
        if (c == '[') {
            for (size_t n = 0;; ++n) {
                space();
                if (end() || t_[i_] == ']')
                    break;
                path += "[" + std::to_string(n) + "]";
                if (value(path))
                    return true;
                path.resize(mark);
                if (!comma())
                    break;
            }
        } else {
            for (;;) {
                space();
                if (end() || t_[i_] != '"')
                    break;
                std::string key = string();
                space();
                if (end() || t_[i_] != ':')
                    break;
                ++i_;
                if (!path.empty())
                    path += '.';
                path += key;
                if (value(path))
                    return true;
                path.resize(mark);
                if (!comma())
                    break;
            }
        }
        // The loops stop on the closing bracket, which is consumed here; the caller then goes on
        // after the container.
        if (!end())
            ++i_;
        return false;
    }

    // When there is no comma, `i_` stays on the character found, so that value() can consume the
    // closing bracket itself.
    bool comma() {
        space();
        if (end() || t_[i_] != ',')
            return false;
        ++i_;
        return true;
    }

    // A string token, decoded; `i_` is on its opening quote.
    std::string string() {
        // Keys are decoded because targets are compared with their plain text; bytes outside
        // escapes, UTF-8 included, are copied as they are. If the text ends inside the string, the
        // part read so far is returned and cut_ is set, which ends the walk at the caller's next
        // check.
        std::string out;
        ++i_;
        while (!end() && t_[i_] != '"') {
            const char c = t_[i_++];
            if (c != '\\') {
                out += c;
                continue;
            }
            if (end())
                break;
            const char e = t_[i_++];
            switch (e) {
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u':
                unicode(out);
                break;
            default:
                // A quote, a backslash and a slash stand for themselves.
                out += e;
            }
        }
        if (!end())
            ++i_;
        return out;
    }

    std::uint32_t hex4() {
        std::uint32_t v = 0;
        for (int k = 0; k < 4 && i_ < t_.size(); ++k, ++i_) {
            const char h = t_[i_];
            // Setting bit 0x20 lowers a letter, so both 'E' and 'e' give 14. The digits are taken
            // to be hexadecimal, as in valid JSON.
            v = v * 16 + static_cast<std::uint32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
        }
        return v;
    }

    void unicode(std::string& out) {
        std::uint32_t cp = hex4();
        if (cp >= 0xD800 && cp < 0xDC00 && t_.substr(i_, 2) == "\\u") {
            i_ += 2;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4() - 0xDC00);
        }
        // Written as UTF-8 in one to four bytes; U+00E9, for example, becomes C3 A9.
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Passes over one value without building anything.
    void skip() {
        int depth = 0;
        while (!end()) {
            const char c = t_[i_];
            // Strings are passed as a unit so that brackets inside them don't change the depth. A
            // backslash takes the next character with it, or \" would end the string early.
            if (c == '"') {
                ++i_;
                while (!end() && t_[i_] != '"')
                    i_ += t_[i_] == '\\' ? 2 : 1;
                if (!end())
                    ++i_;
            } else if (c == '{' || c == '[') {
                ++depth;
                ++i_;
            } else if (c == '}' || c == ']') {
                // At depth 0 this bracket closes the container around a scalar, as in [1], and is
                // left for value() to consume.
                if (depth == 0)
                    return;
                ++i_;
                if (--depth == 0)
                    return;
            } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
                return;
            } else {
                if (c == '\n')
                    ++line_;
                ++i_;
            }
            // `c` is still the character this round began with, so this is true after a string
            // that was itself the whole value.
            if (depth == 0 && (c == '"'))
                return;
        }
    }

    std::string_view t_;
    Fields& targets_;
    size_t remaining_ = 0;
    size_t i_ = 0;
    std::int64_t line_ = 1;
    bool cut_ = false;
};

// The first `cap` bytes of a file inside a source (all of it with no cap).
std::optional<std::string> head(const Source& source, const std::string& path, size_t cap) {
    auto location = source.file(path);
    if (!location)
        return std::nullopt;
    std::ifstream in(*location, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text(cap, '\0');
    in.read(text.data(), static_cast<std::streamsize>(cap));
    // A file shorter than `cap` ends the read early; gcount gives the bytes that did arrive, and
    // the rest of the buffer is dropped.
    text.resize(static_cast<size_t>(in.gcount()));
    return text;
}

// "Línea 42" gives 42. Anything but digits after the prefix gives no value, and the field is then
// treated as a JSON path.
std::optional<std::int64_t> scriptLine(std::string_view field) {
    if (!field.starts_with(scriptField))
        return std::nullopt;
    std::int64_t n = 0;
    for (char c : field.substr(scriptField.size())) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

} // namespace

fs::path DanglingCache::fileFor(const fs::path& snapshotFile) {
    fs::path file = snapshotFile;
    // Only the last extension is replaced: abc.json becomes abc.dangling.json in the same folder.
    file.replace_extension(".dangling.json");
    return file;
}

namespace {

// What this process read or wrote of each side file, so that a later scan of an unchanged file
// takes it from memory, as the snapshots themselves are.
struct Kept {
    // The side file's status when the entry was made; load trusts the entry only while the file
    // still has it.
    struct stat status {};
    std::string fingerprint;
    std::vector<Finding> found;
};
// Held for every use of the map, including copying findings out of it. Entries are overwritten but
// never removed.
std::mutex keptLock;
std::map<std::string, Kept>& kept() {
    static std::map<std::string, Kept> files;
    return files;
}

bool sameStatus(const struct stat& a, const struct stat& b) {
    // A file put in place of the old one shows up by its inode or times. The change time is
    // compared as well because a program can set the modification time back.
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

void keep(const fs::path& side, std::string_view fingerprint, const std::vector<Finding>& found) {
    struct stat st {};
    // The map is only a shortcut, so a failed lstat just leaves it as it was and is not reported.
    if (::lstat(side.c_str(), &st) != 0)
        return;
    std::lock_guard lock(keptLock);
    kept()[side.string()] = Kept{st, std::string(fingerprint), found};
}

} // namespace

// An empty list means the source is known to have no dangling references; no value means nothing
// usable is stored, be it a missing file, another fingerprint or malformed content. Callers must
// keep the two apart.
std::optional<std::vector<Finding>> DanglingCache::load(const fs::path& snapshotFile,
                                                        std::string_view fingerprint) {
    const fs::path side = fileFor(snapshotFile);
    struct stat st {};
    if (::lstat(side.c_str(), &st) != 0)
        return std::nullopt;
    {
        std::lock_guard lock(keptLock);
        // An unchanged file still has the fingerprint remembered for it, so a mismatch is settled
        // here without reading it again.
        if (auto it = kept().find(side.string()); it != kept().end() && sameStatus(it->second.status, st))
            return it->second.fingerprint == fingerprint ? std::optional(it->second.found) : std::nullopt;
    }
    auto text = Files::readText(side, static_cast<size_t>(Source::largestFile));
    if (!text)
        return std::nullopt;
    // Read on every warm scan, so with the scan's fast parser.
    thread_local simdjson::dom::parser parser;
    simdjson::dom::object doc;
    std::string_view stored;
    simdjson::dom::array list;
    // Each get returns an error code, zero on success, so the chain stops at the first step that
    // fails and `doc` is used only after a successful parse.
    if (parser.parse(*text).get(doc) || doc["fingerprint"].get(stored) || stored != fingerprint ||
        doc["dangling"].get(list))
        return std::nullopt;
    std::vector<Finding> found;
    found.reserve(list.size());
    for (simdjson::dom::element item : list) {
        // These views point into the parser's own buffers, which its next parse on this thread
        // reuses; the findings therefore take copies.
        std::string_view target, file, field, label, role;
        simdjson::dom::object ref;
        // One malformed item rejects the whole file, since a shortened list would pass for a
        // complete one.
        if (item["target"].get(target) || item["ref"].get(ref) || ref["file"].get(file) ||
            ref["field"].get(field) || ref["label"].get(label) || ref["role"].get(role))
            return std::nullopt;
        found.push_back(Finding{std::string(target), Reference{std::string(file), std::string(field),
                                                               std::string(label), std::string(role)}});
    }
    keep(side, fingerprint, found);
    return found;
}

Result<void> DanglingCache::store(const fs::path& snapshotFile, std::string_view fingerprint,
                                  const std::vector<Finding>& found) {
    MORVO_TRY_VOID(Files::makeFolders(snapshotFile.parent_path(), 0700));
    // The text JsonText::write gives for {"fingerprint","dangling":[{"target","ref"}]}, written
    // without building that tree.
    std::string text = "{\"fingerprint\":";
    JsonOut::string(text, fingerprint, Slash::Plain);
    text += ",\"dangling\":[";
    // The keys written here are the ones load asks for, so the two must change together.
    for (size_t i = 0; i < found.size(); ++i) {
        const Finding& f = found[i];
        text += i ? ",{\"target\":" : "{\"target\":";
        JsonOut::string(text, f.target, Slash::Plain);
        text += ",\"ref\":{\"file\":";
        JsonOut::string(text, f.ref.file.view(), Slash::Plain);
        text += ",\"field\":";
        JsonOut::string(text, f.ref.field.view(), Slash::Plain);
        text += ",\"label\":";
        JsonOut::string(text, f.ref.label.view(), Slash::Plain);
        text += ",\"role\":";
        JsonOut::string(text, f.ref.role.view(), Slash::Plain);
        text += "}}";
    }
    text += "]}";
    MORVO_TRY_VOID(Files::writeAtomic(fileFor(snapshotFile), text, 0600, Files::Flush::None));
    // Must follow the write, because keep records the status of the file as it now stands on disk.
    keep(fileFor(snapshotFile), fingerprint, found);
    return {};
}

std::optional<std::int64_t> Dangling::jsonLine(std::string_view text, std::string_view field, bool* cut) {
    Fields fields{{std::string(field), 0}};
    Locator locator(text, fields);
    locator.run();
    if (cut)
        *cut = locator.cut();
    const std::int64_t line = fields.begin()->second;
    return line ? std::optional<std::int64_t>(line) : std::nullopt;
}

namespace {

// The lines of references held by one file, from one walk over it: its first part, then all of
// it when something was not settled there.
void fileLines(const Source& source, const std::string& file, Fields& fields) {
    auto text = head(source, file, firstRead);
    if (!text)
        return;
    Locator first(*text, fields);
    first.run();
    // Stops when the walk came to its proper end, or when fewer than 16384 bytes arrived and so
    // the file has no more to give. Fields still at 0 then stay 0.
    if (!first.cut() || text->size() < firstRead)
        return;
    text = head(source, file, static_cast<size_t>(Source::largestFile));
    if (text)
        Locator(*text, fields).run();
}

} // namespace

// Gives 0 when the file can't be read or has no such field.
std::int64_t Dangling::line(const Source& source, const Reference& ref) {
    if (auto n = scriptLine(ref.field))
        return *n;
    Fields fields{{ref.field, 0}};
    fileLines(source, ref.file, fields);
    return fields.begin()->second;
}

std::vector<DanglingReference> Dangling::list(const Catalog& catalog) {
    std::vector<DanglingReference> out;
    out.reserve(catalog.dangling.size());
    const auto& all = catalog.dangling;
    // The references of one file come one after another, as the scan found them.
    for (size_t i = 0; i < all.size();) {
        size_t end = i;
        // Should a file turn up again after another one, it is merely walked once more; the lines
        // come out the same.
        while (end < all.size() && all[end].source == all[i].source && all[end].ref.file == all[i].ref.file)
            ++end;
        Fields fields;
        // References with the same field share one entry, and script fields need none, so a group
        // made up of those opens no file.
        for (size_t k = i; k < end; ++k)
            if (!scriptLine(all[k].ref.field))
                fields.emplace(all[k].ref.field, 0);
        const std::int64_t s = all[i].source;
        // A source index outside the catalog leaves the group's lines at 0 instead of reading past
        // the list.
        if (!fields.empty() && s >= 0 && s < static_cast<std::int64_t>(catalog.sources.size()))
            fileLines(catalog.sources[static_cast<size_t>(s)], all[i].ref.file, fields);
        for (size_t k = i; k < end; ++k) {
            const auto& d = all[k];
            auto n = scriptLine(d.ref.field);
            // Each field that isn't a script line was entered above, so this lookup adds nothing.
            // The output keeps the catalog's order, one entry per reference, found or not.
            out.push_back(DanglingReference{d.source, d.target, d.ref, n ? *n : fields[d.ref.field]});
        }
        i = end;
    }
    return out;
}

} // namespace morvo
