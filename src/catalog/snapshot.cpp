#include "catalog/snapshot.h"

#include "base/base64.h"
#include "base/digest.h"
#include "base/files.h"
#include "catalog/json_out.h"
#include "catalog/parallel.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>

namespace morvo {
namespace fs = std::filesystem;

std::optional<fs::path> Catalog::cacheRoot() {
    fs::path home = Files::cacheHome();
    if (!home.is_absolute())
        return std::nullopt;
    return home / "app.quon.morvolibrary" / "index-v3";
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

void Fingerprint::add(Fingerprint&& other) {
    if (lines_.empty())
        lines_ = std::move(other.lines_);
    else
        std::move(other.lines_.begin(), other.lines_.end(), std::back_inserter(lines_));
    other.lines_.clear();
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

namespace {

// The format of the scan the entries come from, sealed with them: a snapshot a scan of another
// format wrote (one that filed fewer references, say) is a miss, in whatever cache folder it lies.
constexpr std::string_view sealFormat = "morvo-snapshot-3\n";

// The seal's digest: of the format line and the SHA-256 of each MiB of the text, which are made
// on every core. One digest of a large source's whole snapshot took a warm scan a good part of
// its time.
std::string sealOf(std::string_view text) {
    constexpr size_t chunk = 1 << 20;
    std::vector<Sha256Value> chunks(std::max<size_t>(1, (text.size() + chunk - 1) / chunk));
    parallel(chunks.size(), availableCores(), [&](size_t i) {
        chunks[i] = Digest::sha256(text.substr(std::min(text.size(), i * chunk), chunk));
    });
    Sha256 sha;
    sha.update(sealFormat);
    for (const auto& c : chunks)
        sha.update(ByteView(c));
    return Digest::hex(sha.finish());
}

} // namespace

std::string SnapshotCache::seal(std::string_view text) {
    std::string out = sealOf(text);
    out += '\n';
    out += text;
    return out;
}

std::optional<std::string_view> SnapshotCache::unseal(std::string_view file) {
    constexpr size_t hexSize = 64;
    if (file.size() <= hexSize || file[hexSize] != '\n')
        return std::nullopt;
    const std::string_view text = file.substr(hexSize + 1);
    if (sealOf(text) != file.substr(0, hexSize))
        return std::nullopt;
    return text;
}

std::string SnapshotCache::encode(const Catalog::Snapshot& snapshot) {
    return encode(snapshot.fingerprint, snapshot.items);
}

namespace {

// Entries per piece of a snapshot's text written by one thread: few enough that the pieces of one
// source keep every thread busy, though some entries (meshes) have thousands of references.
constexpr size_t piece = 32;

// The text of a snapshot in consecutive pieces, its entries written on every core: one large
// source's snapshot written on one thread took longer than its files took to read.
std::vector<std::string> encodedPieces(std::string_view fingerprint, const std::vector<Entry>& items) {
    const size_t runs = (items.size() + piece - 1) / piece;
    std::vector<std::string> pieces(runs + 2);
    pieces.front() = "{\"fingerprint\":";
    JsonOut::string(pieces.front(), fingerprint, Slash::Escaped);
    pieces.front() += ",\"items\":[";
    pieces.back() = "]}";
    const std::span<const Entry> all(items);
    parallel(runs, availableCores(), [&](size_t i) {
        std::string& out = pieces[i + 1];
        if (i)
            out += ',';
        JsonOut::entries(out, all.subspan(i * piece, std::min(piece, all.size() - i * piece)),
                         Slash::Escaped);
    });
    return pieces;
}

// The pieces copied into one text after `before` bytes left for the caller, on every core.
std::string joined(const std::vector<std::string>& pieces, size_t before) {
    std::vector<size_t> at(pieces.size() + 1, before);
    for (size_t i = 0; i < pieces.size(); ++i)
        at[i + 1] = at[i] + pieces[i].size();
    std::string out;
    out.resize_and_overwrite(at.back(), [&](char* data, size_t size) {
        parallel(pieces.size(), availableCores(),
                 [&](size_t i) { std::memcpy(data + at[i], pieces[i].data(), pieces[i].size()); });
        return size;
    });
    return out;
}

// The sealed file text of a snapshot (see `SnapshotCache::seal`), without copying it whole again.
std::string sealed(std::string_view fingerprint, const std::vector<Entry>& items) {
    constexpr size_t hexSize = 64;
    std::string out = joined(encodedPieces(fingerprint, items), hexSize + 1);
    const std::string digest = sealOf(std::string_view(out).substr(hexSize + 1));
    std::memcpy(out.data(), digest.data(), hexSize);
    out[hexSize] = '\n';
    return out;
}

} // namespace

std::string SnapshotCache::encode(std::string_view fingerprint, const std::vector<Entry>& items) {
    return joined(encodedPieces(fingerprint, items), 0);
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

bool text(element v, Atom& out) {
    std::string_view s;
    if (v.get_string().get(s))
        return false;
    out = Atom(s);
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

// The end of the bytes from `p` that a JSON string holds as they are (not '"', '\\' or a control
// character), 16 at a time where possible.
const char* plainEnd(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Control characters: below 0x20 as unsigned bytes.
        const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, space), space);
        const __m128i stop =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                         _mm_andnot_si128(_mm_cmpeq_epi8(v, space), control));
        if (const int m = _mm_movemask_epi8(stop))
            return p + __builtin_ctz(static_cast<unsigned>(m));
        p += 16;
    }
#endif
    while (p != end && static_cast<unsigned char>(*p) >= 0x20 && *p != '"' && *p != '\\')
        ++p;
    return p;
}

// Reads the exact text `encode` writes, much faster than a general parser: fixed keys in a fixed
// order, no spaces, the writer's escapes. Any other text, valid JSON or not, is left to the general
// decoder, so what this reader takes is always read the same way by that decoder, and writing what
// it read gives the same text again (apart from "/", which the inventory writes unescaped).
class OwnForm {
public:
    OwnForm(std::string_view text, std::optional<std::string_view> expected)
        : p_(text.data()), end_(text.data() + text.size()), expected_(expected) {}

