#include "catalog/scan.h"

#include "base/base64.h"
#include "base/digest.h"
#include "base/language.h"
#include "base/log.h"
#include "base/sha256_lanes.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "catalog/dangling.h"
#include "catalog/json_check.h"
#include "catalog/parallel.h"
#include "catalog/preview.h"
#include "catalog/references.h"
#include "catalog/snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <simdjson.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <unordered_set>

namespace morvo {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view separator = " \xC2\xB7 ";

// The snapshot, only beside its dangling references. One that cannot be written costs the next
// scan its reuse, which nobody would notice but for the log.
void storeSnapshot(const fs::path& file, const std::string& revision, const std::vector<Entry>& items,
                   const std::vector<Finding>& dangling, bool remember) {
    Result<void> stored = DanglingCache::store(file, revision, dangling);
    if (stored)
        stored = SnapshotCache::store(file, revision, items, remember);
    if (!stored)
        Log::warning("snapshot not written", {{"file", file}, {"error", stored.error()}});
}
constexpr std::string_view folderIssue = " \xC2\xB7 Carpeta no disponible";
constexpr std::string_view modelSuffix = ".qmodel";
constexpr std::array<std::string_view, 6> notEntered = {"target", "dist",  "node_modules",
                                                        "engine", "build", "__pycache__"};

// The whole of one file, in a buffer kept per thread with the padding simdjson reads past the end.
class FileBuffer {
public:
    // Reads the file that `Source::file` vetted; false when it cannot be read.
    bool read(const fs::path& location) {
        return read(::open(location.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    }
    // Reads and closes the file open as `fd` (none when negative).
    bool read(int fd) {
        size_ = 0;
        error_ = fd < 0 ? errno : 0;
        if (fd < 0)
            return false;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
            st.st_size > Source::largestFile) {
            ::close(fd);
            return false;
        }
        const size_t want = static_cast<size_t>(st.st_size);
        if (capacity_ < want + simdjson::SIMDJSON_PADDING) {
            capacity_ = want + simdjson::SIMDJSON_PADDING;
            data_.reset(new std::uint8_t[capacity_]);
        }
        size_t got = 0;
        bool ok = true;
        while (got < want) {
            ssize_t n = ::read(fd, data_.get() + got, want - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                ok = false;
                error_ = errno;
            }
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        ::close(fd);
        size_ = got;
        return ok;
    }
    ByteView bytes() const { return {data_.get(), size_}; }
    bool refuse(int err) {
        size_ = 0;
        error_ = err;
        return false;
    }
    // The system's error of the last read that failed on opening or reading; 0 when it was refused.
    int error() const { return error_; }
    // Releases a buffer grown for one unusually large file.
    void trim() {
        if (capacity_ > (16u << 20)) {
            data_.reset();
            capacity_ = 0;
        }
    }

private:
    std::unique_ptr<std::uint8_t[]> data_;
    size_t capacity_ = 0;
    size_t size_ = 0;
    int error_ = 0;
};

// A source's root, opened once for the reads of its scan when it is a path without symbolic links;
// each file below it is then opened in one call that follows no link and cannot leave the root,
// instead of resolving the whole path again for every file.
class RootFolder {
public:
    RootFolder() = default;
    RootFolder(const RootFolder&) = delete;
    RootFolder& operator=(const RootFolder&) = delete;
    ~RootFolder() {
        if (fd_ >= 0)
            ::close(fd_);
    }

    void open(const std::string& root) {
        if (fd_ >= 0)
            return;
        char real[PATH_MAX];
        if (::realpath(root.c_str(), real) && root == real)
            fd_ = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    }

    // The file at the relative `path`, opened for reading; -1 when it cannot be, with `unsure` set
    // when this kernel cannot say (no such call, or a filter refusing it).
    int file(const std::string& path, bool& unsure) const {
        unsure = fd_ < 0;
        if (unsure || path.empty() || path.front() == '/' || hasParent(path))
            return -1;
        open_how how{};
        how.flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK; // a fifo put in place does not block
        how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
        const long fd = ::syscall(SYS_openat2, fd_, path.c_str(), &how, sizeof how);
        unsure = fd < 0 && (errno == ENOSYS || errno == EPERM);
        return static_cast<int>(fd);
    }

private:
    // A ".." component, which `Source::file` refuses even where it stays inside the root.
    static bool hasParent(std::string_view path) {
        for (size_t i = 0; i <= path.size();) {
            const size_t j = std::min(path.find('/', i), path.size());
            if (path.substr(i, j - i) == "..")
                return true;
            i = j + 1;
        }
        return false;
    }

    int fd_ = -1;
};

thread_local FileBuffer buffer; // scripts
thread_local simdjson::dom::parser headerParser;

// Files read in a run are hashed together, several at once on processors that allow it.
constexpr size_t hashedTogether = 64;

// The buffers of one run: each file read stays until the run's digests are made, unless the
// run's kept bytes pass a bound, when the digests so far are made early. They are freed with the
// run, so idle threads hold no file memory.
class Hashing {
public:
    Hashing() : buffers_(hashedTogether) {}
    ~Hashing() { finish(); }
    // The buffer for the next file.
    FileBuffer& next() {
        if (used_ == buffers_.size())
            finish();
        return buffers_[used_];
    }
    // Keeps the file just read in `next()`'s buffer; its digest goes to `hash` at the end. Without
    // lanes the digest is made at once, while the file is still in the cache, and the buffer serves
    // the next file: a run then holds one file instead of up to 64 in fresh memory.
    void keep(std::string& hash) {
        if (!sha256ManyIsWide()) {
            hash = Base64::encode(Digest::sha256(buffers_[used_].bytes()));
            return;
        }
        targets_.push_back(&hash);
        bytes_ += buffers_[used_].bytes().size();
        ++used_;
        if (bytes_ > (8u << 20))
            finish();
    }

private:
    void finish() {
        if (!used_)
            return;
        std::vector<ByteView> inputs;
        inputs.reserve(used_);
        for (size_t i = 0; i < used_; ++i)
            inputs.push_back(buffers_[i].bytes());
        std::vector<Sha256Value> values(used_);
        sha256Many(inputs, values);
        for (size_t i = 0; i < used_; ++i)
            *targets_[i] = Base64::encode(values[i]);
        targets_.clear();
        used_ = 0;
        bytes_ = 0;
    }
    std::vector<FileBuffer> buffers_;
    std::vector<std::string*> targets_;
    size_t used_ = 0;
    size_t bytes_ = 0;
};

bool headerMember(std::string_view k) {
    return k == "name" || k == "id" || k == "kind" || k == "humanoid" || k == "base" || k == "pieces" ||
           k == "lod";
}

// Adds one header member to the text `Header::decode` reads. Only the presence of a non-null
// marker counts, so its value is not copied.
void addMember(std::string& head, std::string_view key, std::string_view value) {
    head += head.size() > 1 ? ",\"" : "\"";
    head += key;
    head += "\":";
    head += key == "humanoid" && value != "null" ? "true" : value;
}

// The header of a model document (read into a padded buffer), decoded by `Header::decode` from a copy
// that holds only the header members, so the large geometry is checked and never converted.
std::optional<Header> decodeHeader(ByteView bytes) {
    std::string head = "{";
    JsonCheck::Result checked = JsonCheck::run(asText(bytes), headerMember);
    if (checked.verdict == JsonCheck::Verdict::Valid) {
        if (!checked.object)
            return std::nullopt;
        for (const auto& m : checked.members)
            addMember(head, m.key, m.value);
    } else {
        // What the check cannot settle, or refuses though a full parser may take it (a byte order
        // mark), goes to the tree parser, and to the general one when that refuses it too.
        simdjson::dom::element root;
        if (headerParser.parse(bytes.data(), bytes.size(), false).get(root))
            return Header::decode(bytes);
        simdjson::dom::object o;
        if (root.get_object().get(o))
            return std::nullopt;
        for (auto field : o)
            if (headerMember(field.key))
                addMember(head, field.key, field.value.is_null() ? "null" : simdjson::minify(field.value));
    }
    head += '}';
    return Header::decode(asBytes(head));
}

struct DocumentResult {
    bool ok = false;
    std::string why; // the reason its issue line tells
    DocumentSearch search;
    std::string hash; // meshes only
    std::int64_t bytes = 0;
};

struct ScriptResult {
    bool ok = false;
    std::vector<ScriptToken> tokens;
};

struct ModelResult {
    bool present = false;
    std::string why;
    std::string hash;
    std::int64_t bytes = 0;
    std::optional<Header> header;
};

// The length of the valid UTF-8 sequence at the start of `text`, 0 when it is not one.
size_t sequenceLength(std::string_view text) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    const size_t n = lead >= 0xC2 && lead <= 0xDF   ? 2
                     : lead >= 0xE0 && lead <= 0xEF ? 3
                     : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                    : 0;
    if (n == 0 || text.size() < n)
        return 0;
    for (size_t i = 1; i < n; ++i)
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
    // Overlong forms, surrogates and code points above U+10FFFF.
    if ((lead == 0xE0 && byte(1) < 0xA0) || (lead == 0xED && byte(1) > 0x9F) ||
        (lead == 0xF0 && byte(1) < 0x90) || (lead == 0xF4 && byte(1) > 0x8F))
        return 0;
    return n;
}

// The text with every byte that is not part of valid UTF-8 written as \xNN.
std::string escapeInvalid(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    while (!text.empty()) {
        const size_t n = sequenceLength(text);
        if (n) {
            out += text.substr(0, n);
            text.remove_prefix(n);
            continue;
        }
        const auto b = static_cast<unsigned char>(text[0]);
        out += "\\x";
        out += hex[b >> 4];
        out += hex[b & 15];
        text.remove_prefix(1);
    }
    return out;
}

// Why a file's text is not the JSON it should be, for its issue line: nesting, encoding, syntax.
// None when the text is JSON, and the reason lies in what it holds.
std::optional<std::string> notJson(std::string_view text) {
    if (JsonText::tooDeep(text))
        return JsonText::tooDeepText();
    if (!Utf8::valid(text))
        return L("texto que no es UTF-8", "text is not UTF-8");
    try {
        const Json parsed = Json::parse(text.begin(), text.end()); // only for where it stops
        (void)parsed;
        return std::nullopt;
    } catch (const Json::parse_error& e) {
        const size_t at = std::min<size_t>(e.byte > 0 ? e.byte - 1 : 0, text.size());
        const std::string line = std::to_string(
            1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
        return L("no es JSON válido (línea " + line + ")", "not valid JSON (line " + line + ")");
    } catch (const Json::exception&) {
        return L("no es JSON válido", "not valid JSON");
    }
}

std::string documentProblem(ByteView bytes) {
    return notJson(asText(bytes))
        .value_or(L("no es un objeto ni una lista JSON", "not a JSON object or array"));
}

std::string modelProblem(ByteView bytes) {
    if (auto why = notJson(asText(bytes)))
        return *why;
    auto value = JsonText::parse(asText(bytes));
    return value && !value->is_object() ? L("no es un objeto JSON", "not a JSON object")
                                        : L("campos de modelo no válidos", "invalid model fields");
}

// The walk of one source: what it found and the lines of its fingerprint.
struct Walk {
    std::string root;
    bool eligible = false;
    Fingerprint fingerprint;
    std::set<std::string> statChecked;
    std::set<std::string> models;
    std::vector<std::string> scripts;
    std::vector<std::string> documents;
    // Names the catalog's documents cannot hold, each as the path with its invalid bytes escaped
    // and the reason, in path order.
    std::vector<std::string> issues;

    // False when the root cannot be enumerated at all. The folders near the root are listed a
    // level at a time on `threads` threads, then each one's tree on a thread, each into a walk of
    // its own that is joined to this one: what a walk finds is sorted where it is used, so the
    // order it was found in does not matter.
    bool run(unsigned threads = 1) {
        std::vector<Folder> pending;
        later_ = threads > 1 ? &pending : nullptr;
        const bool listed = folder(root, "", true);
        later_ = nullptr;
        for (int level = 0; listed && !pending.empty(); ++level) {
            // Deep enough, or folders enough to share: each remaining folder is walked whole.
            const bool whole = level >= 2 || pending.size() >= threads * 4;
            std::vector<Walk> parts(pending.size());
            std::vector<std::vector<Folder>> next(pending.size());
            parallel(pending.size(), threads, [&](size_t i) {
                Walk& part = parts[i];
                part.eligible = eligible;
                part.later_ = whole ? nullptr : &next[i];
                part.folder(pending[i].absolute, pending[i].relative, false);
            });
            pending.clear();
            for (size_t i = 0; i < parts.size(); ++i) {
                join(std::move(parts[i]));
                std::move(next[i].begin(), next[i].end(), std::back_inserter(pending));
            }
        }
        std::sort(issues.begin(), issues.end());
        return listed;
    }

private:
    struct Folder {
        std::string absolute, relative;
    };

    void join(Walk&& part) {
        eligible = eligible && part.eligible;
        fingerprint.add(std::move(part.fingerprint));
        statChecked.merge(part.statChecked);
        models.merge(part.models);
        std::move(part.scripts.begin(), part.scripts.end(), std::back_inserter(scripts));
        std::move(part.documents.begin(), part.documents.end(), std::back_inserter(documents));
        std::move(part.issues.begin(), part.issues.end(), std::back_inserter(issues));
    }

    // When set, the folders found are left here instead of walked.
    std::vector<Folder>* later_ = nullptr;

    bool folder(const std::string& absolute, const std::string& relative, bool top) {
        int fd = ::open(absolute.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (top ? 0 : O_NOFOLLOW));
        if (fd < 0) {
            if (!top)
                eligible = false;
            return false;
        }
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            ::close(fd);
            if (!top)
                eligible = false;
            return false;
        }
        std::vector<std::string> folders;
        for (;;) {
            errno = 0;
            dirent* item = ::readdir(dir);
            if (!item) {
                if (errno)
                    eligible = false;
                break;
            }
            const std::string_view name = item->d_name;
            if (name.empty() || name[0] == '.')
                continue;
            unsigned char type = item->d_type;
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(fd, item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    eligible = false;
                    continue;
                }
                type = S_ISLNK(st.st_mode)    ? DT_LNK
                       : S_ISDIR(st.st_mode)  ? DT_DIR
                       : S_ISREG(st.st_mode)  ? DT_REG
                       : S_ISFIFO(st.st_mode) ? DT_FIFO
                                              : DT_UNKNOWN;
            }
            // Links are never followed; one that loops is broken, which the user may not know.
            if (type == DT_LNK) {
                struct stat target {};
                if (::fstatat(fd, item->d_name, &target, 0) != 0 && errno == ELOOP)
                    skipped(relative, name, L("enlace simbólico en bucle", "symbolic link loop"));
                continue;
            }
            if (type == DT_FIFO && readName(name)) {
                skipped(relative, name, L("tubería con nombre, no un archivo", "named pipe, not a file"));
                continue;
            }
            if (type == DT_DIR) {
                if (std::find(notEntered.begin(), notEntered.end(), name) != notEntered.end())
                    continue;
                // Everything below a folder whose name is not UTF-8 is out, reported once.
                if (!Utf8::valid(name))
                    invalidName(relative, name);
                else
                    folders.emplace_back(name);
                continue;
            }
            if (type != DT_REG)
                continue;
            file(fd, name, relative);
        }
        ::closedir(dir);
        for (const auto& f : folders) {
            std::string below = relative.empty() ? f : relative + "/" + f;
            if (later_)
                later_->push_back({absolute + "/" + f, std::move(below)});
            else
                folder(absolute + "/" + f, below, false);
        }
        return true;
    }

