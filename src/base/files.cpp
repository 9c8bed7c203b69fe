/*
 * Reads, writes and moves whole files with POSIX calls and turns errno into error texts.
 * `writeAtomic` and `writeNew` share `writeThrough`, which fills a hidden temporary beside the
 * target, gives it the final name and then flushes the folder. Errors carry only text, so
 * `writeFailure` and `unconfirmed` recognise a cause by comparing wording. The process-wide state
 * is the start time, which tells old temporaries from current ones, and the replaceable folder
 * flush.
 */
#include "base/files.h"

#include "base/language.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace morvo {
namespace fs = std::filesystem;

namespace {

Error systemError(int err) {
    return Error{std::strerror(err)};
}

// A failed write: the user's words for the causes they can act on, else the system's.
Error writeError(int err) {
    auto cause = Files::writeCause(err);
    return cause ? Error{std::move(*cause)} : systemError(err);
}

// The errno values `writeCause` has words for. `writeFailure` tries each of them, so a case added
// to that switch must be added here too.
constexpr int writeCauses[] = {ENOSPC, EDQUOT, EROFS, EACCES, EPERM, EIO};

Error tooLarge(size_t cap) {
    return Error{"The file is larger than " + std::to_string(cap) + " bytes."};
}

// Taken when the program starts: temporaries older than this belong to an earlier, ended run.
const timespec processStart = [] {
    // Wall-clock time, because it is compared with file modification times; a monotonic clock
    // counts from another origin.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
}();

// Strictly earlier, with nanoseconds deciding only when the seconds are equal: for a start of 100
// s 500 ns, 100 s 499 ns is before it and 100 s 500 ns is not.
bool beforeStart(const timespec& t) {
    return t.tv_sec < processStart.tv_sec ||
           (t.tv_sec == processStart.tv_sec && t.tv_nsec < processStart.tv_nsec);
}

// Null stands for `Files::syncFolder`. Atomic, so it can be replaced while another thread writes.
std::atomic<Files::FolderSync> folderSync{nullptr};

std::string unconfirmedText() {
    return L("El archivo se escribió, pero el disco no confirmó que quedara guardado de forma segura.",
             "The file was written, but the disk did not confirm that it is stored safely.");
}

// The folder flush after the rename: the new file already has its name whatever it answers.
Result<void> syncAfterRename(const fs::path& dir) {
    const Files::FolderSync sync = folderSync.load();
    // The flush's own error is replaced by the one text that `unconfirmed` looks for; passing the
    // cause on would make the write look as if the old file were still there.
    if (auto synced = sync ? sync(dir) : Files::syncFolder(dir); !synced)
        return fail(unconfirmedText());
    return {};
}

// ".a.txt.morvo-partial-x1" and ".morvo-partial-x1" both match; "a.txt.morvo-partial-x1" does not,
// for want of the leading dot.
bool isPartial(std::string_view name) {
    return name.starts_with('.') &&
           name.find("." + std::string(Files::partialMark)) != std::string_view::npos;
}

} // namespace

