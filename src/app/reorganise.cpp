// Renaming, moving and deleting catalog entries from the catalog page: the plan is shown before
// anything is written, applied only while the catalog is the one it was made from, and undone from
// the operation's backups. The file work runs on the background runner; state stays on main.
#include "app/app.h"

#include "base/language.h"
#include "base/log.h"
#include "catalog/reorganise.h"

namespace morvo {

namespace fs = std::filesystem;

struct App::Reorganising {
    std::shared_ptr<Trash> trash;
    // What `resolve` said at start, kept until the page asks for it; a request made before it
    // finished waits for it.
    bool resolved = false;
    std::vector<std::string> notices;
    std::vector<Reply> waiting;
    // The plan the page shows: applied only under its id and with the catalog version it was
    // made from.
    std::int64_t lastPlan = 0;
    std::int64_t planVersion = -1;
    std::shared_ptr<const Plan> plan;
    std::optional<Applied> applied; // the operation Undo takes back
    bool busy = false;              // an apply or undo is under way
};

namespace {

std::string invalid() {
    return L("Solicitud inválida", "Invalid request");
}

std::string busyText() {
    return L("Espera a que termine la operación en curso.", "Wait for the operation under way to finish.");
}

Json refusalJson(const Refusal& refusal) {
    Json users = Json::array();
    for (const auto& u : refusal.users)
        users.push_back(Json{{"file", u.file}, {"field", u.field}, {"text", u.text()}});
    return Json{{"refused", refusal.reason}, {"users", std::move(users)}};
}

// The counts the page's toast is made with, and the operation's own summary.
Json outcomeJson(const Plan& plan, const std::string& summary) {
    size_t moved = 0, trashed = 0;
    for (const auto& f : plan.files) {
        moved += !f.to.empty() && f.to != f.path;
        trashed += f.to.empty();
    }
    return Json{{"summary", summary},
                {"references", plan.references()},
                {"editedFiles", plan.editedFiles()},
                {"moved", moved},
                {"trashed", trashed}};
}

// The entry's new path in its source: a rename keeps the folder (and the extension, when the
// name typed has none of it), a move keeps the file's name.
std::optional<std::string> target(const Source& source, const Entry& entry, const std::string& kind,
                                  std::string to) {
    const fs::path from(entry.path);
    if (kind == "rename") {
        if (to.empty() || to.find('/') != std::string::npos)
            return std::nullopt;
        const std::string extension = from.extension().string();
        if (!extension.empty() && !to.ends_with(extension))
            to += extension;
        return (from.parent_path() / to).string();
    }
    fs::path folder(to);
    if (folder.is_absolute()) {
        const fs::path relative = folder.lexically_normal().lexically_relative(source.root);
        // A folder outside the source stays as typed: the plan refuses it with the reason.
        if (!relative.empty() && !relative.string().starts_with(".."))
            folder = relative == "." ? fs::path() : relative;
    }
    std::string inside = folder.string();
    while (inside.ends_with('/'))
        inside.pop_back();
    while (inside.starts_with("./"))
        inside.erase(0, 2);
    return inside.empty() || inside == "." ? from.filename().string()
                                           : (fs::path(inside) / from.filename()).string();
}

} // namespace

App::Reorganising& App::reorganising() {
    if (!reorganising_)
        reorganising_ = std::make_shared<Reorganising>();
    return *reorganising_;
}

void App::setTrash(std::shared_ptr<Trash> trash) {
    reorganising().trash = std::move(trash);
}

void App::resolveReorganisations() {
    onMain();
    reorganising();
    std::weak_ptr<App> weak = weak_from_this();
    platform_.background->run([weak, main = platform_.main] {
        std::vector<std::string> notices;
        for (const auto& r : Reorganise::resolve(Reorganise::backupsFolder())) {
            Log::info("unfinished operation resolved",
                      {{"folder", r.folder}, {"notice", Error{r.message()}}});
            notices.push_back(r.message());
        }
        main->post([weak, notices = std::move(notices)]() mutable {
            auto self = weak.lock();
            if (!self)
                return;
            Reorganising& r = self->reorganising();
            r.resolved = true;
            r.notices = std::move(notices);
            for (Reply& reply : std::exchange(r.waiting, {}))
                self->reorganiseNotices(std::move(reply));
        });
    });
}

void App::reorganiseNotices(Reply reply) {
    onMain();
    Reorganising& r = reorganising();
    if (!r.resolved) {
        r.waiting.push_back(std::move(reply));
        return;
    }
    Json notices = Json::array();
    for (auto& n : std::exchange(r.notices, {}))
        notices.push_back(std::move(n));
    reply.value(std::move(notices));
}

void App::reorganisePlan(std::shared_ptr<const Catalog> catalog, const Entry& entry, const Json& body,
                         Reply reply) {
    onMain();
    const Json* kind = JsonText::member(body, "kind");
    const Json* to = JsonText::member(body, "to");
    const std::string k = kind && kind->is_string() ? kind->get<std::string>() : "";
    const bool moving = k == "rename" || k == "move";
    if ((!moving && k != "delete") || (moving && (!to || !to->is_string())))
        return reply.error(invalid());
    Reorganising& r = reorganising();
    if (!r.resolved || r.busy)
        return reply.error(busyText());
    if (entry.source < 0 || entry.source >= static_cast<std::int64_t>(catalog->sources.size()))
        return reply.error(invalid());
    ReorganiseRequest request{moving ? ReorganiseRequest::Kind::Move : ReorganiseRequest::Kind::Delete,
                              entry.source, entry.path, ""};
    if (moving) {
        auto path =
            target(catalog->sources[static_cast<size_t>(entry.source)], entry, k, to->get<std::string>());
        if (!path)
            return reply.value(refusalJson(Refusal{
                L("Escribe un nombre nuevo, sin carpetas.", "Type a new name, without folders."), {}}));
        request.to = *path;
    }
    const std::int64_t version = version_;
    std::weak_ptr<App> weak = weak_from_this();
    platform_.background->run([catalog = std::move(catalog), request = std::move(request), version, weak,
                               main = platform_.main, reply = std::move(reply)]() mutable {
        auto planned = Reorganise::plan(*catalog, request);
        main->post([planned = std::move(planned), version, weak, reply = std::move(reply)]() mutable {
            auto self = weak.lock();
            if (!planned)
                return reply.value(refusalJson(planned.error()));
            if (!self)
                return reply.error(invalid());
            Reorganising& r = self->reorganising();
            r.plan = std::make_shared<const Plan>(std::move(*planned));
            r.planVersion = version;
            Json out = {{"planId", ++r.lastPlan}, {"version", version}, {"plan", r.plan->toJson()}};
            reply.value(std::move(out));
        });
    });
}

void App::reorganiseApply(const Json& body, Reply reply) {
    onMain();
    const Json* id = JsonText::member(body, "planId");
    const Json* version = JsonText::member(body, "version");
    auto planId = id ? JsonText::integer(*id) : std::nullopt;
    auto madeFrom = version ? JsonText::integer(*version) : std::nullopt;
    if (!planId || !madeFrom)
        return reply.error(invalid());
    Reorganising& r = reorganising();
    if (r.busy)
        return reply.error(busyText());
    // Only the plan on screen, made from the catalog as it is now: a rescan since may have seen
    // other files, and then the user looks at the changes again.
    if (!r.plan || *planId != r.lastPlan || *madeFrom != r.planVersion || r.planVersion != version_)
        return reply.error(L("El catálogo cambió después de listar estos cambios. Vuelve a pedirlos.",
                             "The catalog changed after these changes were listed. Ask for them again."));
    // An open editor would keep working on content the operation replaces.
    for (const auto& f : r.plan->files)
        if (studios_.contains((r.plan->root / f.path).lexically_normal().string()))
            return reply.error(L("Cierra el editor de " + f.path + " antes de aplicar los cambios.",
                                 "Close the editor of " + f.path + " before applying the changes."));
    std::shared_ptr<Trash> trash = r.trash;
    if (r.plan->request.kind == ReorganiseRequest::Kind::Delete && !trash)
        return reply.error(
            L("No hay papelera disponible: no se borra nada.", "No trash is available: nothing is deleted."));
    std::shared_ptr<const Plan> plan = std::exchange(r.plan, nullptr);
    r.busy = true;
    std::weak_ptr<App> weak = weak_from_this();
    platform_.background->run([plan, trash, weak, main = platform_.main, reply = std::move(reply)]() mutable {
        // A move writes no file to the trash; it gets one that refuses, should it ever be asked.
        struct NoTrash final : Trash {
            Result<void> put(const fs::path&) override {
                return fail(L("No hay papelera disponible.", "No trash is available."));
            }
        } none;
        Result<Applied> applied =
            Reorganise::apply(*plan, Reorganise::backupsFolder(), trash ? *trash : none);
        main->post([plan, applied = std::move(applied), weak, reply = std::move(reply)]() mutable {
            auto self = weak.lock();
            if (self)
                self->reorganising().busy = false;
            if (!applied)
                return reply.error(applied.error().text);
            Json out = outcomeJson(*plan, applied->summary);
            if (self) {
                self->reorganising().applied = std::move(*applied);
                // The page reads the catalog again through its usual rescan.
                if (self->view_)
                    self->view_->run("reloadCatalog(false)");
            }
            reply.value(std::move(out));
        });
    });
}

void App::reorganiseUndo(Reply reply) {
    onMain();
    Reorganising& r = reorganising();
    if (r.busy)
        return reply.error(busyText());
    if (!r.applied)
        return reply.error(L("No hay nada que deshacer.", "There is nothing to undo."));
    r.busy = true;
    r.plan.reset(); // listed before the undo: the files it was made from change back
    std::weak_ptr<App> weak = weak_from_this();
    platform_.background->run(
        [applied = *r.applied, weak, main = platform_.main, reply = std::move(reply)]() mutable {
            Result<void> undone = Reorganise::undo(applied);
            main->post([undone = std::move(undone), summary = applied.summary, weak,
                        reply = std::move(reply)]() mutable {
                auto self = weak.lock();
                if (self)
                    self->reorganising().busy = false;
                if (!undone)
                    return reply.error(undone.error().text);
                if (self) {
                    self->reorganising().applied.reset();
                    if (self->view_)
                        self->view_->run("reloadCatalog(false)");
                }
                reply.value(Json{{"summary", L("Deshecho: ", "Undone: ") + summary}});
            });
        });
}

} // namespace morvo
