// Writing a plan all or nothing, undoing it, and mending what a crash left: each operation has a
// folder under the backups folder with the previous bytes of its files and a journal that says how
// far it got.
#include "base/digest.h"
#include "base/files.h"
#include "base/language.h"
#include "base/uuid.h"
#include "catalog/reorganise.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>

namespace morvo {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view journalName = "journal.json";
constexpr std::string_view folderPrefix = "reorganise-";
constexpr size_t largest = 67'108'864;

// What is dropped here is not the user's to act on, but is kept for whoever looks at stderr.
void note(const std::string& what) {
    std::fprintf(stderr, "morvo: reorganise: %s\n", what.c_str());
}

// "writing": files may be half-way, roll back; "done": finished, undo possible; "undoing": an undo
// may be half-way, finish it; "undone": nothing more to do.
enum class State { Writing, Done, Undoing, Undone };

std::string_view stateName(State s) {
    switch (s) {
    case State::Writing:
        return "writing";
    case State::Done:
        return "done";
    case State::Undoing:
        return "undoing";
    case State::Undone:
        return "undone";
    }
    return "undone";
}

struct JournalFile {
    std::string path; // relative to the root
    std::string to;   // the same when edited in place, another path when moved, empty when trashed
    std::string before, after;
    std::string backup; // file name in the operation's folder
};

struct Journal {
    fs::path root;
    State state = State::Writing;
    std::string summary;
    std::vector<JournalFile> files;

    Json toJson() const {
        Json list = Json::array();
        for (const auto& f : files)
            list.push_back(Json{{"path", f.path},
                                {"to", f.to},
                                {"before", f.before},
                                {"after", f.after},
                                {"backup", f.backup}});
        return Json{{"version", 1},
                    {"root", root.string()},
                    {"state", stateName(state)},
                    {"summary", summary},
                    {"files", std::move(list)}};
    }

