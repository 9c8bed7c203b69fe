#pragma once
// Renaming, moving and deleting catalog entries with every reference the catalog knows rewritten.
// Four steps, so a window can show the plan before anything is written: `plan` (reads, writes
// nothing), present it (`Plan::toJson`, `Plan::text`), `apply`, and later `undo`. Every operation
// keeps a journal and the previous bytes of its files in a folder of its own under the backups
// folder; `resolve` mends what a crash left half-done. All of it does file I/O: background only.
#include "base/bytes.h"
#include "base/json.h"
#include "base/result.h"
#include "catalog/catalog.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace morvo {

// Where deleted files go instead of being removed: the desktop's trash. One implementation per
// platform (GIO's for the freedesktop Trash), a fake in tests.
class Trash {
public:
    virtual ~Trash() = default;
    // Moves the file to the trash; an error when it could not (the file then stays where it is).
    virtual Result<void> put(const std::filesystem::path& file) = 0;
};

struct ReorganiseRequest {
    enum class Kind { Move, Delete };
    Kind kind = Kind::Move;
    std::int64_t source = 0;
    std::string from; // an entry's path in the source
    std::string to;   // the new path, for a move (a rename is a move within the same folder)
};

// One string rewritten in one file.
struct TextChange {
    std::string field;   // the JSON path, "Línea N" in scripts, or "assets" key names in the registry
    std::string oldText; // the value as read
    std::string newText;
    size_t offset = 0;       // where the replaced bytes start in the file
    size_t length = 0;       // how many bytes are replaced
    std::string replacement; // the bytes that take their place (escaped for JSON where needed)
    bool reference = true;   // false for a registry member and a sprite's sheet, which are no references
    bool operator==(const TextChange&) const = default;
};

// One file the operation touches: edited in place, moved (and perhaps edited), or sent to the trash.
struct FileChange {
    std::string path;                // where it is now, relative to the source's root
    std::string to;                  // where it goes; equal to `path` when it stays, empty when trashed
    std::string before;              // content digest of the bytes the plan was made from
    std::vector<TextChange> changes; // in file order
    bool operator==(const FileChange&) const = default;
};

// A registry member that changes its key, its path or both.
struct RegistryChange {
    std::string file;
    std::string oldKey, newKey;
    std::string oldPath, newPath;
    bool operator==(const RegistryChange&) const = default;
};

// Everything an operation will do, computed before anything is written.
struct Plan {
    ReorganiseRequest request;
    std::filesystem::path root;
    std::string oldId, newId;
    std::vector<FileChange> files; // by path
    std::vector<RegistryChange> registry;

    // References rewritten, and files written, moved or trashed.
    size_t references() const;
    size_t editedFiles() const;
    // {"operation", "source", "from", "to"?, "id"?, "files": [{"file", "to"?, "trash"?, "changes":
    // [{"field", "old", "new"}]}], "registry": [...], "references", "editedFiles"}.
    Json toJson() const;
    // One line per registry change, moved or trashed file and change, in the current language.
    std::string text() const;
    // What the user is told once it is done: "Renamed hero to hero_old: 14 references in 9 files
    // updated", in the current language.
    std::string summary() const;
};

// A place that uses an entry: a reference's file and field, or the registry file and "assets.KEY".
struct User {
    std::string file;
    std::string field; // as the catalog keeps it ("Línea 12" in scripts)
    // "file · field", the field in the current language.
    std::string text() const;
    bool operator==(const User&) const = default;
};

// Why a plan was refused; `users` lists what still uses an entry that was to be deleted.
struct Refusal {
    std::string reason;
    std::vector<User> users;
    bool operator==(const Refusal&) const = default;
};

// A finished operation, for undo.
struct Applied {
    std::filesystem::path folder; // the operation's own folder under the backups folder
    std::string summary;
};

// What `resolve` did with one operation that a crash left unfinished.
struct Resolution {
    enum class Outcome { RolledBack, UndoCompleted, Failed };
    std::filesystem::path folder;
    Outcome outcome = Outcome::RolledBack;
    std::string summary; // the operation's own summary
    std::string error;   // why it failed, for Failed
    // The notice for the user, in the current language.
    std::string message() const;
};

struct Reorganise {
    Reorganise() = delete;
    // $XDG_DATA_HOME/Morvo Library/Backups, where the editors keep theirs too.
    static std::filesystem::path backupsFolder();
    // Reads the files concerned and computes every change; nothing is written. Refuses when a file
    // changed since `catalog` was scanned.
    static Expected<Plan, Refusal> plan(const Catalog& catalog, const ReorganiseRequest& request);
    // Writes the plan: each file checked against its digest first (one changed file refuses the
    // whole operation before anything is written), backed up, then rewritten through a temporary.
    // Either every file is rewritten or none: a failure half-way puts back what was written.
    static Result<Applied> apply(const Plan& plan, const std::filesystem::path& backups, Trash& trash);
    // Puts every file back as it was before `applied`, byte for byte; refused when one of them
    // changed since.
    static Result<void> undo(const Applied& applied);
    // Whether `undo` would be taken now: the window offers Undo while it is.
    static Result<void> undoable(const Applied& applied);
    // The operations under `backups` that a crash left half-done, each rolled back (or, for an undo,
    // completed). Call it once at start, before any new operation.
    static std::vector<Resolution> resolve(const std::filesystem::path& backups);
};

} // namespace morvo