    void invalidName(const std::string& folderPath, std::string_view name) {
        issues.push_back((folderPath.empty() ? std::string() : folderPath + "/") + escapeInvalid(name) +
                         " \xC2\xB7 " + L("nombre que no es UTF-8", "name is not UTF-8"));
    }

    void skipped(const std::string& folderPath, std::string_view name, const std::string& why) {
        issues.push_back((folderPath.empty() ? std::string() : folderPath + "/") + escapeInvalid(name) +
                         " \xC2\xB7 " + why);
    }

    // A name the scan would read were it a file: a model, a document or a script.
    static bool readName(std::string_view name) {
        return name.ends_with(".qmodel") || name.ends_with(".json") || name.ends_with(".ts");
    }

    void file(int dirFd, std::string_view name, const std::string& folderPath) {
        const size_t dot = name.rfind('.');
        const std::string_view extension =
            dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
        enum { Script, Model, Document, Image } kind;
        if (extension == "ts")
            kind = Script;
        else if (extension == "qmodel")
            kind = Model;
        else if (extension == "json")
            kind = Document;
        else if (extension.size() == 3 && (extension[0] | 0x20) == 'p' && (extension[1] | 0x20) == 'n' &&
                 (extension[2] | 0x20) == 'g')
            kind = Image;
        else
            return;
        // A name that is not UTF-8 cannot be written in the catalog's documents.
        if (!Utf8::valid(name)) {
            invalidName(folderPath, name);
            return;
        }
        std::string relative = folderPath.empty() ? std::string(name) : folderPath + "/" + std::string(name);
        if (kind == Script && !relative.starts_with("client/"))
            return;
        if (eligible) {
            struct stat st {};
            if (::fstatat(dirFd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                eligible = false;
            } else {
                fingerprint.addFile(relative, st);
                if (kind == Model)
                    statChecked.insert(relative);
            }
        }
        switch (kind) {
        case Script:
            scripts.push_back(std::move(relative));
            break;
        case Model:
            models.insert(std::move(relative));
            break;
        case Document:
            if (relative != "project.quon.json" && relative != "assets.json")
                documents.push_back(std::move(relative));
            break;
        case Image:
            break;
        }
    }
};

std::string lastComponent(std::string_view path) {
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string withoutExtension(std::string name) {
    auto dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0)
        name.resize(dot);
    return name;
}

// Orders entries by their source index, which the catalog's entries ascend by.
struct BySource {
    bool operator()(const Entry& e, std::int64_t s) const { return e.source < s; }
    bool operator()(std::int64_t s, const Entry& e) const { return s < e.source; }
};

// Where `source`'s unresolved references lie in `catalog`: a scan's catalog lists them in source
// order (`inOrder`), so only their range; one assembled otherwise is searched whole.
auto unresolvedRange(const Catalog& catalog, std::int64_t source, bool inOrder) {
    auto first = catalog.dangling.begin(), last = catalog.dangling.end();
    if (inOrder) {
        first = std::partition_point(first, last, [&](const auto& d) { return d.source < source; });
        last = std::partition_point(first, last, [&](const auto& d) { return d.source == source; });
    }
    return std::pair(first, last);
}

// The unresolved references of `source` in `catalog`, in their order, without those `keep` refuses.
template <class Keep>
std::vector<Finding> unresolvedOf(const Catalog& catalog, std::int64_t source, bool inOrder, Keep&& keep) {
    const auto [first, last] = unresolvedRange(catalog, source, inOrder);
    std::vector<Finding> out;
    for (auto d = first; d != last; ++d)
        if (d->source == source && keep(d->ref))
            out.push_back(Finding{d->target, d->ref});
    return out;
}

// What one source's scan adds to the catalog.
struct SourceResult {
    Registry registry;
    std::string revision;
    std::vector<Entry> items;
    std::vector<std::string> issues;
    bool reused = false;
    bool patched = false;
    bool settled = false;
    std::vector<Finding> dangling;
    // Instead of `items` and `dangling`: the catalog before's runs of this source, unchanged.
    Runs<Entry>::Run sharedItems;
    Runs<Catalog::Unresolved>::Run sharedDangling;
    PerSource<Registry>::Value sharedRegistry; // instead of `registry`, the same
    EntryText entryText;                       // a reused source's entries as inventory text, when asked for
    std::optional<fs::path> unwritten;         // its snapshot, left to be written after the scan
    std::shared_ptr<const std::vector<std::string>> walked; // the walk's file lines, sorted
};

class SourceScan {
public:
    SourceScan(const Source& source, size_t index, const ScanOptions& options, unsigned threads, bool asText,
               bool danglingInOrder, SourceResult& out)
        : out_(out), index_(index), threads_(threads), danglingInOrder_(danglingInOrder), source_(source),
          cacheFolder_(options.cacheFolder), previous_(options.previous), unchanged_(options.unchanged),
          force_(options.force), remember_(options.remember), defer_(options.unwritten != nullptr),
          asText_(asText) {}