Result<Bytes> Files::read(const fs::path& path, size_t cap, CallSite caller) {
    BlockingCall blocking("Files::read", path.native(), caller);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(systemError(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Kept before `close`, which may overwrite errno.
        int err = errno;
        ::close(fd);
        return fail(systemError(err));
    }
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > cap) {
        ::close(fd);
        return fail(S_ISREG(st.st_mode) ? tooLarge(cap) : systemError(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
    }
    Bytes out(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (true) {
        if (got == out.size()) {
            // The file may have grown since fstat; read on, within the cap.
            if (out.size() >= cap + 1)
                break;
            // One byte beyond the cap is enough to prove a file too large. With a cap of 10, a
            // 10-byte file fills its buffer, gets one more byte of room, reads 0 and is accepted;
            // an eleventh byte would make `got` 11 and refuse it. A file that reports size 0 gets
            // its first buffer here.
            out.resize(std::min(cap + 1, out.size() + 65536));
        }
        ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int err = errno;
            ::close(fd);
            return fail(systemError(err));
        }
        // There is room in the buffer at this point, so zero can only mean the end of the file.
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got > cap)
        return fail(tooLarge(cap));
    out.resize(got);
    return out;
}

Result<std::string> Files::readText(const fs::path& path, size_t cap, CallSite caller) {
    return toText(MORVO_TRY(read(path, cap, caller)));
}

std::string Files::partialName(std::string_view name) {
    // "a.txt" gives ".a.txt.morvo-partial-"; the caller adds a unique ending.
    return "." + std::string(name) + "." + std::string(partialMark);
}

size_t Files::removeStale(const fs::path& folder, CallSite caller) {
    BlockingCall blocking("Files::removeStale", folder.native(), caller);
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    size_t removed = 0;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path entry = it->path();
        if (!isPartial(entry.filename().native()))
            continue;
        struct stat st {};
        // `lstat` judges a link by its own time, not its target's. An entry that has vanished
        // meanwhile is skipped.
        if (::lstat(entry.c_str(), &st) != 0 || !beforeStart(st.st_mtim))
            continue;
        // A separate code from `ec`, which ends the loop: one entry that cannot be removed must
        // not stop the others.
        std::error_code gone;
        // A staging folder is removed with its contents; a link is removed, never followed.
        if (S_ISDIR(st.st_mode) ? fs::remove_all(entry, gone) > 0 : fs::remove(entry, gone))
            ++removed;
    }
    return removed;
}

std::optional<std::string> Files::writeCause(int err) {
    switch (err) {
    case ENOSPC:
    case EDQUOT:
        return L("El disco está lleno.", "The disk is full.");
    case EROFS:
        return L("El disco es de solo lectura.", "The disk is read-only.");
    case EACCES:
    case EPERM:
        return L("No tienes permiso para escribir en esa carpeta.",
                 "You do not have permission to write there.");
    case EIO:
        return L("Error de entrada/salida: no se pudo escribir en el disco.",
                 "Input/output error: the disk could not be written.");
    default:
        return std::nullopt;
    }
}

std::string Files::writeFailure(const Error& error, std::string otherwise) {
    if (unconfirmed(error))
        return error.text; // the file did change: no other text would be true
    // Each text is built anew for the comparison, so a match needs the same wording as when the
    // error was made.
    for (int err : writeCauses)
        if (error.text == writeCause(err))
            return error.text;
    return otherwise;
}

bool Files::unconfirmed(const Error& error) {
    return error.text == unconfirmedText();
}

void Files::setFolderSync(FolderSync sync) {
    folderSync.store(sync);
}

Result<void> Files::syncFolder(const fs::path& folder, CallSite caller) {
    BlockingCall blocking("Files::syncFolder", folder.native(), caller);
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail(systemError(errno));
    // Some file systems cannot flush a folder (EINVAL); there is nothing more to do on those.
    const bool synced = ::fsync(fd) == 0 || errno == EINVAL;
    const int err = errno;
    ::close(fd);
    if (!synced)
        return fail(writeError(err));
    return {};
}

namespace {

// writeAtomic and writeNew: the bytes in a flushed temporary that then takes the name, replacing
// what is there or only when nothing is.
Result<void> writeThrough(const fs::path& path, ByteView data, mode_t mode, Files::Flush flush, bool replace,
                          Files::Stale stale = Files::Stale::Remove) {
    // A bare file name has an empty parent, meaning the working folder. The temporary must share
    // the target's folder because a rename cannot cross file systems.
    fs::path dir = path.parent_path();
    if (dir.empty())
        dir = ".";
    if (stale == Files::Stale::Remove)
        (void)Files::removeStale(dir); // leftovers of a killed run; how many is of no interest here
    // `mkstemp` writes the unique ending into `tmpl` itself, so from then on `tmpl` is the real
    // name that the rename and the clean-up use.
    std::string tmpl = (dir / (Files::partialName(path.filename().string()) + "XXXXXX")).string();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0)
        return fail(writeError(errno));
    // For failures while `fd` is still open. The error comes in as an argument, read from errno
    // before `close` and `unlink` can change it.
    auto abandon = [&](int err) {
        ::close(fd);
        ::unlink(tmpl.c_str());
        return fail(writeError(err));
    };
    struct stat st {};
    mode_t finalMode = mode;
    if (::stat(path.c_str(), &st) == 0)
        finalMode = st.st_mode & 07777;
    // `mkstemp` creates the file for its owner alone; `fchmod` sets the wanted mode before the
    // name is taken, and the umask does not affect it.
    if (::fchmod(fd, finalMode) != 0)
        return abandon(errno);
    size_t done = 0;
    // `write` may take only part of the data, so each round goes on from what is done.
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return abandon(errno);
        }
        done += static_cast<size_t>(n);
    }
    // Must come before the rename: otherwise a power cut could leave the final name on a file
    // whose contents never reached the disk.
    if (flush == Files::Flush::Disk && ::fsync(fd) != 0)
        return abandon(errno);
    // `close` can still report a delayed write error. The descriptor must not be closed a second
    // time, so `abandon` is not used here.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        return fail(writeError(err));
    }
    if (!replace) {
        auto moved = Files::moveNew(tmpl, path);
        if (!moved)
            ::unlink(tmpl.c_str());
        // A successful move with `Flush::Disk` goes on to the folder flush below, as a replacing
        // rename does.
        if (!moved || flush == Files::Flush::None)
            return moved;
    } else if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        return fail(writeError(err));
    }
    // Without this the rename itself may be lost on a power cut, leaving the old file.
    return flush == Files::Flush::Disk ? syncAfterRename(dir) : Result<void>{};
}

} // namespace

