/*
 * Turns one requested move or delete into exit status and output. The entry the user named is
 * looked up in the scanned catalog, and exactly one match is needed; it becomes a request that the
 * planner accepts or refuses. An accepted plan is either printed alone or applied and then printed
 * with its outcome. Recovery of an interrupted operation is a separate step, whose messages the
 * caller hands back so that they end up in the JSON document. In JSON form, refusals and failures
 * also go to standard output.
 */
#include "reorganise_cli.h"

#include "base/files.h"
#include "base/language.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace morvo::cli {
namespace fs = std::filesystem;

namespace {

bool writeAll(std::string_view data) {
    return std::fwrite(data.data(), 1, data.size(), stdout) == data.size() && std::fflush(stdout) == 0;
}

// Gives 0 or 3, so callers can return it directly, or let a 3 outrank their own status. errno is
// read right after the failed write, before anything else is written.
int written(std::string_view data) {
    if (writeAll(data))
        return 0;
    std::cerr << "morvo-inventory: " << L("no se pudo escribir la salida: ", "cannot write the output: ")
              << Files::writeCause(errno).value_or(std::strerror(errno)) << "\n";
    return 3;
}

// The sources that hold `path` as an entry (an entry's key "N/path" names one directly); an
// absolute path is taken relative to the root it lies under.
std::vector<std::pair<std::int64_t, std::string>> lookup(const Catalog& catalog, const std::string& path) {
    std::vector<std::pair<std::int64_t, std::string>> out;
    for (const auto& e : catalog.items) {
        const auto& root = catalog.sources[static_cast<size_t>(e.source)].root;
        // The key form lets a user pick one source when several hold the same path.
        if (e.path == path || e.key() == path ||
            (fs::path(path).is_absolute() && root / e.path == fs::path(path)))
            out.emplace_back(e.source, e.path);
    }
    return out;
}

// Makes an absolute destination relative to the source's root: with root /data/art,
// /data/art/a/b.png becomes a/b.png. A path outside the root would start with "..", so it is
// passed on as typed for the planner to judge. The empty destination of a delete is not absolute
// and also passes unchanged.
std::string inSource(const Catalog& catalog, std::int64_t source, const std::string& to) {
    const fs::path root = catalog.sources[static_cast<size_t>(source)].root;
    if (!fs::path(to).is_absolute())
        return to;
    const fs::path relative = fs::path(to).lexically_normal().lexically_relative(root);
    return relative.empty() || relative.string().starts_with("..") ? to : relative.string();
}

int refused(const Refusal& refusal, const ReorganiseOptions& options) {
    if (options.format == Format::Json) {
        Json users = Json::array();
        for (const auto& u : refusal.users)
            users.push_back(Json{{"file", u.file}, {"field", u.field}});
        const int status =
            written(JsonText::write(Json{{"refused", refusal.reason}, {"users", std::move(users)}}) + "\n");
        // An output failure (3) outranks the refusal (1).
        return status ? status : 1;
    }
    std::cerr << "morvo-inventory: " << refusal.reason << "\n";
    for (const auto& u : refusal.users)
        std::cerr << "  " << u.text() << "\n";
    return 1;
}

} // namespace

Json ReorganiseCommand::resolve(const ReorganiseOptions& options) {
    Json resolved = Json::array();
    for (const auto& r : Reorganise::resolve(Reorganise::backupsFolder())) {
        resolved.push_back(r.message());
        // In JSON form nothing is printed here; the messages travel in the returned list and
        // appear under "resolved".
        if (options.format != Format::Json)
            std::cerr << "morvo-inventory: " << r.message() << "\n";
    }
    return resolved;
}

int ReorganiseCommand::run(const Catalog& catalog, const ReorganiseOptions& options, Trash& trash,
                           Json resolved) {
    const auto found = lookup(catalog, options.from);
    if (found.size() != 1) {
        std::string reason = found.empty() ? L("Ningún recurso del catálogo está en " + options.from + ".",
                                               "No catalog entry is at " + options.from + ".")
                                           : L("Varias fuentes tienen " + options.from + "; use la clave:",
                                               "Several sources have " + options.from + "; give the key:");
        for (const auto& [source, path] : found)
            reason += " " + std::to_string(source) + "/" + path;
        return refused(Refusal{reason, {}}, options);
    }
    // From here on `from` is the path inside its source, whichever of the accepted forms the user
    // typed.
    const auto [source, from] = found.front();
    const ReorganiseRequest request{options.kind, source, from, inSource(catalog, source, options.to)};
    auto plan = Reorganise::plan(catalog, request);
    if (!plan)
        return refused(plan.error(), options);

    if (options.dryRun) {
        if (options.format == Format::Json) {
            Json out = plan->toJson();
            out["applied"] = false;
            return written(JsonText::write(out) + "\n");
        }
        return written(plan->text() +
                       L("(prueba: no se escribió nada)\n", "(dry run: nothing was written)\n"));
    }

    // The backups folder must be the one resolve() reads, or a later run would not find what an
    // interrupted operation left there.
    auto applied = Reorganise::apply(*plan, Reorganise::backupsFolder(), trash);
    if (options.format == Format::Json) {
        Json out = plan->toJson();
        out["applied"] = applied.has_value();
        out["resolved"] = std::move(resolved);
        if (applied) {
            out["summary"] = applied->summary;
            out["backup"] = applied->folder.string();
        } else {
            out["error"] = applied.error().text;
        }
        const int status = written(JsonText::write(out) + "\n");
        // A failed apply still prints its full document with "error", then returns 1, unless the
        // writing itself failed with 3.
        return status ? status : applied ? 0 : 1;
    }
    if (!applied) {
        std::cerr << "morvo-inventory: " << applied.error().text << "\n";
        return 1;
    }
    return written(plan->text() + applied->summary + "\n");
}

} // namespace morvo::cli