    void run() {
        if (index_ < unchanged_.size() && unchanged_[index_] && reusePrevious(true))
            return;
        if (scanned())
            fullScan();
        // A source without a fingerprint gets a random revision, made only now: most sources have
        // one, and the random source takes a while to start.
        if (out_.revision.empty())
            out_.revision = Uuid::random();
    }

private:
    // The registry, the walk and the snapshot; false when nothing more is to be read (the folder
    // is unavailable, or the entries came from the snapshot).
    bool scanned() {
        readRegistry();
        startWalk();
        if (!walk_.run(threads_)) {
            out_.issues.push_back(source_.name + std::string(folderIssue));
            return false;
        }
        for (auto& issue : walk_.issues)
            out_.issues.push_back(source_.name + std::string(separator) + issue);
        if (walk_.eligible) {
            auto lines = walk_.fingerprint.lines();
            std::sort(lines.begin(), lines.end());
            out_.walked = std::make_shared<const std::vector<std::string>>(std::move(lines));
        }
        known_ = walk_.models;
        for (const auto& [key, path] : out_.registry)
            known_.insert(path);
        return !reuseSnapshot();
    }

    // The documents, scripts and models read and searched, then the entries with their references.
    void fullScan() {
        if (patchPrevious())
            return;
        const size_t issuesBefore = out_.issues.size();
        readFiles();
        ReferenceBook book(out_.registry);
        for (const auto& path : known_)
            book.know(path);
        documentPass(book);
        scriptPass(book);
        const size_t first = out_.items.size();
        entryPass(book);
        // Each entry's references sorted on every core: the last source to finish reading does
        // this while the others are done.
        parallel(out_.items.size() - first, threads_,
                 [&](size_t i) { out_.items[first + i].refs = book.take(out_.items[first + i].path); });
        out_.dangling = book.takeDropped();
        out_.settled = snapshotFile_ && walk_.eligible && out_.issues.size() == issuesBefore;
        if (out_.settled && defer_)
            out_.unwritten = snapshotFile_;
        else if (out_.settled)
            writeSnapshot();
    }