    std::optional<Catalog::Snapshot> read() {
        Catalog::Snapshot snapshot;
        if (!opening(snapshot.fingerprint))
            return std::nullopt;
        if (!token("]")) {
            do {
                const char* after = nullptr;
                if (!entry(snapshot.items.emplace_back(), after, false))
                    return std::nullopt;
            } while (token(","));
            if (!token("]"))
                return std::nullopt;
        }
        if (!token("}") || p_ != end_)
            return std::nullopt;
        return snapshot;
    }

    // Reads up to the opening bracket of the entries; false when it is not the own form or the
    // fingerprint is not the expected one (`stale`).
    bool opening(std::string& fingerprint) {
        if (!token("{\"fingerprint\":") || !string(fingerprint))
            return false;
        if (expected_ && fingerprint != *expected_) {
            stale_ = true;
            return false;
        }
        return token(",\"items\":[");
    }
    const char* at() const { return p_; }

    // The whole text is one or more entries joined by ",": checks them and appends them to `out`
    // as the inventory writes them, with `source` as their index.
    bool transcode(std::string& out, std::string_view source) {
        checking_ = true;
        copied_ = p_;
        source_ = source;
        // Written through a cursor into room for the longest result: every entry opens with
        // `{"source":` and may get a longer index, and nothing else grows.
        const size_t length = static_cast<size_t>(end_ - p_), entries = length / 10 + 1;
        const size_t before = out.size();
        bool ok = false;
        out.resize_and_overwrite(before + length + entries * source.size(), [&](char* base, size_t) {
            w_ = base + before;
            Entry scratch;
            do {
                const char* after = nullptr;
                if (!entry(scratch, after, true))
                    return before;
            } while (token(","));
            if (p_ != end_)
                return before;
            put(copied_, p_);
            ok = true;
            return static_cast<size_t>(w_ - base);
        });
        w_ = nullptr;
        return ok;
    }

