// Sharing visual copies with the team library server: list, share, withdraw, preview, download.
// GCC 12's inliner takes the buffers moved out of Result<Bytes> in this file's callbacks for
// uninitialized (a false positive that moves with unrelated changes); clang and the sanitizer
// builds still check them.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "app/app.h"

#include "base/language.h"
#include "base/utf8.h"
#include "copies/download.h"
#include "copies/visual_copy.h"
#include "library/library_server.h"

namespace morvo {
namespace fs = std::filesystem;

namespace {

// Bounds both the name suggested in the share alert and the one accepted from it. The error text
// in share spells out 80 itself, so the two have to change together.
constexpr size_t nameLimit = 80;

std::string refreshBeforeSharing() {
    return L("Actualiza el catálogo antes de compartir.", "Refresh the catalog before sharing.");
}

// The content a shared copy carries, by entry type.
std::string contentPhrase(const std::string& type, bool spanish) {
    // These are values of the catalog's type field, compared exactly, and not text for display:
    // translating "Malla SDK" here would send those entries to the general phrase below.
    if (type == "Sprite")
        return spanish ? "la hoja PNG y sus animaciones" : "the PNG sprite sheet and its animations";
    if (type == "Malla SDK")
        return spanish ? "la malla y su textura PNG si existe" : "the mesh and its PNG texture, if present";
    return spanish ? "la geometría ensamblada, los colores y los materiales, sin rig ni animaciones"
                   : "the assembled geometry, colors and materials, without rigging or animations";
}

// Tells a missing member from an empty one: "" in the body gives an empty string with present
// true, while an absent key or a number gives an empty string with present false.
std::string stringMember(const Json& body, std::string_view key, bool& present) {
    const Json* v = JsonText::member(body, key);
    present = v && v->is_string();
    return present ? v->get<std::string>() : std::string();
}

// A request whose completion is posted to the main queue.
LibraryServer::Request mainRequest(const std::string& scope, const char* method) {
    // Delivery::Main suits completions that only answer the page or touch App state. fetchShared
    // builds its own request because its completion does heavier work.
    return LibraryServer::Request{.endpoint = scope, .method = method, .delivery = Delivery::Main};
}

// The new copy's id from the server's reply to an upload.
Result<Json> sharedId(ByteView reply) {
    Result<Json> parsed = JsonText::read(asText(reply));
    if (!parsed)
        return fail(parsed.error());
    const Json* id = JsonText::member(*parsed, "id");
    if (!id || !id->is_string())
        return fail(L("Respuesta inválida.", "Invalid response."));
    // Returned as a copy, since id points into parsed, which ends with this function.
    return *id;
}

// Where a downloaded copy came from: the space and server it was fetched from, and the sharer and
// the time of sharing as the server's list gave them to the page (each kept only when well formed).
Json originOf(const std::string& scope, const std::string& server, const Json& body) {
    // The space and server come from the application's own state; the author and time come from
    // the page's request, so those are checked, and left out when they fail, without refusing the
    // download.
    Json origin{{"space", scope}, {"server", server}};
    const Json* author = JsonText::member(body, "author");
    if (author && author->is_string() && !author->get_ref<const std::string&>().empty())
        origin["author"] = Utf8::prefix(author->get<std::string>(), 200);
    const Json* time = JsonText::member(body, "time");
    // Accepts 0 up to 99,999,999,999: 1,700,000,000 is kept, while -1 and 1,700,000,000,000 are
    // dropped. A value that is not an integer gives nullopt and is dropped too.
    if (auto at = time ? JsonText::integer(*time) : std::nullopt; at && *at >= 0 && *at < 100'000'000'000)
        origin["shared"] = *at;
    return origin;
}

// A fetched copy checked against its digest, then previewed or stored.
Result<Json> received(const Bytes& fetched, const std::string& digest, bool save, const fs::path& downloads,
                      const Json& origin) {
    // Must come first: both the preview and the save work on the Download made here, so content
    // that fails this step is neither shown nor written.
    Result<Download> download = Download::make(ByteView(fetched), digest);
    if (!download.has_value())
        return fail(download.error());
    // A preview ends here, leaving the downloads folder and the origin unused.
    if (!save)
        return download->preview();
    Result<std::string> saved = download->save(downloads, origin);
    if (!saved.has_value())
        return fail(saved.error());
    return Json(saved.value());
}

// The catalog item a "share" names, when its hash still matches.
std::optional<size_t> sharedItem(const Catalog* catalog, const Json& body) {
    if (!catalog)
        return std::nullopt;
    const Json* indexValue = JsonText::member(body, "index");
    const Json* hash = JsonText::member(body, "hash");
    if (!indexValue || !hash || !hash->is_string())
        return std::nullopt;
    // A value that is not an integer becomes -1 and fails the same range check as a negative one.
    // With 3 items, 0 to 2 pass and 3 is refused. The comparison is signed, so -1 cannot turn into
    // a huge index.
    std::int64_t index = JsonText::integer(*indexValue).value_or(-1);
    if (index < 0 || index >= static_cast<std::int64_t>(catalog->items.size()))
        return std::nullopt;
    // The index alone could point at another entry after a rescan, so the hash has to agree. An
    // entry without a hash is refused even when the page sends an empty one too.
    const std::string& expected = catalog->items[static_cast<size_t>(index)].hash;
    if (expected.empty() || hash->get<std::string>() != expected)
        return std::nullopt;
    return static_cast<size_t>(index);
}

} // namespace

// The order of the checks matters: "serverInfo" needs no scope and must answer offline, and the
// remaining actions need a valid scope and a reachable server. Listing and sharing come before the
// id check because they name no shared copy. What is left after "withdraw" is a fetch, which needs
// the digest as well.
void App::sharedAction(const std::string& action, const Json& body, Reply reply) {
    onMain();
    if (action == "serverInfo") {
        // Without the team server only its host is known, and nothing can be shared.
        if (offline())
            return reply.value(Json{{"label", server_->host()}, {"role", ""}, {"local", true}});
        reply.value(Json{{"label", server_->label()}, {"role", server_->role()}, {"local", false}});
        return;
    }
    bool present = false;
    std::string scope = stringMember(body, "scope", present);
    if (scope != "team" && scope != "public") {
        reply.error(L("Espacio inválido.", "Invalid space."));
        return;
    }
    if (offline())
        return reply.error(unreachableText());
    if (action == "listShared")
        return listShared(scope, std::move(reply));
    if (action == "share")
        return share(scope, body, std::move(reply));

    std::string id = stringMember(body, "id", present);
    if (!present) {
        reply.error(L("Falta el modelo.", "Missing model."));
        return;
    }
    if (action == "withdraw")
        return withdraw(scope, id, body, std::move(reply));
    std::string digest = stringMember(body, "digest", present);
    if (!present) {
        reply.error(L("Falta la huella.", "Missing file digest."));
        return;
    }
    // Only "saveShared" stores the copy; an action that reaches this point under another name gets
    // a preview.
    fetchShared(scope, id, digest, action == "saveShared", originOf(scope, server_->host(), body),
                std::move(reply));
}

void App::listShared(const std::string& scope, Reply reply) {
    // The completion captures just the reply, so it does not depend on the App still being there.
    server_->request(mainRequest(scope, "GET"), [reply = std::move(reply)](Result<Bytes> result) mutable {
        if (!result) {
            reply.error(result.error().text);
            return;
        }
        const Bytes body = std::move(*result);
        // The list goes to the page as one text, without being parsed here.
        reply.value(Utf8::lossy(asText(body)));
    });
}

void App::share(const std::string& scope, const Json& body, Reply reply) {
    // This reference keeps the catalog alive through the alert and the packing. A rescan may
    // replace catalog_ meanwhile, but the entry is still packed with the catalog it was found in.
    std::shared_ptr<const Catalog> catalog = catalog_;
    std::optional<size_t> index = sharedItem(catalog.get(), body);
    if (!index) {
        reply.error(refreshBeforeSharing());
        return;
    }
    Entry entry = catalog->items[*index];
    const bool team = scope == "team";

    const std::string label = server_->label();
    std::string audience = team ? L("Solo los miembros de tu equipo podrán descargarlo.",
                                    "Only members of your team can download it.")
                                : L("Todas las cuentas autorizadas en el servidor podrán descargarlo.",
                                    "Anyone with an authorized account on the server can download it.");
    std::string spanish =
        "Se compartirá una copia de " + entry.name + " desde el archivo guardado, con " +
        contentPhrase(entry.type, true) +
        ". Puedes retirar la publicación. Las copias descargadas se conservarán.\n\nNombre para el catálogo";
    std::string english =
        "A copy of " + entry.name + " will be shared from the saved file, including " +
        contentPhrase(entry.type, false) +
        ". You can unpublish it at any time. Downloaded copies will remain available.\n\nCatalog name";

    Alert alert;
    alert.message = team ? L("¿Compartir con el equipo?", "Share with your team?")
                         : L("¿Publicar este modelo?", "Publish this model?");
    alert.informative = label + "\n" + audience + "\n\n" + L(spanish, english);
    alert.field = AlertField{.secure = false,
                             .text = Utf8::prefix(entry.name, nameLimit),
                             .placeholder = {},
                             .width = 350,
                             .focus = true};
    // The callback goes by position: 0 cancels and 1 shares, matching alert.cancel below and the
    // test on result.button. Reordering the buttons would break both.
    alert.buttons = {L("Cancelar", "Cancel"),
                     team ? L("Compartir con el equipo", "Share with Team") : L("Publicar", "Publish")};
    alert.style = AlertStyle::Informational;
    alert.cancel = 0;

    std::weak_ptr<App> weak = weak_from_this();
    platform_.windows->showAlert(
        sheetParent(), std::move(alert),
        [weak, catalog, entry, scope, reply = std::move(reply)](AlertResult result) mutable {
            // Declining is not an error: the page gets false, as opposed to the new id after a
            // successful upload.
            if (result.button != 1) {
                reply.value(false);
                return;
            }
            // Trimmed before measuring, so a name made of spaces has length 0 and is refused. A
            // length of 80 passes and 81 does not.
            std::string name = Utf8::trim(Utf8::lossy(result.fieldText));
            size_t length = Utf8::length(name);
            if (length < 1 || length > nameLimit) {
                reply.error(L("Elige un nombre de 1 a 80 caracteres.",
                              "Enter a name between 1 and 80 characters long."));
                return;
            }
            if (auto self = weak.lock())
                self->packShared(std::move(catalog), entry, scope, name, std::move(reply));
            else
                reply.error(L("Vuelve a iniciar sesión.", "Sign in again."));
        });
}

// Packing runs in the background because it can be slow, then control returns to main, where
// upload uses server_. The job owns the catalog and a copy of the entry, as the caller's
// references do not outlive the call.
void App::packShared(std::shared_ptr<const Catalog> catalog, const Entry& entry, const std::string& scope,
                     const std::string& name, Reply reply) {
    std::weak_ptr<App> weak = weak_from_this();
    platform_.background->run([weak, main = platform_.main, catalog = std::move(catalog), entry, scope, name,
                               reply = std::move(reply)]() mutable {
        Result<Bytes> copy = VisualCopy::pack(*catalog, entry, name, false);
        main->post([weak, scope, copy = std::move(copy), reply = std::move(reply)]() mutable {
            auto self = weak.lock();
            // A packing error is reported first, even if the App is gone; only a finished copy
            // needs the App, for the upload.
            if (!copy)
                reply.error(copy.error().text);
            else if (!self)
                reply.error(L("Vuelve a iniciar sesión.", "Sign in again."));
            else
                self->upload(scope, std::move(*copy), std::move(reply));
        });
    });
}

// Last step of sharing: posts the packed bytes and answers with the id the server gave the copy. A
// reply without a string id counts as a failure, even though the request itself succeeded.
void App::upload(const std::string& scope, Bytes copy, Reply reply) {
    LibraryServer::Request call = mainRequest(scope, "POST");
    call.body = std::move(copy);
    server_->request(std::move(call), [reply = std::move(reply)](Result<Bytes> sent) mutable {
        if (!sent.has_value()) {
            reply.error(sent.error().text);
            return;
        }
        Result<Json> id = sharedId(sent.value());
        if (id)
            reply.value(std::move(*id));
        else
            reply.error(id.error().text);
    });
}

// Asks for confirmation, then sends the DELETE. The name from the page is used only in the alert's
// text; the scope and id decide what is withdrawn, so a missing name is replaced with "this model"
// instead of being refused.
void App::withdraw(const std::string& scope, const std::string& id, const Json& body, Reply reply) {
    bool present = false;
    std::string given = stringMember(body, "name", present);
    const bool team = scope == "team";
    std::string name = present ? given : L("este modelo", "this model");
    std::string word = team ? L("Equipo", "Team") : L("Públicos", "Public");
    const std::string label = server_->label();

    Alert alert;
    alert.message = L("¿Retirar " + name + "?", "Unpublish " + name + "?");
    alert.informative =
        L("Se retirará de " + word + " en " + label + ". Los archivos locales permanecerán intactos.",
          "This removes the model from " + word + " on " + label + ". Local files will stay untouched.");
    alert.buttons = {L("Cancelar", "Cancel"), L("Retirar", "Unpublish")};
    alert.cancel = 0;
    // Positions in the buttons list: 1 is the confirming button, which the callback also tests
    // for, and 0 is Cancel.
    alert.destructive = 1;
    std::weak_ptr<App> weak = weak_from_this();
    platform_.windows->showAlert(
        sheetParent(), std::move(alert),
        [weak, scope, id, reply = std::move(reply)](AlertResult result) mutable {
            if (result.button != 1) {
                reply.value(false);
                return;
            }
            // Looked up only after the user confirms, since the App may have gone while the alert
            // was open.
            auto self = weak.lock();
            if (!self) {
                reply.error(L("Vuelve a iniciar sesión.", "Sign in again."));
                return;
            }
            LibraryServer::Request call = mainRequest(scope, "DELETE");
            call.id = id;
            self->server_->request(std::move(call), [reply = std::move(reply)](Result<Bytes> done) mutable {
                if (!done)
                    reply.error(done.error().text);
                else
                    reply.value(true);
            });
        });
}

// Serves both preview and save. Worker delivery keeps the digest check and the disk write off the
// main thread, so the completion must not touch App state: it works on copies taken here and posts
// only the answer.
void App::fetchShared(const std::string& scope, const std::string& id, const std::string& digest, bool save,
                      Json origin, Reply reply) {
    // The folder is the one of the access that started the download, even if it ends meanwhile.
    fs::path downloads = server_->downloads();
    // Copied out so that the completion can post its answer without reaching through the App.
    auto main = platform_.main;
    LibraryServer::Request call{.endpoint = scope, .method = "GET", .id = id, .delivery = Delivery::Worker};
    server_->request(std::move(call), [main, downloads, digest, save, origin = std::move(origin),
                                       reply = std::move(reply)](Result<Bytes> fetched) mutable {
        // Checked and stored on the transport's thread; only the reply goes to the main thread.
        Result<Json> answer =
            fetched ? received(*fetched, digest, save, downloads, origin) : fail(fetched.error());
        main->post([answer = std::move(answer), reply = std::move(reply)]() mutable {
            if (answer)
                reply.value(std::move(*answer));
            else
                reply.error(answer.error().text);
        });
    });
}

} // namespace morvo