    // The registry of "project.quon.json", else of "assets.json", else none.
    void readRegistry() {
        std::optional<Registry> registry = registryOf("project.quon.json");
        if (!registry)
            registry = registryOf("assets.json");
        out_.registry = registry ? std::move(*registry) : Registry{};
        for (const auto& [key, path] : out_.registry)
            keysByPath_[path].push_back(key);
    }

    // The walk starts eligible for the snapshot exactly when there is a cache folder.
    void startWalk() {
        walk_.root = source_.root.string();
        while (walk_.root.size() > 1 && walk_.root.ends_with('/'))
            walk_.root.pop_back();
        walk_.eligible = cacheFolder_.has_value();
        for (const auto& [key, path] : out_.registry)
            walk_.fingerprint.addRegistry(key, path);
    }

    // True when the entries were taken from the snapshot (or the previous catalog). An eligible
    // source whose stat-checked models are exactly the known paths gets the fingerprint as its
    // revision either way.
    bool reuseSnapshot() {
        if (!walk_.eligible || !cacheFolder_ || walk_.statChecked != known_)
            return false;
        snapshotFile_ = *cacheFolder_ / SnapshotCache::fileName(source_.root);
        out_.revision = walk_.fingerprint.finish();
        if (force_)
            return false;
        if (reusePrevious())
            return true;
        // A snapshot is used only with the dangling references kept beside it; the inventory
        // text does not hold them, so it does without.
        std::optional<std::vector<Finding>> dangling =
            asText_ ? std::optional<std::vector<Finding>>(std::vector<Finding>())
                    : DanglingCache::load(*snapshotFile_, out_.revision);
        if (!dangling)
            return false;
        if (asText_) {
            auto text =
                SnapshotCache::loadText(*snapshotFile_, out_.revision, static_cast<std::int64_t>(index_));
            if (!text)
                return false;
            out_.entryText = std::move(*text);
        } else {
            auto items = SnapshotCache::load(*snapshotFile_, out_.revision, remember_);
            if (!items)
                return false;
            for (auto& e : *items) {
                e.source = static_cast<std::int64_t>(index_);
                out_.items.push_back(std::move(e));
            }
        }
        out_.dangling = std::move(*dangling);
        out_.reused = true;
        out_.settled = true;
        return true;
    }

    // The source of the catalog before that `match` takes, looked for in this source's own place
    // first, where it nearly always is; its number of sources when none.
    template <class Match> size_t placeBefore(const Catalog& before, Match&& match) const {
        const size_t n = before.sources.size();
        if (index_ < n && match(index_))
            return index_;
        for (size_t j = 0; j < n; ++j)
            if (j != index_ && match(j))
                return j;
        return n;
    }

