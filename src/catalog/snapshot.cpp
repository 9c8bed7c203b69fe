#include "catalog/snapshot.h"

#include "base/base64.h"
#include "base/digest.h"
#include "base/files.h"
#include "catalog/json_out.h"

#include <fcntl.h>
#include <unistd.h>

#include <simdjson.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace morvo {
namespace fs = std::filesystem;

std::optional<fs::path> Catalog::cacheRoot() {
    fs::path home = Files::cacheHome();
    if (!home.is_absolute())
        return std::nullopt;
    return home / "app.quon.morvolibrary" / "index-v1";
}

void Fingerprint::addRegistry(std::string_view key, std::string_view value) {
    std::string line = "asset:";
    line += std::to_string(key.size());
    line += ':';
    line += key;
    line += ':';
    line += value;
    lines_.push_back(std::move(line));
}

void Fingerprint::addFile(std::string_view relativePath, const struct stat& s) {
    std::string line = std::to_string(relativePath.size());
    line += ':';
    line += relativePath;
    line += ':';
    line += std::to_string(static_cast<unsigned long long>(s.st_ino));
    const long long numbers[] = {static_cast<long long>(s.st_size), static_cast<long long>(s.st_mtim.tv_sec),
                                 static_cast<long long>(s.st_mtim.tv_nsec),
                                 static_cast<long long>(s.st_ctim.tv_sec),
                                 static_cast<long long>(s.st_ctim.tv_nsec)};
    for (long long v : numbers) {
        line += ':';
        line += std::to_string(v);
    }
    lines_.push_back(std::move(line));
}

std::string Fingerprint::finish() const {
    std::vector<const std::string*> sorted;
    sorted.reserve(lines_.size());
    for (const auto& l : lines_)
        sorted.push_back(&l);
    std::sort(sorted.begin(), sorted.end(),
              [](const std::string* a, const std::string* b) { return *a < *b; });
    Sha256 sha;
    for (size_t i = 0; i < sorted.size(); ++i) {
        if (i)
            sha.update(std::string_view("\n"));
        sha.update(std::string_view(*sorted[i]));
    }
    return Base64::encode(sha.finish());
}

std::string SnapshotCache::fileName(const fs::path& root) {
    std::string text = root.string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    if (text != "/")
        text += '/';
    return Digest::hex(Digest::sha256(text)) + ".json";
}

std::string SnapshotCache::encode(const Catalog::Snapshot& snapshot) {
    return encode(snapshot.fingerprint, snapshot.items);
}

std::string SnapshotCache::encode(std::string_view fingerprint, const std::vector<Entry>& items) {
    std::string out;
    size_t size = 64 + fingerprint.size();
    for (const auto& e : items)
        size += JsonOut::estimate(e) + 16;
    out.reserve(size);
    out += "{\"fingerprint\":";
    JsonOut::string(out, fingerprint, Slash::Escaped);
    out += ",\"items\":[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i)
            out.push_back(',');
        JsonOut::entry(out, items[i], Slash::Escaped);
    }
    out += "]}";
    return out;
}

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

bool text(element v, std::string& out) {
    std::string_view s;
    if (v.get_string().get(s))
        return false;
    out.assign(s);
    return true;
}

bool integer(element v, std::int64_t& out) {
    switch (v.type()) {
    case element_type::INT64:
        out = v.get_int64().value_unsafe();
        return true;
    case element_type::UINT64:
        return false; // above the signed range
    case element_type::DOUBLE: {
        double d = v.get_double().value_unsafe();
        if (std::trunc(d) != d || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18)
            return false;
        out = static_cast<std::int64_t>(d);
        return true;
    }
    default:
        return false;
    }
}

bool reference(element v, Reference& r) {
    simdjson::dom::object o;
    if (v.get_object().get(o))
        return false;
    unsigned seen = 0;
    for (auto [key, value] : o) {
        if (key == "file")
            seen |= text(value, r.file) ? 1 : 0x100;
        else if (key == "field")
            seen |= text(value, r.field) ? 2 : 0x100;
        else if (key == "label")
            seen |= text(value, r.label) ? 4 : 0x100;
        else if (key == "role")
            seen |= text(value, r.role) ? 8 : 0x100;
    }
    return seen == 15;
}

bool entry(element v, Entry& e) {
    simdjson::dom::object o;
    if (v.get_object().get(o))
        return false;
    unsigned seen = 0;
    for (auto [key, value] : o) {
        if (key == "source")
            seen |= integer(value, e.source) ? 1 : 0x1000;
        else if (key == "path")
            seen |= text(value, e.path) ? 2 : 0x1000;
        else if (key == "id")
            seen |= text(value, e.id) ? 4 : 0x1000;
        else if (key == "name")
            seen |= text(value, e.name) ? 8 : 0x1000;
        else if (key == "type")
            seen |= text(value, e.type) ? 16 : 0x1000;
        else if (key == "hash")
            seen |= text(value, e.hash) ? 32 : 0x1000;
        else if (key == "registered") {
            bool b = false;
            seen |= value.get_bool().get(b) ? 0x1000 : 64;
            e.registered = b;
        } else if (key == "bytes")
            seen |= integer(value, e.bytes) ? 128 : 0x1000;
        else if (key == "refs") {
            simdjson::dom::array a;
            if (value.get_array().get(a)) {
                seen |= 0x1000;
                continue;
            }
            e.refs.clear();
            e.refs.reserve(a.size());
            for (element r : a) {
                Reference ref;
                if (!reference(r, ref))
                    return false;
                e.refs.push_back(std::move(ref));
            }
            seen |= 256;
        }
    }
    return seen == 511;
}

