// A catalog entry's backups: listed with their dates and sizes, and one written back over the file.
#include "app/app.h"

#include "base/digest.h"
#include "base/files.h"
#include "base/language.h"
#include "editor/backups.h"
#include "editor/studio.h"

namespace morvo {

namespace {

// The entry's source number is an index into the catalog's sources: with three sources, 0 to 2 are
// accepted, while -1 or 3 gives null. The pointer leads into the catalog, so it is valid only
// while that catalog lives.
const Source* sourceOf(const Catalog& catalog, const Entry& entry) {
    if (entry.source < 0 || entry.source >= static_cast<std::int64_t>(catalog.sources.size()))
        return nullptr;
    return &catalog.sources[static_cast<size_t>(entry.source)];
}

std::string noBackupsFolder() {
    return L("No se encuentra la carpeta de respaldos.", "The backups folder cannot be found.");
}

} // namespace

// Checks on the main thread, reads the disk on a background thread and answers back on the main
// thread. A missing source is reported before a missing backups folder.
void App::listBackups(std::shared_ptr<const Catalog> catalog, const Entry& entry, Reply reply) {
    onMain();
    const Source* source = sourceOf(*catalog, entry);
    auto dir = Studio::backupFolder();
    if (!source || !dir)
        return reply.error(!source ? L("Archivo no disponible.", "File unavailable.") : noBackupsFolder());
    // The task keeps its own copies of the source, entry and folder, because it does not hold the
    // catalog that the pointer and the reference may lead into.
    platform_.background->run(
        [source = *source, entry, dir = *dir, main = platform_.main, reply = std::move(reply)]() mutable {
            // The file's digest as listed: a restore asked with it tells whether the file changed since.
            Json answer = {{"digest", nullptr}, {"backups", Json::array()}};
            auto url = source.file(entry.path);
            // A file that cannot be read leaves the digest null, yet its backups are still listed;
            // without a path the list stays empty.
            if (auto current = source.data(entry.path); url && current)
                answer["digest"] = Digest::content(*current);
            for (const Backup& b : url ? Backups::list(dir, *url) : std::vector<Backup>{})
                answer["backups"].push_back({{"id", b.id}, {"time", b.time}, {"size", b.size}});
            main->post([answer = std::move(answer), reply = std::move(reply)]() mutable {
                reply.value(std::move(answer));
            });
        });
}

void App::restoreBackup(std::shared_ptr<const Catalog> catalog, const Entry& entry, const Json& body,
                        Reply reply) {
    onMain();
    const Json* id = JsonText::member(body, "backup");
    const Json* digest = JsonText::member(body, "digest");
    const Source* source = sourceOf(*catalog, entry);
    auto dir = Studio::backupFolder();
    // Both body members must be strings, since the task below takes them out as strings without
    // another check.
    if (!id || !id->is_string() || !digest || !digest->is_string() || !source)
        return reply.error(L("Solicitud inválida", "Invalid request"));
    if (!dir)
        return reply.error(noBackupsFolder());
    // An open editor would keep working on the content the restore replaces.
    const std::string key = (source->root / entry.path).lexically_normal().string();
    // The lookup compares text, so the path is normalised first: "a/./b.x" and "a/b.x" give the
    // same key. Symbolic links are not resolved.
    if (studios_.contains(key))
        return reply.error(L("Cierra el editor de este archivo antes de restaurar un respaldo.",
                             "Close this file's editor before restoring a backup."));
    platform_.background->run([source = *source, entry, dir = *dir, id = id->get<std::string>(),
                               digest = digest->get<std::string>(), main = platform_.main,
                               reply = std::move(reply)]() mutable {
        Result<Restored> restored = Backups::restore(source, entry, digest, id, dir);
        main->post([restored = std::move(restored), reply = std::move(reply)]() mutable {
            if (restored)
                return reply.value({{"kept", restored->kept}, {"digest", restored->digest}});
            // Tested ahead of the general failure because here the backup is already written back,
            // and a plain write error would tell the user the opposite.
            if (Files::unconfirmed(restored.error()))
                return reply.error(
                    L("Se restauró el respaldo, pero el disco no confirmó que quedara guardado de "
                      "forma segura. Comprueba el disco.",
                      "The backup was restored, but the disk did not confirm that it is stored "
                      "safely. Check the disk."));
            reply.error(Files::writeFailure(restored.error(), restored.error().text));
        });
    });
}

} // namespace morvo