    // The entries of the same root in the previous catalog, when its revision is this fingerprint
    // (or, `unwalked`, whatever it is: the source is known unchanged), with its registry then.
    bool reusePrevious(bool unwalked = false) {
        const Catalog* before = previous_.get();
        if (!before || asText_ || force_)
            return false;
        const size_t j = placeBefore(*before, [&](size_t j) {
            return j < before->revisions.size() && before->sources[j].root == source_.root &&
                   (unwalked || before->revisions[j] == out_.revision) && j < before->settled.size() &&
                   before->settled[j] && (!unwalked || j < before->registry.size());
        });
        if (j < before->sources.size()) {
            if (unwalked) {
                out_.revision = before->revisions[j];
                out_.sharedRegistry = before->registry.shared(j);
                if (j < before->walked.size())
                    out_.walked = before->walked[j];
            }
            const auto source = static_cast<std::int64_t>(j);
            auto [from, to] =
                std::equal_range(before->items.begin(), before->items.end(), source, BySource{});
            // In its place as before, the source's runs are taken as they are.
            if (j == index_)
                out_.sharedItems = before->items.shared(from, to);
            if (!out_.sharedItems) {
                out_.items.reserve(static_cast<size_t>(to - from));
                for (auto e = from; e != to; ++e) {
                    out_.items.push_back(*e);
                    out_.items.back().source = static_cast<std::int64_t>(index_);
                }
            }
            if (j == index_ && danglingInOrder_) {
                const auto [first, last] = unresolvedRange(*before, source, true);
                out_.sharedDangling = before->dangling.shared(first, last);
            }
            if (!out_.sharedDangling)
                out_.dangling =
                    unresolvedOf(*before, source, danglingInOrder_, [](const Reference&) { return true; });
            out_.reused = true;
            out_.settled = true;
            return true;
        }
        return false;
    }

    // The path of a file line ("<length>:<path>:<status>"); empty for a registry line.
    static std::string_view linePath(std::string_view line) {
        size_t length = 0, i = 0;
        for (; i < line.size() && line[i] >= '0' && line[i] <= '9' && length < line.size(); ++i)
            length = length * 10 + static_cast<size_t>(line[i] - '0');
        if (i == 0 || i >= line.size() || line[i] != ':' || line.size() - i - 1 <= length ||
            line[i + 1 + length] != ':')
            return {};
        return line.substr(i + 1, length);
    }

    // Where the full pass files a file's unfiled references: documents, then scripts, then models,
    // each kind in path order.
    static int passOf(std::string_view file) {
        return file.ends_with(".json") ? 0 : file.ends_with(".ts") ? 1 : 2;
    }

    // A source the catalog before settled, walked again after a save: only the files whose walk
    // line changed are read, the others keep what they gave there, and the result is the full
    // scan's. It needs the same files and registry as then, and leaves the source to the full
    // scan when a file read again would be an issue or turns into a mesh or out of one.
    bool patchPrevious() {
        const Catalog* before = previous_.get();
        if (!before || asText_ || force_ || !snapshotFile_ || !out_.walked || !out_.issues.empty())
            return false;
        const size_t j = placeBefore(*before, [&](size_t j) {
            return before->sources[j].root == source_.root && j < before->settled.size() &&
                   before->settled[j] && j < before->walked.size() && before->walked[j] &&
                   j < before->registry.size() && before->registry[j] == out_.registry;
        });
        if (j == before->sources.size())
            return false;
        const std::vector<std::string>&was = *before->walked[j], &now = *out_.walked;
        if (was.size() != now.size())
            return false;
        std::set<std::string, std::less<>> changed;
        for (size_t i = 0; i < now.size(); ++i) {
            if (was[i] == now[i])
                continue;
            const std::string_view path = linePath(now[i]);
            if (path.empty() || linePath(was[i]) != path)
                return false;
            changed.emplace(path);
        }
        // Past a few files the full read is as quick, and simpler.
        if (changed.size() * 4 > now.size())
            return false;
        auto [from, to] = std::equal_range(before->items.begin(), before->items.end(),
                                           static_cast<std::int64_t>(j), BySource{});
        std::set<std::string_view> meshes;
        for (auto e = from; e != to; ++e)
            if (e->type == EntryType::mesh)
                meshes.insert(e->path);

        // The changed files, read on every thread.
        std::sort(walk_.documents.begin(), walk_.documents.end());
        std::vector<std::string> documents, scripts, models;
        for (const auto& p : walk_.documents)
            if (changed.contains(p))
                documents.push_back(p);
        std::sort(walk_.scripts.begin(), walk_.scripts.end());
        for (const auto& p : walk_.scripts)
            if (changed.contains(p))
                scripts.push_back(p);
        for (const auto& p : known_)
            if (changed.contains(p))
                models.push_back(p);
        root_.open(walk_.root);
        std::vector<DocumentResult> documentResults(documents.size());
        std::vector<ScriptResult> scriptResults(scripts.size());
        std::vector<ModelResult> modelResults(models.size());
        const size_t d = documents.size(), s = scripts.size();
        parallel(d + s + models.size(), threads_, [&](size_t i) {
            if (i < d) {
                readDocuments(documents, documentResults, i, 1);
            } else if (i < d + s) {
                readScript(scripts[i - d], scriptResults[i - d]);
                buffer.trim();
            } else {
                readModels(models, modelResults, i - d - s, 1);
            }
            References::trim();
        });
        std::map<std::string_view, DocumentResult*> changedDocuments;
        for (size_t i = 0; i < d; ++i) {
            if (!documentResults[i].ok || documentResults[i].search.mesh != meshes.contains(documents[i]))
                return false;
            changedDocuments[documents[i]] = &documentResults[i];
        }
        std::map<std::string_view, ModelResult*> changedModels;
        for (size_t i = 0; i < models.size(); ++i) {
            if (!modelResults[i].present || !modelResults[i].header)
                return false;
            changedModels[models[i]] = &modelResults[i];
        }

        // The changed files' findings filed as the full passes file them: every mesh document is
        // known before the first document files.
        ReferenceBook book(out_.registry);
        for (const auto& path : known_)
            book.know(path);
        for (const auto& path : walk_.documents)
            if (meshes.contains(path))
                book.knowMesh(path);
        for (const auto& path : walk_.documents)
            if (auto it = changedDocuments.find(path); it != changedDocuments.end())
                for (auto& finding : it->second->search.findings)
                    book.record(std::move(finding));
        for (size_t i = 0; i < s; ++i)
            if (scriptResults[i].ok)
                book.script(scripts[i], scriptResults[i].tokens);
        out_.items.reserve(static_cast<size_t>(to - from));
        for (auto e = from; e != to; ++e) {
            if (auto m = changedModels.find(e->path); m != changedModels.end())
                out_.items.push_back(modelEntry(e->path, *m->second, book));
            else if (auto doc = changedDocuments.find(e->path); doc != changedDocuments.end())
                out_.items.push_back(meshEntry(e->path, *doc->second));
            else
                out_.items.push_back(*e);
            out_.items.back().source = static_cast<std::int64_t>(index_);
            out_.items.back().refs = e->refs;
        }

        // Each entry keeps the references of the unchanged files and takes the changed files' anew.
        std::unordered_set<Atom> files(changed.begin(), changed.end());
        const auto ofChanged = [&](const Reference& r) { return files.contains(r.file); };
        parallel(out_.items.size(), threads_, [&](size_t i) {
            Entry& e = out_.items[i];
            std::vector<Reference> fresh = book.take(e.path);
            if (fresh.empty() && std::none_of(e.refs.begin(), e.refs.end(), ofChanged))
                return;
            std::vector<Reference> refs;
            refs.reserve(e.refs.size() + fresh.size());
            std::copy_if(e.refs.begin(), e.refs.end(), std::back_inserter(refs),
                         [&](const Reference& r) { return !ofChanged(r); });
            std::move(fresh.begin(), fresh.end(), std::back_inserter(refs));
            References::sort(refs);
            e.refs = std::move(refs);
        });
        out_.dangling = unresolvedOf(*before, static_cast<std::int64_t>(j), danglingInOrder_,
                                     [&](const Reference& r) { return !ofChanged(r); });
        for (auto& f : book.takeDropped())
            out_.dangling.push_back(std::move(f));
        std::stable_sort(out_.dangling.begin(), out_.dangling.end(), [](const Finding& a, const Finding& b) {
            const int pa = passOf(a.ref.file), pb = passOf(b.ref.file);
            return pa != pb ? pa < pb : a.ref.file.view() < b.ref.file.view();
        });
        out_.settled = true;
        out_.patched = true;
        out_.sharedRegistry = before->registry.shared(j);
        if (defer_)
            out_.unwritten = snapshotFile_;
        else
            writeSnapshot();
        return true;
    }