Result<void> Files::moveNew(const fs::path& from, const fs::path& to, CallSite caller) {
    BlockingCall blocking("Files::moveNew", to.native(), caller);
    // The check for an existing name and the rename are one step in the kernel, so no other
    // process can take the name in between.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return {};
    // These two mean that the flag or the call is not supported. Other errors, EEXIST among them,
    // are final.
    if (errno != EINVAL && errno != ENOSYS)
        return fail(writeError(errno));
    // File systems without the flag: a link fails as well when the name is taken.
    if (::link(from.c_str(), to.c_str()) != 0)
        return fail(writeError(errno));
    ::unlink(from.c_str());
    return {};
}

Result<void> Files::writeAtomic(const fs::path& path, ByteView data, mode_t mode, Flush flush, Stale stale,
                                CallSite caller) {
    BlockingCall blocking("Files::writeAtomic", path.native(), caller);
    return writeThrough(path, data, mode, flush, true, stale);
}

Result<void> Files::writeNew(const fs::path& path, ByteView data, mode_t mode, CallSite caller) {
    BlockingCall blocking("Files::writeNew", path.native(), caller);
    return writeThrough(path, data, mode, Flush::Disk, false);
}

Result<void> Files::makeFolders(const fs::path& path, mode_t mode, CallSite caller) {
    BlockingCall blocking("Files::makeFolders", path.native(), caller);
    std::error_code ec;
    fs::path partial;
    // "/a/b" is walked as "/", "/a", "/a/b"; the root is skipped, and folders already there keep
    // their mode.
    for (const auto& part : path) {
        partial /= part;
        if (partial == partial.root_path())
            continue;
        if (::mkdir(partial.c_str(), mode) == 0) {
            ::chmod(partial.c_str(), mode); // the umask must not loosen or tighten what was asked
            continue;
        }
        if (errno != EEXIST)
            return fail(systemError(errno));
    }
    // EEXIST above is also what a plain file of that name gives, so the final path is checked.
    // `stat` follows links, so a link to a folder is accepted.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return fail(systemError(errno));
    if (!S_ISDIR(st.st_mode))
        return fail(systemError(ENOTDIR));
    return {};
}

fs::path Files::home() {
    // An empty HOME counts as unset; the account's entry in the user database comes next.
    if (const char* h = std::getenv("HOME"); h && *h)
        return h;
    if (auto* pw = ::getpwuid(::getuid()); pw && pw->pw_dir)
        return pw->pw_dir;
    return "/";
}

// A value that is empty or relative is ignored in favour of the default under the home folder.
static fs::path xdg(const char* var, const char* fallback) {
    if (const char* v = std::getenv(var); v && *v == '/')
        return v;
    return Files::home() / fallback;
}

fs::path Files::configHome() {
    return xdg("XDG_CONFIG_HOME", ".config");
}
fs::path Files::dataHome() {
    return xdg("XDG_DATA_HOME", ".local/share");
}
fs::path Files::cacheHome() {
    return xdg("XDG_CACHE_HOME", ".cache");
}

} // namespace morvo