// What this process knows of a snapshot file it wrote or read, by the file's identity.
struct Remembered {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    std::string fingerprint;
    std::shared_ptr<const std::vector<Entry>> items;

    bool same(const struct stat& s) const {
        return device == s.st_dev && inode == s.st_ino && size == s.st_size &&
               modified.tv_sec == s.st_mtim.tv_sec && modified.tv_nsec == s.st_mtim.tv_nsec &&
               changed.tv_sec == s.st_ctim.tv_sec && changed.tv_nsec == s.st_ctim.tv_nsec;
    }
};

std::mutex memoLock;
std::unordered_map<std::string, Remembered>& memo() {
    static std::unordered_map<std::string, Remembered> m;
    return m;
}

void remember(const std::string& file, const struct stat& s, std::string fingerprint,
              std::shared_ptr<const std::vector<Entry>> items) {
    Remembered r{s.st_dev,        s.st_ino, s.st_size, s.st_mtim, s.st_ctim, std::move(fingerprint),
                 std::move(items)};
    std::lock_guard lock(memoLock);
    memo()[file] = std::move(r);
}

std::vector<Entry> copy(const std::shared_ptr<const std::vector<Entry>>& items) {
    return *items;
}

} // namespace

namespace {

// `data` is followed by SIMDJSON_PADDING readable bytes when `padded`.
std::optional<Catalog::Snapshot> decodeText(const char* data, size_t size, bool padded) {
    simdjson::dom::parser parser;
    element root;
    if (parser.parse(data, size, !padded).get(root))
        return std::nullopt;
    simdjson::dom::object o;
    if (root.get_object().get(o))
        return std::nullopt;
    Catalog::Snapshot snapshot;
    unsigned seen = 0;
    for (auto [key, value] : o) {
        if (key == "fingerprint")
            seen |= text(value, snapshot.fingerprint) ? 1 : 0x100;
        else if (key == "items") {
            simdjson::dom::array a;
            if (value.get_array().get(a)) {
                seen |= 0x100;
                continue;
            }
            snapshot.items.clear();
            snapshot.items.reserve(a.size());
            for (element item : a) {
                Entry e;
                if (!entry(item, e))
                    return std::nullopt;
                snapshot.items.push_back(std::move(e));
            }
            seen |= 2;
        }
    }
    if (seen != 3)
        return std::nullopt;
    return snapshot;
}

std::optional<Catalog::Snapshot> decodePadded(const char* data, size_t size) {
    return decodeText(data, size, true);
}

} // namespace

std::optional<Catalog::Snapshot> SnapshotCache::decode(std::string_view text) {
    return decodeText(text.data(), text.size(), false);
}

std::optional<std::vector<Entry>> SnapshotCache::load(const fs::path& file, std::string_view fingerprint,
                                                      bool keep) {
    const std::string key = file.string();
    int fd = ::open(key.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return std::nullopt;
    struct stat s {};
    if (::fstat(fd, &s) != 0 || !S_ISREG(s.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    {
        std::lock_guard lock(memoLock);
        auto it = memo().find(key);
        if (it != memo().end() && it->second.same(s)) {
            auto items = it->second.items;
            bool match = it->second.fingerprint == fingerprint;
            ::close(fd);
            if (!match)
                return std::nullopt;
            return copy(items);
        }
    }
    // Read with the padding the parser needs, so it does not copy the text again.
    const size_t size = static_cast<size_t>(s.st_size);
    std::unique_ptr<char[]> bytes(new char[size + simdjson::SIMDJSON_PADDING]);
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::read(fd, bytes.get() + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    if (done != size)
        return std::nullopt;
    std::memset(bytes.get() + size, 0, simdjson::SIMDJSON_PADDING);
    auto snapshot = decodePadded(bytes.get(), size);
    if (!snapshot)
        return std::nullopt;
    if (!keep) {
        if (snapshot->fingerprint != fingerprint)
            return std::nullopt;
        return std::move(snapshot->items);
    }
    auto items = std::make_shared<const std::vector<Entry>>(std::move(snapshot->items));
    remember(key, s, snapshot->fingerprint, items);
    if (snapshot->fingerprint != fingerprint)
        return std::nullopt;
    return copy(items);
}

bool SnapshotCache::store(const fs::path& file, const Catalog::Snapshot& snapshot) {
    return store(file, snapshot.fingerprint, snapshot.items);
}

bool SnapshotCache::store(const fs::path& file, const std::string& fingerprint,
                          const std::vector<Entry>& items, bool keep) {
    if (!Files::makeFolders(file.parent_path(), 0700))
        return false;
    const std::string text = encode(fingerprint, items);
    if (!Files::writeAtomic(file, text, 0600))
        return false;
    struct stat s {};
    if (keep && ::lstat(file.c_str(), &s) == 0)
        remember(file.string(), s, fingerprint, std::make_shared<const std::vector<Entry>>(items));
    return true;
}

void SnapshotCache::forget() {
    std::lock_guard lock(memoLock);
    memo().clear();
}

} // namespace morvo