    // Reading, parsing and hashing of every file, spread over the threads; what depends on the
    // order (known paths, issues, filing) follows in the passes, in the sequential order.
    void readFiles() {
        root_.open(walk_.root);
        std::sort(walk_.documents.begin(), walk_.documents.end());
        std::sort(walk_.scripts.begin(), walk_.scripts.end());
        modelPaths_.assign(known_.begin(), known_.end());
        documents_.resize(walk_.documents.size());
        scripts_.resize(walk_.scripts.size());
        models_.resize(modelPaths_.size());
        // Documents and models go in runs, whose files are hashed together (meshes, models).
        const size_t d = documents_.size(), s = scripts_.size();
        const size_t documentRun = runLength(d), modelRun = runLength(models_.size());
        const size_t documentRuns = (d + documentRun - 1) / documentRun,
                     modelRuns = (models_.size() + modelRun - 1) / modelRun;
        parallel(documentRuns + s + modelRuns, threads_, [&](size_t i) {
            if (i < documentRuns) {
                readDocuments(walk_.documents, documents_, i * documentRun, documentRun);
            } else if (i < documentRuns + s) {
                readScript(walk_.scripts[i - documentRuns], scripts_[i - documentRuns]);
                buffer.trim();
            } else {
                readModels(modelPaths_, models_, (i - documentRuns - s) * modelRun, modelRun);
            }
            References::trim();
            if (headerParser.capacity() > (16u << 20))
                headerParser = simdjson::dom::parser();
        });
    }

    // Files per run: up to `hashedTogether`, but short enough that one source alone (a folder
    // read again after a save) keeps every thread busy; where files are hashed in lanes, never
    // fewer than fill them.
    size_t runLength(size_t files) const {
        const size_t perThread = (files + threads_ * 4 - 1) / (threads_ * 4);
        return std::clamp<size_t>(perThread, sha256ManyIsWide() ? 16 : 4, hashedTogether);
    }

    // Documents in path order: unreadable ones are issues, the others file their findings. Every
    // mesh document is known before the first document files, so a document reaches a mesh
    // whatever their paths. The findings are placed on every thread, then filed in path order.
    void documentPass(ReferenceBook& book) {
        for (size_t i = 0; i < documents_.size(); ++i)
            if (documents_[i].ok && documents_[i].search.mesh) {
                book.knowMesh(walk_.documents[i]);
                meshes_[walk_.documents[i]] = &documents_[i];
            }
        std::vector<ReferenceBook::Placed> placed(documents_.size());
        parallel(documents_.size(), threads_, [&](size_t i) {
            if (documents_[i].ok && !documents_[i].search.mesh)
                placed[i] = book.place(std::move(documents_[i].search.findings));
        });
        for (size_t i = 0; i < documents_.size(); ++i)
            if (!documents_[i].ok)
                out_.issues.push_back(issue(walk_.documents[i], documents_[i].why));
        book.file(std::move(placed), threads_);
    }

    // Scripts in path order, placed on every thread after the documents are filed.
    void scriptPass(ReferenceBook& book) {
        std::int64_t lines = 0;
        for (const auto& script : scripts_)
            if (!script.tokens.empty())
                lines = std::max(lines, script.tokens.back().line);
        book.prepareLines(std::min<std::int64_t>(lines, 1 << 16));
        std::vector<ReferenceBook::Placed> placed(scripts_.size());
        parallel(scripts_.size(), threads_, [&](size_t i) {
            if (scripts_[i].ok)
                placed[i] = book.placeScript(walk_.scripts[i], scripts_[i].tokens);
            scripts_[i].tokens = {};
        });
        scripts_ = {};
        book.file(std::move(placed), threads_);
    }

    // One entry per known path and mesh document, in path order; models file their own references.
    void entryPass(ReferenceBook& book) {
        std::vector<std::string> meshPaths;
        meshPaths.reserve(meshes_.size());
        for (const auto& mesh : meshes_)
            meshPaths.push_back(mesh.first);
        std::vector<std::string> entryPaths;
        entryPaths.reserve(modelPaths_.size() + meshPaths.size());
        std::merge(modelPaths_.begin(), modelPaths_.end(), meshPaths.begin(), meshPaths.end(),
                   std::back_inserter(entryPaths));
        size_t m = 0;
        for (const auto& path : entryPaths) {
            if (auto mesh = meshes_.find(path);
                mesh != meshes_.end() && (m >= modelPaths_.size() || modelPaths_[m] != path))
                out_.items.push_back(meshEntry(path, *mesh->second));
            else
                out_.items.push_back(modelEntry(path, models_[m++], book));
        }
    }

    // The issue line of a file that could not be read, with why: a refresh does not change it.
    std::string issue(const std::string& path, const std::string& why) const {
        std::string line = source_.name + std::string(separator) + path;
        if (!why.empty())
            line += std::string(separator) + why;
        return line;
    }

