/*
 * Finds project folders and reads files inside them by relative path. `defaults` lists the known
 * folders that contain a marker file, and `select` turns one given folder into the same kind of
 * `Source`. Reading is a chain: `json` calls `data`, which calls `file`, and a refusal at one step
 * comes back as an empty optional from the steps after it. `file` judges the path and what lies
 * there by name, then `data` repeats the type and size checks on the open descriptor.
 */
#include "catalog/records.h"

#include "base/files.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morvo {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view projectNames[] = {"Lumenreach", "Ferrowake", "Saltmarsh"};
constexpr std::string_view projectMarker = "project.quon.json";

fs::path baseFolder() {
    return Files::home() / "Work" / "Quon";
}

// Any kind of file-system entry counts, a dangling symbolic link included.
bool entryExists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// An absolute path without empty and "." components; ".." is kept as written.
std::string normalised(std::string_view path) {
    std::string out;
    size_t i = 0;
    // The bound is inclusive so that the piece after the last slash is handled too, even when
    // empty: "a//./b/" gives the pieces "a", "", ".", "b" and "", and the result is "/a/b".
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos)
            j = path.size();
        std::string_view piece = path.substr(i, j - i);
        if (!piece.empty() && piece != ".") {
            out.push_back('/');
            out.append(piece);
        }
        i = j + 1;
    }
    return out.empty() ? "/" : out;
}

// `realpath` needs every component to exist, so an empty result also means that the path is
// missing.
std::optional<std::string> resolved(const std::string& path) {
    char buffer[PATH_MAX];
    if (!::realpath(path.c_str(), buffer))
        return std::nullopt;
    return std::string(buffer);
}

} // namespace

std::vector<Source> Source::defaults() {
    std::vector<Source> out;
    fs::path base = baseFolder();
    for (std::string_view name : projectNames) {
        fs::path folder = base / std::string(name) / "game";
        if (entryExists(folder / projectMarker))
            out.push_back(Source{std::string(name), folder, true, false});
    }
    std::vector<fs::path> children;
    std::error_code ec;
    // If the folder cannot be opened, `ec` is set and the loop below is skipped, so the sources
    // found so far are still returned.
    fs::directory_iterator it(base / "MorvoSamples", ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!name.starts_with("."))
            children.push_back(it->path());
    }
    // Directory iteration has no defined order; sorting keeps the list the same from one call to
    // the next.
    std::sort(children.begin(), children.end(),
              [](const fs::path& a, const fs::path& b) { return a.string() < b.string(); });
    for (const auto& child : children) {
        std::string name = child.filename().string();
        if (name == "MorvoKit")
            continue;
        if (entryExists(child / "client" / "screen.ts"))
            out.push_back(Source{name, child, true, false});
    }
    return out;
}

Source Source::select(const fs::path& folder) {
    std::string clean = normalised(folder.string());
    fs::path r;
    if (auto real = resolved(clean)) {
        r = *real;
    } else {
        std::error_code ec;
        // The folder may not exist, where `realpath` fails; this resolves the part that does exist
        // and tidies the rest as text.
        r = fs::weakly_canonical(fs::path(clean), ec);
        if (ec)
            r = fs::path(clean).lexically_normal();
        // With a trailing slash, `filename()` would be empty and the source would lose its name.
        // The size test keeps "/" itself.
        std::string s = r.string();
        while (s.size() > 1 && s.back() == '/')
            s.pop_back();
        r = s;
    }
    // For "/x/Saltmarsh/game" the name comes from the parent, "Saltmarsh". Picking "/x/Saltmarsh"
    // gives the same name, and also the same root when the marker lies in its "game" folder.
    std::string name = r.filename().string();
    if (name == "game")
        name = r.parent_path().filename().string();
    fs::path g = r / "game";
    fs::path root = entryExists(g / projectMarker) ? g : r;
    return Source{name, root, false, false};
}

std::optional<fs::path> Source::file(std::string_view path) const {
    if (path.empty() || path.starts_with("/"))
        return std::nullopt;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos)
            j = path.size();
        // Whole pieces are compared, so "a/../b" is refused while a name such as "a..b" passes.
        if (path.substr(i, j - i) == "..")
            return std::nullopt;
        i = j + 1;
    }
    std::string rootPath = root.string();
    while (rootPath.size() > 1 && rootPath.ends_with('/'))
        rootPath.pop_back();
    if (!rootPath.starts_with("/"))
        return std::nullopt;
    std::string c = normalised(rootPath + "/" + std::string(path));
    // The slash at the end keeps "/data/app2/x" from counting as inside "/data/app". The length
    // test matters for the root "/": there the path "." becomes "/", which equals the prefix and
    // names no file.
    std::string prefix = rootPath == "/" ? rootPath : rootPath + "/";
    if (!c.starts_with(prefix) || c.size() == prefix.size())
        return std::nullopt;
    // Any symbolic link on the way, the root included, makes the resolved path differ.
    auto real = resolved(c);
    if (!real || *real != c)
        return std::nullopt;
    struct stat st {};
    if (::lstat(c.c_str(), &st) != 0)
        return std::nullopt;
    if (!S_ISREG(st.st_mode) || st.st_size < 0 || st.st_size > largestFile)
        return std::nullopt;
    return fs::path(c);
}

std::optional<Bytes> Source::data(std::string_view path) const {
    auto location = file(path);
    if (!location)
        return std::nullopt;
    // Opened without following a link, and checked again on the open file, so a file swapped
    // after the checks above is not read.
    int fd = ::open(location->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 || st.st_size > largestFile) {
        ::close(fd);
        return std::nullopt;
    }
    // The buffer is sized from the open descriptor, not from the earlier check by name, so the
    // size limit holds for the file actually read.
    Bytes out(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    // A file that shrank meanwhile gives what is there; one that grew is read up to its checked size.
    out.resize(got);
    return out;
}

std::optional<Json> Source::json(std::string_view path) const {
    auto bytes = data(path);
    if (!bytes)
        return std::nullopt;
    // The JSON reader takes a NUL byte as the end of the text; valid JSON never holds one.
    if (std::find(bytes->begin(), bytes->end(), std::uint8_t{0}) != bytes->end())
        return std::nullopt;
    auto value = JsonText::parse(asText(*bytes));
    if (!value || !value->is_object())
        return std::nullopt;
    return value;
}

} // namespace morvo