    // The fingerprint was read and is not the expected one.
    bool stale() const { return stale_; }

private:
    // A fixed text, compared inline.
    template <size_t N> bool token(const char (&t)[N]) {
        constexpr size_t n = N - 1;
        if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, t, n) != 0)
            return false;
        p_ += n;
        return true;
    }

    // A quoted string with the escapes `encode` writes and \u escapes outside the surrogates.
    // Non-ASCII bytes were checked as UTF-8 for the whole text.
    bool string(std::string& out) {
        if (!token("\""))
            return false;
        out.clear();
        const bool keep = !checking_;
        for (;;) {
            const char* run = p_;
            p_ = plainEnd(p_, end_);
            if (keep)
                out.append(run, p_);
            if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20)
                return false;
            if (*p_++ == '"')
                return true;
            if (p_ == end_)
                return false;
            switch (const char c = *p_++) {
            case '/':
                if (w_) {
                    put(copied_, p_ - 2);
                    *w_++ = '/';
                    copied_ = p_;
                }
                [[fallthrough]];
            case '"':
            case '\\':
                if (keep)
                    out += c;
                break;
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                if (keep)
                    out += c == 'b' ? '\b' : c == 'f' ? '\f' : c == 'n' ? '\n' : c == 'r' ? '\r' : '\t';
                break;
            case 'u': {
                // Only what the writer produces: other control characters, in lower-case hex.
                static constexpr char hex[] = "0123456789abcdef";
                if (end_ - p_ < 4 || p_[0] != '0' || p_[1] != '0' || (p_[2] != '0' && p_[2] != '1') ||
                    !std::memchr(hex, p_[3], 16))
                    return false;
                const char code = static_cast<char>((p_[2] - '0') * 16 + (std::strchr(hex, p_[3]) - hex));
                if (code == '\b' || code == '\f' || code == '\n' || code == '\r' || code == '\t')
                    return false;
                if (keep)
                    out += code;
                p_ += 4;
                break;
            }
            default:
                return false;
            }
        }
    }

    // A shared text. Consecutive references mostly repeat their file, label and role, so the
    // last text of each member is tried before the shared table.
    bool string(Atom& out, size_t member) {
        if (!string(text_))
            return false;
        if (checking_)
            return true;
        Atom& last = last_[member];
        if (last.view() != text_)
            last = Atom(text_);
        out = last;
        return true;
    }

    // An integer as `encode` writes it: no leading zeros or plus sign, well inside 64 bits.
    bool integer(std::int64_t& out) {
        const char* start = p_;
        if (p_ != end_ && *p_ == '-')
            ++p_;
        const char* digits = p_;
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9')
            ++p_;
        const ptrdiff_t n = p_ - digits;
        if (n == 0 || n > 18 || (n > 1 && *digits == '0') || (start != digits && *digits == '0'))
            return false;
        return std::from_chars(start, p_, out).ptr == p_;
    }

    // `after`: where the text after the "source" number starts. With `reuse`, the references go
    // through one scratch value and are not kept.
    bool entry(Entry& e, const char*& after, bool reuse) {
        if (!token("{\"source\":"))
            return false;
        const char* number = p_;
        if (!integer(e.source))
            return false;
        after = p_;
        if (w_) {
            put(copied_, number);
            put(source_.data(), source_.data() + source_.size());
            copied_ = p_;
        }
        if (!token(",\"path\":") || !string(e.path) || !token(",\"id\":") || !string(e.id) ||
            !token(",\"name\":") || !string(e.name) || !token(",\"type\":") || !string(e.type) ||
            !token(",\"hash\":") || !string(e.hash) || !token(",\"registered\":"))
            return false;
        if (token("true"))
            e.registered = true;
        else if (!token("false"))
            return false;
        if (!token(",\"bytes\":") || !integer(e.bytes) || !token(",\"refs\":["))
            return false;
        if (token("]}"))
            return true;
        // Gathered in a list that keeps its room between entries, then moved in with one allocation.
        refs_.clear();
        do {
            Reference& r = reuse && !refs_.empty() ? refs_.front() : refs_.emplace_back();
            if (!token("{\"file\":") || !string(r.file, 0) || !token(",\"field\":") || !string(r.field, 1) ||
                !token(",\"label\":") || !string(r.label, 2) || !token(",\"role\":") || !string(r.role, 3) ||
                !token("}"))
                return false;
        } while (token(","));
        if (!reuse)
            e.refs.assign(std::make_move_iterator(refs_.begin()), std::make_move_iterator(refs_.end()));
        return token("]}");
    }

    const char* p_;
    const char* end_;
    std::optional<std::string_view> expected_;
    bool stale_ = false;
    bool checking_ = false; // strings are checked and not kept
    // Copies text to where `transcode` writes.
    void put(const char* from, const char* to) {
        std::memcpy(w_, from, static_cast<size_t>(to - from));
        w_ += to - from;
    }

    char* w_ = nullptr;            // where `transcode` writes
    const char* copied_ = nullptr; // the text before it is written
    std::string_view source_;
    std::vector<Reference> refs_;
    std::string text_;
    std::array<Atom, 4> last_;
};

// With `expected`, a text in the own form whose fingerprint differs is not decoded further: no
// decoder would take its items for that fingerprint.
std::optional<Catalog::Snapshot> decodeText(const char* data, size_t size,
                                            std::optional<std::string_view> expected = std::nullopt) {
    if (simdjson::validate_utf8(data, size)) {
        OwnForm own(std::string_view(data, size), expected);
        if (auto snapshot = own.read())
            return snapshot;
        if (own.stale())
            return std::nullopt;
    }
    simdjson::dom::parser parser;
    element root;
    if (parser.parse(data, size, true).get(root))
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

// A snapshot file mapped for reading: the text is only looked at once, so it is not copied.
class Mapped {
public:
    Mapped(int fd, size_t size) : size_(size) {
        if (size)
            data_ = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        ::close(fd);
    }
    ~Mapped() {
        if (data_ != MAP_FAILED)
            ::munmap(data_, size_);
    }
    Mapped(const Mapped&) = delete;
    Mapped& operator=(const Mapped&) = delete;
    bool ok() const { return data_ != MAP_FAILED; }
    std::string_view text() const { return {static_cast<const char*>(data_), size_}; }

private:
    void* data_ = MAP_FAILED;
    size_t size_;
};

// The regular file at `path`, not followed if it is a link; -1 otherwise.
int openRegular(const std::string& path, struct stat& s) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0 && (::fstat(fd, &s) != 0 || !S_ISREG(s.st_mode))) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

} // namespace