    // Why the file at `path` could not be read, after `err` (0 when the open file was refused).
    std::string unreadable(const std::string& path, int err) const {
        if (("/" + path + "/").find("/../") != std::string::npos)
            return L("la ruta pasa por «..»", "the path goes through “..”");
        struct stat st {};
        const std::string full = walk_.root + "/" + path;
        if (::lstat(full.c_str(), &st) != 0)
            err = errno;
        else if (S_ISLNK(st.st_mode))
            err = ELOOP;
        else if (!S_ISREG(st.st_mode))
            return L("no es un archivo normal", "not a regular file");
        else if (st.st_size > Source::largestFile)
            return L("mayor de " + std::to_string(Source::largestFile >> 20) + " MiB, el límite del catálogo",
                     "larger than " + std::to_string(Source::largestFile >> 20) +
                         " MiB, the catalog's limit");
        switch (err) {
        case ENOENT:
        case ENOTDIR:
            return L("no existe", "file not found");
        case ELOOP:
        case EXDEV:
            return L("es un enlace simbólico o se llega por uno", "a symbolic link or reached through one");
        case EACCES:
        case EPERM:
            return L("sin permiso de lectura", "no permission to read it");
        default:
            return L("no se pudo leer", "could not be read");
        }
    }

    Entry meshEntry(const std::string& path, const DocumentResult& mesh) const {
        std::string name = withoutExtension(lastComponent(path));
        return Entry{static_cast<std::int64_t>(index_), path,      name,  name,
                     std::string(EntryType::mesh),      mesh.hash, false, mesh.bytes};
    }

    Entry modelEntry(const std::string& path, ModelResult& result, ReferenceBook& book) {
        Entry e;
        e.source = static_cast<std::int64_t>(index_);
        e.path = path;
        auto keys = keysByPath_.find(path);
        if (keys != keysByPath_.end())
            e.id = keys->second.front();
        else if (result.header && result.header->id)
            e.id = *result.header->id;
        else {
            std::string name = lastComponent(path);
            e.id = name.substr(0, name.size() >= 7 ? name.size() - 7 : 0);
        }
        if (!result.header)
            out_.issues.push_back(issue(path, result.why));
        e.name = result.header && result.header->name ? *result.header->name : e.id;
        e.type = result.header ? result.header->type() : std::string(EntryType::review);
        e.hash = std::move(result.hash);
        e.registered = keys != keysByPath_.end();
        e.bytes = result.bytes;
        if (result.header)
            for (auto& finding : References::model(path, e.name, *result.header))
                book.record(std::move(finding));
        return e;
    }

    void writeSnapshot() {
        storeSnapshot(*snapshotFile_, out_.revision, out_.items, out_.dangling, remember_);
    }

    // The file at `path` of the source, with the same checks as `Source::file`; false when it
    // cannot be read.
    bool readFile(const std::string& path, FileBuffer& file) const {
        bool unsure = false;
        errno = 0; // a path refused before any call has no system error
        const int fd = root_.file(path, unsure);
        if (!unsure)
            return file.read(fd);
        // What `unreadable` cannot see of the refusals of `Source::file` is a link on the way.
        auto location = source_.file(path);
        return location ? file.read(*location) : file.refuse(ELOOP);
    }

    // Reads each file of the run of paths from `first` into its own buffer and hands it to `use`,
    // which may keep it for hashing with the others, or why it could not be read to `refused`.
    template <class Use, class Refused>
    void eachInRun(const std::vector<std::string>& paths, size_t first, size_t length, Use&& use,
                   Refused&& refused) const {
        Hashing hashing;
        for (size_t i = first; i < std::min(paths.size(), first + length); ++i) {
            FileBuffer& file = hashing.next();
            if (readFile(paths[i], file))
                use(i, file.bytes(), hashing);
            else
                refused(i, unreadable(paths[i], file.error()));
        }
    }

    // The documents of one run; mesh documents are hashed together at the end.
    void readDocuments(const std::vector<std::string>& paths, std::vector<DocumentResult>& results,
                       size_t first, size_t length) const {
        eachInRun(
            paths, first, length,
            [&](size_t i, ByteView bytes, Hashing& hashing) {
                auto search = References::document(paths[i], bytes, true);
                DocumentResult& out = results[i];
                if (!search) {
                    out.why = documentProblem(bytes);
                    return;
                }
                out.ok = true;
                out.search = std::move(*search);
                if (out.search.mesh) {
                    out.bytes = static_cast<std::int64_t>(bytes.size());
                    hashing.keep(out.hash);
                }
            },
            [&](size_t i, std::string why) { results[i].why = std::move(why); });
    }

    // The registry in one of the project documents; none when the document gives nothing (missing,
    // unreadable, not a JSON object). Later members with the same key replace earlier ones.
    std::optional<Registry> registryOf(std::string_view file) const {
        auto bytes = source_.data(file);
        if (!bytes)
            return std::nullopt;
        Registry registry;
        auto add = [&](std::string key, const std::string_view* value) {
            if (value && value->ends_with(modelSuffix))
                registry[std::move(key)] = std::string(*value);
            else
                registry.erase(key);
        };
        // The light check settles most documents; only the "assets" member is then parsed.
        const JsonCheck::Result checked =
            JsonCheck::run(asText(*bytes), [](std::string_view k) { return k == "assets"; });
        simdjson::dom::element assets;
        if (checked.verdict == JsonCheck::Verdict::Valid && checked.object &&
            (checked.members.empty() ||
             !headerParser
                  .parse(checked.members.back().value.data(), checked.members.back().value.size(), true)
                  .get(assets))) {
            simdjson::dom::object members;
            if (checked.members.empty() || assets.get_object().get(members))
                return registry;
            for (auto [key, value] : members) {
                std::string_view text;
                add(std::string(key), value.get_string().get(text) ? nullptr : &text);
            }
            return registry;
        }
        std::optional<Json> project = source_.json(file);
        if (!project)
            return std::nullopt;
        if (const Json* members = JsonText::member(*project, "assets"); members && members->is_object())
            for (auto it = members->begin(); it != members->end(); ++it) {
                const std::string_view text = it->is_string()
                                                  ? std::string_view(it->get_ref<const std::string&>())
                                                  : std::string_view();
                add(it.key(), it->is_string() ? &text : nullptr);
            }
        return registry;
    }

    void readScript(const std::string& path, ScriptResult& out) const {
        if (!readFile(path, buffer))
            return;
        std::string_view text = asText(buffer.bytes());
        if (!Utf8::valid(text))
            return;
        out.ok = true;
        out.tokens = References::scriptTokens(text);
    }