    static std::optional<Journal> fromJson(const Json& v) {
        Journal j;
        try {
            if (v.at("version").get<int>() != 1)
                return std::nullopt;
            j.root = v.at("root").get<std::string>();
            const std::string state = v.at("state").get<std::string>();
            bool known = false;
            for (State s : {State::Writing, State::Done, State::Undoing, State::Undone})
                if (stateName(s) == state)
                    j.state = s, known = true;
            if (!known || !j.root.is_absolute())
                return std::nullopt;
            j.summary = v.at("summary").get<std::string>();
            for (const auto& f : v.at("files"))
                j.files.push_back(JournalFile{f.at("path").get<std::string>(), f.at("to").get<std::string>(),
                                              f.at("before").get<std::string>(),
                                              f.at("after").get<std::string>(),
                                              f.at("backup").get<std::string>()});
        } catch (const Json::exception&) {
            return std::nullopt;
        }
        for (const auto& f : j.files)
            if (f.path.empty() || f.path.starts_with('/') || f.path.find("..") != std::string::npos ||
                f.to.starts_with('/') || f.to.find("..") != std::string::npos ||
                f.backup.find('/') != std::string::npos || f.backup.empty())
                return std::nullopt;
        return j;
    }
};

Result<void> save(const fs::path& folder, const Journal& journal) {
    return Files::writeAtomic(folder / journalName, JsonText::write(journal.toJson()), 0600);
}

Result<Journal> load(const fs::path& folder) {
    auto text = MORVO_TRY(Files::readText(folder / journalName, largest));
    auto value = JsonText::parse(text);
    auto journal = value ? Journal::fromJson(*value) : std::nullopt;
    if (!journal)
        return fail(L("El diario de la operación no es válido.", "The operation's journal is not valid."));
    return std::move(*journal);
}

// The digest of the file now, or none when there is no regular file there.
std::optional<std::string> digestOf(const fs::path& path) {
    auto bytes = Files::read(path, largest);
    if (!bytes)
        return std::nullopt;
    return Digest::content(*bytes);
}

bool present(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

Result<void> removeOurs(const fs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return fail(path.string() + ": " + std::strerror(errno));
    return Files::syncFolder(path.parent_path());
}

// Puts every file of the journal back as its backup has it. Each step looks at what is there, so it
// may run again after a crash of its own and still ends with the files as they were.
Result<void> putBack(const fs::path& folder, const Journal& journal) {
    for (auto f = journal.files.rbegin(); f != journal.files.rend(); ++f) {
        const fs::path original = journal.root / f->path;
        if (digestOf(original) != f->before) {
            auto bytes = Files::read(folder / f->backup, largest);
            if (!bytes)
                return fail(
                    L("Falta la copia de " + f->path + ".", "The backup of " + f->path + " is missing."));
            if (auto made = Files::makeFolders(original.parent_path()); !made)
                return made;
            MORVO_TRY_VOID(Files::writeAtomic(original, *bytes));
        }
        // A moved file's new name goes only when it holds what this operation wrote there.
        if (!f->to.empty() && f->to != f->path) {
            const fs::path moved = journal.root / f->to;
            if (present(moved) && digestOf(moved) == f->after)
                MORVO_TRY_VOID(removeOurs(moved));
        }
    }
    return {};
}

std::string backupName(size_t i, const std::string& path) {
    const auto slash = path.rfind('/');
    return std::to_string(i) + "-" + (slash == std::string::npos ? path : path.substr(slash + 1));
}

std::string replaced(std::string text, const FileChange& file) {
    for (auto c = file.changes.rbegin(); c != file.changes.rend(); ++c)
        text.replace(c->offset, c->length, c->replacement);
    return text;
}

Result<void> writeOne(const Journal& journal, const JournalFile& f, const std::string& bytes, Trash& trash) {
    const fs::path original = journal.root / f.path;
    // The last look before the write: someone may have saved the file since the check.
    if (digestOf(original) != f.before)
        return fail(L(f.path + " cambió mientras se escribía la operación.",
                      f.path + " changed while the operation was being written."));
    if (f.to.empty())
        return trash.put(original);
    // Edits in place are flushed together once all are written (see apply).
    if (f.to == f.path)
        return Files::writeAtomic(original, bytes, 0644, Files::Flush::None, Files::Stale::Kept);
    const fs::path moved = journal.root / f.to;
    MORVO_TRY_VOID(Files::makeFolders(moved.parent_path()));
    // A file that moves unchanged is only renamed; one that changes too is written in full first.
    if (f.after == f.before)
        return Files::moveNew(original, moved);
    MORVO_TRY_VOID(Files::writeNew(moved, asBytes(bytes)));
    return removeOurs(original);
}

// One flush of each disk that holds one of `folders`, for the files and names written there
// without a flush of their own: a few hundred files flushed one by one take the disk seconds.
Result<void> flushDisks(const std::vector<fs::path>& folders) {
    std::set<dev_t> flushed;
    for (const auto& folder : folders) {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return fail(folder.string() + ": " + std::strerror(errno));
        struct stat st {};
        const bool seen = ::fstat(fd, &st) == 0 && !flushed.insert(st.st_dev).second;
        const int result = seen ? 0 : ::syncfs(fd);
        const int err = errno;
        ::close(fd);
        if (result != 0)
            return fail(Files::writeCause(err).value_or(std::strerror(err)));
    }
    return {};
}

} // namespace

Result<Applied> Reorganise::apply(const Plan& plan, const fs::path& backups, Trash& trash) {
    // Every file read and checked before anything is written.
    std::vector<std::string> originals, results;
    Journal journal;
    journal.root = plan.root;
    journal.summary = plan.summary();
    for (size_t i = 0; i < plan.files.size(); ++i) {
        const FileChange& f = plan.files[i];
        auto bytes = Files::readText(plan.root / f.path, largest);
        if (!bytes || Digest::content(*bytes) != f.before)
            return fail(L(f.path + " cambió después del escaneo; no se escribió nada.",
                          f.path + " changed since the scan; nothing was written."));
        if (!f.to.empty() && f.to != f.path && present(plan.root / f.to))
            return fail(L("Ya hay un archivo en " + f.to + "; no se escribió nada.",
                          "There is already a file at " + f.to + "; nothing was written."));
        std::string result = replaced(*bytes, f);
        journal.files.push_back(JournalFile{
            f.path, f.to, f.before, f.to.empty() ? "" : Digest::content(result), backupName(i, f.path)});
        originals.push_back(std::move(*bytes));
        results.push_back(std::move(result));
    }

    const auto stamp =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const fs::path folder =
        backups / (std::string(folderPrefix) + std::to_string(stamp) + "-" + Uuid::random());
    auto why = [](const Error& e) {
        return Error{Files::writeFailure(e, e.text) + L("; no se cambió nada.", "; nothing was changed.")};
    };
    if (auto made = Files::makeFolders(folder, 0700); !made)
        return fail(why(made.error()));
    // The backups, then the journal, then the files: a journal exists only once every backup is on
    // the disk. The backups go into a folder of their own that nothing reads before the journal, so
    // they are flushed together.
    for (size_t i = 0; i < journal.files.size(); ++i)
        if (auto kept = Files::writeAtomic(folder / journal.files[i].backup, asBytes(originals[i]), 0600,
                                           Files::Flush::None, Files::Stale::Kept);
            !kept)
            return fail(why(kept.error()));
    if (auto flushed = flushDisks({folder}); !flushed)
        return fail(why(flushed.error()));
    if (auto saved = save(folder, journal); !saved)
        return fail(why(saved.error()));

    // Every file is written through a temporary renamed over it; edits in place and plain renames
    // are then flushed together before the journal says done. Until it does, a crash or a power
    // loss is rolled back from the backups, whatever state it left a file in.
    std::vector<fs::path> touched;
    for (const auto& f : journal.files)
        for (const auto& path : {f.path, f.to})
            if (!path.empty())
                touched.push_back((journal.root / path).parent_path());
    // Temporaries a killed run left are cleared once per folder, not before each of its files.
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    for (const auto& dir : touched)
        Files::removeStale(dir);
    for (size_t i = 0; i <= journal.files.size(); ++i) {
        auto written = i < journal.files.size() ? writeOne(journal, journal.files[i], results[i], trash)
                                                : flushDisks(touched);
        if (!written) {
            std::string text = Files::writeFailure(written.error(), written.error().text);
            if (auto back = putBack(folder, journal); !back) {
                note("roll back after a failed write: " + back.error().text);
                return fail(text +
                            L("; no se pudo volver atrás del todo, las copias están en ",
                              "; it could not all be put back, the copies are in ") +
                            folder.string());
            }
            journal.state = State::Undone;
            if (auto saved = save(folder, journal); !saved)
                note("journal not marked undone: " + saved.error().text);
            return fail(text + L("; no se cambió nada.", "; nothing was changed."));
        }
    }
    journal.state = State::Done;
    if (auto saved = save(folder, journal); !saved) {
        // Not known to be done, so it is not: the next start would roll it back anyway.
        std::string text = Files::writeFailure(saved.error(), saved.error().text);
        if (auto back = putBack(folder, journal); back) {
            journal.state = State::Undone;
            if (auto again = save(folder, journal); !again)
                note("journal not marked undone: " + again.error().text);
        }
        return fail(text + L("; no se cambió nada.", "; nothing was changed."));
    }
    return Applied{folder, journal.summary};
}

namespace {

Result<void> undoableNow(const Journal& journal) {
    if (journal.state != State::Done)
        return fail(L("Esta operación ya no se puede deshacer.", "This operation can no longer be undone."));
    for (const auto& f : journal.files) {
        const bool same = f.to.empty() ? !present(journal.root / f.path)
                          : f.to == f.path
                              ? digestOf(journal.root / f.path) == f.after
                              : digestOf(journal.root / f.to) == f.after && !present(journal.root / f.path);
        if (!same)
            return fail(L((f.to.empty() ? f.path : f.to) + " cambió después; deshacer lo perdería.",
                          (f.to.empty() ? f.path : f.to) + " changed since; undoing would lose that."));
    }
    return {};
}

} // namespace

Result<void> Reorganise::undoable(const Applied& applied) {
    return undoableNow(MORVO_TRY(load(applied.folder)));
}

Result<void> Reorganise::undo(const Applied& applied) {
    Journal journal = MORVO_TRY(load(applied.folder));
    MORVO_TRY_VOID(undoableNow(journal));
    journal.state = State::Undoing;
    MORVO_TRY_VOID(save(applied.folder, journal));
    MORVO_TRY_VOID(putBack(applied.folder, journal));
    journal.state = State::Undone;
    return save(applied.folder, journal);
}

std::vector<Resolution> Reorganise::resolve(const fs::path& backups) {
    std::vector<Resolution> out;
    std::error_code ec;
    std::vector<fs::path> folders;
    for (fs::directory_iterator it(backups, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with(folderPrefix) && present(it->path() / journalName))
            folders.push_back(it->path());
    std::sort(folders.begin(), folders.end());
    for (const auto& folder : folders) {
        auto journal = load(folder);
        if (!journal) {
            out.push_back(Resolution{folder, Resolution::Outcome::Failed, "", journal.error().text});
            continue;
        }
        if (journal->state == State::Done || journal->state == State::Undone)
            continue;
        const auto outcome = journal->state == State::Writing ? Resolution::Outcome::RolledBack
                                                              : Resolution::Outcome::UndoCompleted;
        // Temporaries the killed process left beside the files go first.
        for (const auto& f : journal->files)
            for (const auto& path : {f.path, f.to})
                if (!path.empty())
                    Files::removeStale((journal->root / path).parent_path());
        auto back = putBack(folder, *journal);
        if (back) {
            journal->state = State::Undone;
            back = save(folder, *journal);
        }
        out.push_back(
            back ? Resolution{folder, outcome, journal->summary, ""}
                 : Resolution{folder, Resolution::Outcome::Failed, journal->summary, back.error().text});
    }
    return out;
}

} // namespace morvo