std::optional<Catalog::Snapshot> SnapshotCache::decode(std::string_view text) {
    return decodeText(text.data(), text.size());
}

std::optional<std::vector<Entry>> SnapshotCache::load(const fs::path& file, std::string_view fingerprint,
                                                      bool keep) {
    const std::string key = file.string();
    struct stat s {};
    const int fd = openRegular(key, s);
    if (fd < 0)
        return std::nullopt;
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
    const Mapped map(fd, static_cast<size_t>(s.st_size));
    const auto text = map.ok() ? unseal(map.text()) : std::nullopt;
    if (!text)
        return std::nullopt;
    auto snapshot = decodeText(text->data(), text->size(), fingerprint);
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

std::optional<std::vector<std::string>>
SnapshotCache::loadText(const fs::path& file, std::string_view fingerprint, std::int64_t source) {
    struct stat s {};
    const int fd = openRegular(file.string(), s);
    if (fd < 0)
        return std::nullopt;
    const Mapped map(fd, static_cast<size_t>(s.st_size));
    const auto sealed = map.ok() ? unseal(map.text()) : std::nullopt;
    if (!sealed)
        return std::nullopt;
    const std::string_view text = *sealed;
    const auto utf8 = [](std::string_view part) { return simdjson::validate_utf8(part.data(), part.size()); };
    OwnForm own(text, fingerprint);
    std::string read;
    if (own.opening(read)) {
        // The entries, split where one ends and the next begins: inside a string a quote is
        // always escaped, so `},{"source":` occurs nowhere else. Each part is checked (its UTF-8
        // too: the parts are cut at ASCII bytes) and written on its own, on every core.
        const size_t begin = static_cast<size_t>(own.at() - text.data());
        if (text.size() < begin + 2 || !text.ends_with("]}") || !utf8(text.substr(0, begin)))
            return std::nullopt;
        const std::string_view entries = text.substr(begin, text.size() - 2 - begin);
        if (entries.empty())
            return std::vector<std::string>{};
        constexpr std::string_view between = "},{\"source\":";
        // Parts of at least 256 KiB, several per thread: one source's snapshot is the whole
        // warm scan's text, and a few large parts left threads idle while the last ones ran.
        const size_t parts =
            std::max<size_t>(1, std::min<size_t>(availableCores() * 4, entries.size() / (256 << 10)));
        std::vector<std::string_view> pieces;
        size_t start = 0;
        for (size_t k = 1; k < parts; ++k) {
            const size_t cut = entries.find(between, std::max(start, entries.size() * k / parts));
            if (cut == std::string_view::npos)
                break;
            pieces.push_back(entries.substr(start, cut + 1 - start));
            start = cut + 2;
        }
        pieces.push_back(entries.substr(start));
        const std::string index = std::to_string(source);
        std::vector<std::string> out(pieces.size());
        std::atomic<bool> ok = true;
        parallel(pieces.size(), availableCores(), [&](size_t i) {
            if (!utf8(pieces[i]) || !OwnForm(pieces[i], std::nullopt).transcode(out[i], index))
                ok = false;
        });
        if (ok)
            return out;
    }
    if (own.stale() || !utf8(text))
        return std::nullopt;
    auto snapshot = decodeText(text.data(), text.size(), fingerprint);
    if (!snapshot || snapshot->fingerprint != fingerprint)
        return std::nullopt;
    for (auto& e : snapshot->items)
        e.source = source;
    std::vector<std::string> out(1);
    JsonOut::entries(out[0], snapshot->items, Slash::Plain);
    return out;
}

Result<void> SnapshotCache::store(const fs::path& file, const Catalog::Snapshot& snapshot) {
    return store(file, snapshot.fingerprint, snapshot.items);
}

Result<void> SnapshotCache::store(const fs::path& file, const std::string& fingerprint,
                                  const std::vector<Entry>& items, bool keep) {
    MORVO_TRY_VOID(Files::makeFolders(file.parent_path(), 0700));
    MORVO_TRY_VOID(Files::writeAtomic(file, sealed(fingerprint, items), 0600, Files::Flush::None));
    struct stat s {};
    if (keep && ::lstat(file.c_str(), &s) == 0)
        remember(file.string(), s, fingerprint, std::make_shared<const std::vector<Entry>>(items));
    return {};
}

void SnapshotCache::forget() {
    std::lock_guard lock(memoLock);
    memo().clear();
}

} // namespace morvo