    // The models of one run, hashed together.
    void readModels(const std::vector<std::string>& paths, std::vector<ModelResult>& results, size_t first,
                    size_t length) const {
        eachInRun(
            paths, first, length,
            [&](size_t i, ByteView bytes, Hashing& hashing) {
                ModelResult& out = results[i];
                out.present = true;
                out.bytes = static_cast<std::int64_t>(bytes.size());
                out.header = decodeHeader(bytes);
                if (!out.header)
                    out.why = modelProblem(bytes);
                hashing.keep(out.hash);
            },
            [&](size_t i, std::string why) { results[i].why = std::move(why); });
    }

    SourceResult& out_;
    Walk walk_;
    std::map<std::string, std::vector<std::string>> keysByPath_;
    std::set<std::string> known_;
    std::optional<fs::path> snapshotFile_;
    std::vector<std::string> modelPaths_;
    std::vector<DocumentResult> documents_;
    std::vector<ScriptResult> scripts_;
    std::vector<ModelResult> models_;
    std::map<std::string, const DocumentResult*> meshes_;
    RootFolder root_;
    size_t index_;
    unsigned threads_;
    bool danglingInOrder_;
    const Source& source_;
    const std::optional<fs::path>& cacheFolder_;
    const std::shared_ptr<const Catalog>& previous_;
    const std::vector<bool>& unchanged_;
    bool force_;
    bool remember_;
    bool defer_;
    bool asText_;
};

} // namespace

Catalog::Parts CatalogScan::parts(std::vector<Source> sources, const ScanOptions& options,
                                  std::vector<EntryText>* entryText) {
    Catalog::Parts parts;
    parts.sources = std::move(sources);
    parts.cacheFolder = options.cacheFolder;
    parts.force = options.force;
    const unsigned threads = options.threads ? options.threads : availableCores();

    // Sources share nothing but their snapshot files, so sources with different roots are scanned
    // at the same time; sources with the same root stay in list order, one after the other.
    std::vector<std::vector<size_t>> groups;
    std::map<std::string, size_t> groupOfRoot;
    for (size_t i = 0; i < parts.sources.size(); ++i) {
        std::string root = parts.sources[i].root.lexically_normal().string();
        while (root.size() > 1 && root.ends_with('/'))
            root.pop_back();
        auto [it, fresh] = groupOfRoot.try_emplace(root, groups.size());
        if (fresh)
            groups.emplace_back();
        groups[it->second].push_back(i);
    }
    std::vector<SourceResult> results(parts.sources.size());
    // Each source may use every thread for its files: the threads not busy with a source's own
    // steps (walk, passes, snapshot) help whichever source is reading, so a few large sources
    // still keep every core busy.
    const unsigned concurrent =
        static_cast<unsigned>(std::min<size_t>(threads, std::max<size_t>(1, groups.size())));
    const bool danglingInOrder =
        options.previous &&
        std::is_sorted(options.previous->dangling.begin(), options.previous->dangling.end(),
                       [](const auto& a, const auto& b) { return a.source < b.source; });
    parallel(groups.size(), concurrent, [&](size_t g) {
        for (size_t i : groups[g])
            SourceScan(parts.sources[i], i, options, threads, entryText != nullptr, danglingInOrder,
                       results[i])
                .run();
    });

    // Each source's lists become its runs of the catalog; an unchanged source's runs are the
    // catalog before's.
    std::vector<Runs<Entry>::Run> itemRuns(results.size());
    std::vector<Runs<Catalog::Unresolved>::Run> danglingRuns(results.size());
    parallel(results.size(), threads, [&](size_t i) {
        SourceResult& r = results[i];
        itemRuns[i] = r.sharedItems ? std::move(r.sharedItems)
                                    : std::make_shared<const std::vector<Entry>>(std::move(r.items));
        if (r.sharedDangling) {
            danglingRuns[i] = std::move(r.sharedDangling);
        } else if (!r.dangling.empty()) {
            std::vector<Catalog::Unresolved> list;
            list.reserve(r.dangling.size());
            for (auto& f : r.dangling)
                list.push_back({static_cast<std::int64_t>(i), std::move(f.target), std::move(f.ref)});
            danglingRuns[i] = std::make_shared<const std::vector<Catalog::Unresolved>>(std::move(list));
        }
        r.items = {};
        r.dangling = {};
    });
    parts.items = Runs<Entry>::of(std::move(itemRuns));
    parts.dangling = Runs<Catalog::Unresolved>::of(std::move(danglingRuns));
    for (size_t i = 0; i < results.size(); ++i) {
        SourceResult& r = results[i];
        if (r.sharedRegistry)
            parts.registry.push_back(std::move(r.sharedRegistry));
        else
            parts.registry.push_back(std::move(r.registry));
        parts.revisions.push_back(std::move(r.revision));
        parts.settled.push_back(r.settled);
        parts.walked.push_back(std::move(r.walked));
        for (auto& issue : r.issues)
            parts.issues.push_back(std::move(issue));
        if (r.reused)
            ++parts.reused;
        parts.patched += r.patched;
        if (entryText)
            entryText->push_back(std::move(r.entryText));
        if (options.unwritten && r.unwritten)
            options.unwritten->push_back({i, std::move(*r.unwritten), options.remember});
    }
    return parts;
}

void CatalogScan::writeSnapshots(const Catalog& catalog, const std::vector<UnwrittenSnapshot>& list) {
    const auto bySource = [](const auto& a, const auto& b) { return a.source < b.source; };
    const bool inOrder = std::is_sorted(catalog.dangling.begin(), catalog.dangling.end(), bySource);
    // After a first scan every folder has one to write; each is a file of its own.
    parallel(list.size(), availableCores(), [&](size_t k) {
        const UnwrittenSnapshot& u = list[k];
        if (u.source >= catalog.revisions.size())
            return;
        const auto source = static_cast<std::int64_t>(u.source);
        auto [from, to] = std::equal_range(catalog.items.begin(), catalog.items.end(), source, BySource{});
        const std::vector<Finding> dangling =
            unresolvedOf(catalog, source, inOrder, [](const Reference&) { return true; });
        storeSnapshot(u.file, catalog.revisions[u.source], std::vector<Entry>(from, to), dangling,
                      u.remember);
    });
}

std::shared_ptr<const Catalog> CatalogScan::run(std::vector<Source> sources, const ScanOptions& options) {
    return std::make_shared<const Catalog>(parts(std::move(sources), options));
}

Catalog::Catalog(std::vector<Source> sources, std::optional<fs::path> cacheFolder, bool force)
    : Catalog(CatalogScan::parts(std::move(sources), ScanOptions{std::move(cacheFolder), force, 0})) {}

} // namespace morvo
