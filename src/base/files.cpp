#include "base/files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morvo {
namespace fs = std::filesystem;

namespace {

Error systemError(int err) { return Error{std::strerror(err)}; }

} // namespace

std::optional<Bytes> Files::read(const fs::path& path, size_t cap) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > cap) {
        ::close(fd);
        return std::nullopt;
    }
    Bytes out(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (true) {
        if (got == out.size()) {
            // The file may have grown since fstat; read on, within the cap.
            if (out.size() >= cap + 1) break;
            out.resize(std::min(cap + 1, out.size() + 65536));
        }
        ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got > cap) return std::nullopt;
    out.resize(got);
    return out;
}

std::optional<std::string> Files::readText(const fs::path& path, size_t cap) {
    auto b = read(path, cap);
    if (!b) return std::nullopt;
    return toText(*b);
}

Result<void> Files::writeAtomic(const fs::path& path, ByteView data, mode_t mode) {
    fs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return fail(systemError(errno));
    auto abandon = [&](int err) {
        ::close(fd);
        ::unlink(tmpl.c_str());
        return fail(systemError(err));
    };
    struct stat st{};
    mode_t finalMode = mode;
    if (::stat(path.c_str(), &st) == 0) finalMode = st.st_mode & 07777;
    if (::fchmod(fd, finalMode) != 0) return abandon(errno);
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon(errno);
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) return abandon(errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        return fail(systemError(err));
    }
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        return fail(systemError(err));
    }
    return {};
}

Result<void> Files::makeFolders(const fs::path& path, mode_t mode) {
    std::error_code ec;
    fs::path partial;
    for (const auto& part : path) {
        partial /= part;
        if (partial == partial.root_path()) continue;
        if (::mkdir(partial.c_str(), mode) == 0) {
            ::chmod(partial.c_str(), mode); // the umask must not loosen or tighten what was asked
            continue;
        }
        if (errno != EEXIST) return fail(systemError(errno));
    }
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return fail(systemError(errno));
    if (!S_ISDIR(st.st_mode)) return fail(systemError(ENOTDIR));
    return {};
}

fs::path Files::home() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (auto* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

static fs::path xdg(const char* var, const char* fallback) {
    if (const char* v = std::getenv(var); v && *v == '/') return v;
    return Files::home() / fallback;
}

fs::path Files::configHome() { return xdg("XDG_CONFIG_HOME", ".config"); }
fs::path Files::dataHome() { return xdg("XDG_DATA_HOME", ".local/share"); }
fs::path Files::cacheHome() { return xdg("XDG_CACHE_HOME", ".cache"); }

} // namespace morvo
