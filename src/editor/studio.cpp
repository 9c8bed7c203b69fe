// Creating an editor window, what it lets its page do, and closing it.
#include "editor/studio_private.h"

#include "ai/ai_model.h"
#include "base/config.h"
#include "base/digest.h"
#include "base/file_url.h"
#include "base/files.h"
#include "base/language.h"
#include "base/utf8.h"
#include "copies/visual_copy.h"
#include "platform/page_language.h"

namespace morvo {
namespace fs = std::filesystem;

namespace {

// The two image models the 2D editor offers before the text models.
Json editorModels(bool sprite) {
    Json list = Json::array();
    if (sprite) {
        // Both IDs start with "gpt-image-", the prefix by which confirmProposal chooses editFrame;
        // an image model with another prefix would be sent as a text request.
        list.push_back(Json::array({"gpt-image-1.5", "GPT Image 1.5"}));
        list.push_back(Json::array({"gpt-image-2.5-flare", "GPT Image 2.5 Flare"}));
    }
    // Each entry is an [id, label] pair in the presets' own order, the same shape as the image
    // models above.
    for (const auto& [id, label] : AIModel::presets())
        list.push_back(Json::array({id, label}));
    return list;
}

// The answer whenever the asset cannot be matched to what the catalog recorded, or something the
// editor needs to open is missing.
Unexpected<Error> refuse() {
    return fail(L("Actualiza el catálogo antes de editar este modelo.",
                  "Refresh the catalog before editing this model."));
}

} // namespace

namespace studio {

// Compares the written paths without touching the disk, so "/a/b/" and "/a/./b" are the same root,
// but a symbolic link and its target are not. The loop stops at one character to keep "/" itself.
bool sameRoot(const fs::path& a, const fs::path& b) {
    auto normal = [](const fs::path& p) {
        std::string s = p.lexically_normal().string();
        while (s.size() > 1 && s.back() == '/')
            s.pop_back();
        return s;
    };
    return normal(a) == normal(b);
}

// Reads a position sent by the page. A missing, non-integral, negative or too large one gives
// nothing: with 3 items only 0, 1 and 2 are accepted.
std::optional<size_t> itemIndex(const Json& body, const Catalog& catalog) {
    const Json* index = JsonText::member(body, "index");
    auto i = index ? JsonText::integer(*index) : std::nullopt;
    if (!i || *i < 0 || static_cast<std::uint64_t>(*i) >= catalog.items.size())
        return std::nullopt;
    return static_cast<size_t>(*i);
}

// The pointer leads into the catalog and is good only while that catalog lives. An entry whose
// source number is out of range gives null, which callers must test.
const Source* sourceOf(const Catalog& catalog, const Entry& item) {
    if (item.source < 0 || static_cast<std::uint64_t>(item.source) >= catalog.sources.size())
        return nullptr;
    return &catalog.sources[static_cast<size_t>(item.source)];
}

// Null for both a missing key and a value that is not text. The pointer leads into body, so
// anything needed after the handler returns has to be copied.
const std::string* string(const Json& body, std::string_view key) {
    const Json* value = JsonText::member(body, key);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

} // namespace studio

// Keeps only the platform and the links. create fills in the asset, the view and the window, and
// an editor is not usable before that.
Studio::Studio(const Platform& platform, EditorLinks links) : platform_(platform), links_(std::move(links)) {}

// Covers an editor that is dropped while a request still runs, without closed having stopped it.
Studio::~Studio() {
    if (task_)
        task_->cancel();
}

bool Studio::sprite() const {
    return item_.type == EntryType::sprite;
}

// entry.hash, expected_ and the files read back are compared through this one function, so
// changing it also means changing how the catalog's hashes are made, or nothing would open or
// save.
std::string Studio::digest(ByteView bytes) {
    return Digest::content(bytes);
}

// Returns the function that opens an editor in three stages: prepare on the background queue, then
// an access check and create on the main thread. Whatever goes wrong is reported through done.
EditorFactory Studio::factory() {
    return [](const Platform& platform, std::shared_ptr<const Catalog> catalog, const Entry& entry,
              EditorLinks links, EditorDone done) {
        if (!catalog)
            return done(refuse());
        // Reading, hashing and decoding the asset (a sprite sheet is decoded and encoded again)
        // happen on the background queue; the window is made back on the main thread.
        auto main = platform.main;
        // Catalog and entry are captured by value: the work may start after the caller's
        // references have ended, and the shared catalog keeps its sources alive while prepare
        // reads them.
        platform.background->run([platform, main, catalog = std::move(catalog), entry,
                                  links = std::move(links), done = std::move(done)]() mutable {
            auto prepared = prepare(platform, *catalog, entry);
            main->post([platform, entry = std::move(entry), links = std::move(links), done = std::move(done),
                        prepared = std::move(prepared)]() mutable {
                if (!prepared)
                    return done(fail(std::move(prepared).error()));
                // Signed out while the asset was read: no window opens for a locked session.
                if (!(links.hasAccess && links.hasAccess()))
                    return done(fail(L("Sesión caducada.", "Session expired.")));
                auto studio = create(platform, entry, std::move(links), std::move(*prepared));
                // done receives the strong reference and thereby the ownership. The check function
                // holds the editor weakly, so keeping it around does not keep a closed editor
                // alive.
                std::weak_ptr<Studio> weak = studio;
                auto check = [weak] {
                    if (auto s = weak.lock())
                        s->checkFile();
                };
                done(OpenEditor{studio, studio->window(), studio->view(), check, entry.name});
            });
        });
    };
}

namespace {

// Why the catalog could not read a file: the end of its issue line, when it has one.
std::optional<std::string> catalogReason(const Catalog& catalog, const Source& source, const Entry& entry) {
    const std::string line = source.name + " · " + entry.path;
    // An issue line reads "source · path · reason", and the first that matches is used: "Game ·
    // a.qmodel · bad number" gives "bad number". The 4 skips the separator in bytes: two spaces
    // and a dot that takes two bytes in UTF-8.
    for (const auto& issue : catalog.issues)
        if (issue.starts_with(line + " · "))
            return issue.substr(line.size() + 4);
    return std::nullopt;
}

// Full stops at the end of the reason are removed because the sentence adds its own; otherwise
// "bad number." would end in two.
Unexpected<Error> unreadableModel(std::string why) {
    while (!why.empty() && why.back() == '.')
        why.pop_back();
    return fail(L("No se puede abrir este modelo en el editor: " + why + ".",
                  "This model cannot be opened in the editor: " + why + "."));
}

} // namespace

// Does the reading and checking for an editor without creating one, which is why factory can run
// it off the main thread. The result holds the page's opening document, the source, and for
// sprites the packed document and the sheet's digest.
Result<Studio::Prepared> Studio::prepare(const Platform& platform, const Catalog& catalog,
                                         const Entry& entry) {
    const Source* source = studio::sourceOf(catalog, entry);
    if (!source)
        return refuse();
    const bool sprite = entry.type == EntryType::sprite;

    Prepared out;
    Json& document = out.document;
    if (sprite) {
        // The file itself is read and compared first, since the packed copy made below is new
        // content whose bytes cannot be compared with the recorded hash.
        auto bytes = source->data(entry.path);
        if (!bytes || digest(*bytes) != entry.hash)
            return refuse();
        // The file is the one recorded: what the copy refuses (a sheet too large) is not cured by a refresh.
        auto packed = VisualCopy::pack(catalog, entry, Utf8::prefix(entry.name, 80), false);
        if (!packed)
            return fail(std::move(packed).error());
        auto parsed = JsonText::parse(asText(*packed));
        if (!parsed || !parsed->is_object())
            return refuse();
        // Kept whole because saveSprite later uses it as the base of each copy; the page receives
        // only the picture from it.
        out.spriteDocument = std::move(*parsed);
        // Records which sheet image the sprite names and what it held at this moment. If the name
        // or the image cannot be read, sheet stays empty and the editor still opens.
        if (auto sprite = JsonText::parse(asText(*bytes))) {
            const std::string* image = studio::string(*sprite, "image");
            if (auto sheet = image ? source->data(*image) : std::nullopt)
                out.sheet = Sheet{*image, digest(*sheet)};
        }
        const Json* png = JsonText::member(*out.spriteDocument, "png");
        document = Json::object();
        // The page works with the sprite's own text, not the packed copy's. It is compared with
        // entry.hash below, so a text that the conversion altered does not open.
        document["model"] = Utf8::lossy(asText(*bytes));
        document["png"] = png ? *png : Json();
        document["name"] = entry.name;
    } else {
        // For models the catalog supplies the opening document itself; its "model" text must still
        // pass the same digest check as a sprite's.
        auto preview = catalog.preview(entry, true);
        if (!preview || !preview->is_object())
            return refuse();
        document = std::move(*preview);
    }
    // An editor never opens on content that differs from what the catalog recorded.
    const Json* model = JsonText::member(document, "model");
    if (!model || !model->is_string() || digest(asBytes(model->get_ref<const std::string&>())) != entry.hash)
        return refuse();
    // The page works on a JSON object: a file that is none (or nests too deep for the page to
    // handle) opens nothing, and the user reads why, as the catalog said it.
    if (!sprite) {
        auto parsed = JsonText::read(model->get_ref<const std::string&>());
        if (!parsed || !parsed->is_object()) {
            if (auto why = catalogReason(catalog, *source, entry))
                return unreadableModel(*why);
            // With no issue line in the catalog, the reason is worked out here: the parser's own
            // error, or that the text is valid JSON but not an object.
            return unreadableModel(parsed ? L("no es un objeto JSON", "it is not a JSON object")
                                          : parsed.error().text);
        }
    }
    // The same file update reads when it checks a text model's materials, so the page offers what
    // a later save is checked against. Without it no editor opens.
    auto palette = Files::read(Resources::file("materials.json"), static_cast<size_t>(Source::largestFile));
    if (!palette)
        return refuse();

    std::string preferred = AIModel::preferred(*platform.settings);
    if (sprite) {
        // The 2D editor's own choice wins over the general one, but a stored ID that is no longer
        // valid is passed over and the general preference stays.
        if (auto chosen = platform.settings->string("spriteModel"); chosen && AIModel::valid(*chosen))
            preferred = *chosen;
    }
    document["id"] = entry.id;
    document["project"] = source->name;
    document["downloads"] = source->downloads;
    document["models"] = editorModels(sprite);
    document["preferred"] = preferred;
    // True for exactly the type that update limits to moving vertices.
    document["sdk"] = !sprite && entry.type == EntryType::mesh;
    document["palette"] = Utf8::lossy(asText(*palette));
    document.erase("texture");
    // The source is copied, so the editor can read and save its file after the catalog it came
    // from has been replaced.
    out.source = *source;
    return out;
}

// Takes the same two steps as factory, but in one go on the calling thread, so the caller waits
// while the asset is read. It must be the main thread, because create makes the window.
Result<std::shared_ptr<Studio>> Studio::open(const Platform& platform, std::shared_ptr<const Catalog> catalog,
                                             const Entry& entry, EditorLinks links) {
    if (!catalog)
        return refuse();
    auto prepared = prepare(platform, *catalog, entry);
    if (!prepared)
        return fail(std::move(prepared).error());
    return create(platform, entry, std::move(links), std::move(*prepared));
}

// Turns the prepared data into a running editor. The state is filled in first, then the view and
// window are made, then their handlers are set, and the page is loaded last.
std::shared_ptr<Studio> Studio::create(const Platform& platform, const Entry& entry, EditorLinks links,
                                       Prepared prepared) {
    const bool sprite = entry.type == EntryType::sprite;
    // Put under shared ownership at once: the methods call weak_from_this and shared_from_this,
    // which work only on an object a shared_ptr already owns.
    auto self = std::shared_ptr<Studio>(new Studio(platform, std::move(links)));
    self->item_ = entry;
    self->source_ = std::move(prepared.source);
    // The digest the original must still have when the user applies changes. writeOriginal moves
    // it on after each write, so a second Apply compares with what the first one wrote.
    self->expected_ = entry.hash;
    self->spriteDocument_ = std::move(prepared.spriteDocument);
    self->sheet_ = std::move(prepared.sheet);
    // Also the one page allowNavigation accepts, so it has to be set before anything is loaded.
    self->entryPoint_ = Resources::folder() / (sprite ? "sprite.html" : "modeler/index.html");
    self->initial_ = std::move(prepared.document);

    // The page, the window title and the page's language keep the language current now.
    self->view_ = platform.windows->createWebView(WebViewOptions{width, height});
    PageLanguage::inject(*self->view_, Language::current());
    WindowOptions options;
    options.title =
        entry.name + " · " +
        (sprite ? L("Editor 2D de Morvo", "Morvo 2D Editor") : L("Modelador de Morvo", "Morvo Modeler"));
    options.width = width;
    options.height = height;
    options.minWidth = minWidth;
    options.minHeight = minHeight;
    options.centre = true;
    // Beside the catalog (or the editor it was opened from), not over it.
    options.cascade = true;
    // From the first frame, before the page's own opening state has loaded.
    options.openingText = sprite ? L("Abriendo el sprite…", "Opening the sprite…")
                                 : L("Abriendo el modelo…", "Opening the model…");
    self->window_ = platform.windows->createWindow(options, self->view_);

    // Everything the page and the window hold refers back weakly: the controller owns the editor.
    std::weak_ptr<Studio> weak = self;
    // The only way from the page into the editor. If the editor is gone, the message is still
    // answered with an error instead of being left open.
    self->view_->addMessageHandler("studio", [weak](ScriptMessage message, Reply reply) {
        if (auto s = weak.lock())
            s->userContentController(std::move(message), std::move(reply));
        else
            reply.error(L("Solicitud inválida.", "Invalid request."));
    });
    self->view_->setNavigationPolicy([weak](const std::optional<std::string>& url) {
        auto s = weak.lock();
        return s && s->allowNavigation(url);
    });
    // The request must be answered in any case; without an editor it gets no files.
    self->view_->setFilePicker([weak](FilePickRequest request) {
        if (auto s = weak.lock())
            s->pickFiles(std::move(request));
        else
            request.done(std::nullopt);
    });
    // With no editor left to ask about edits, the window may close freely.
    self->window_->setCloseHandler([weak] {
        auto s = weak.lock();
        return !s || s->shouldClose();
    });
    self->window_->setClosedHandler([weak] {
        if (auto s = weak.lock())
            s->closed();
    });
    self->window_->show();
    // Comes last so that the page's first message and first navigation already find their handlers
    // in place.
    self->view_->loadFile(self->entryPoint_, self->entryPoint_.parent_path());
    return self;
}

// Compares normalised file paths, so "modeler/./index.html" in the same folder is accepted. An
// address that is not a file path, or leads to another file, is refused, which keeps links from
// replacing the editor's page.
bool Studio::allowNavigation(const std::optional<std::string>& url) const {
    if (!url)
        return false;
    auto path = FileUrl::path(*url);
    return path && path->lexically_normal() == entryPoint_.lexically_normal();
}

void Studio::pickFiles(FilePickRequest request) {
    // Only the main page may open the file panel; a frame inside it is answered with no files.
    if (!request.mainFrame) {
        request.done(std::nullopt);
        return;
    }
    OpenPanel panel;
    panel.chooseFiles = true;
    panel.multiple = request.multiple;
    platform_.windows->showOpenPanel(
        window_.get(), std::move(panel),
        [done = std::move(request.done)](auto files) mutable { done(std::move(files)); });
}

// Whether there are edits is known only to the page, which answers later, so the first attempt to
// close is turned down. Once the page or the user has agreed, closing_ is set and close is called
// again, and that second attempt passes here.
bool Studio::shouldClose() {
    if (closing_)
        return true;
    std::weak_ptr<Studio> weak = weak_from_this();
    // The optional call gives false while the page has not defined hasEdits, so a window whose
    // page has not finished loading can still be closed.
    view_->evaluate("window.hasEdits?.() ?? false", [weak](std::optional<Json> result) {
        auto self = weak.lock();
        if (!self)
            return;
        // Only a plain true counts as edits. A failed evaluation or any other value lets the
        // window close without asking.
        const bool edits = result && result->is_boolean() && result->get<bool>();
        if (!edits) {
            self->closing_ = true;
            self->window_->close();
            return;
        }
        self->askBeforeClose();
    });
    return false;
}

void Studio::askBeforeClose() {
    // The prompt names the file and offers the editor's own save: Apply in the modeler (Export
    // once another program changed the original), Save a Copy in the 2D editor.
    const std::string& name = item_.name;
    const std::string where =
        (source_.downloads ? L("Descargas", "Downloads") : source_.name) + " / " + item_.path + "\n";
    // The leading space joins this sentence to the one before it; each of the three texts below
    // ends with it.
    const std::string lost = L(" Si los descartas, se pierden los cambios hechos en esta ventana.",
                               " If you discard them, the edits made in this window are lost.");
    Alert alert;
    // The three cases differ only in their words and in the label of the first button, which is
    // the saving one in each. That lets the callback go by position without knowing which case was
    // shown.
    if (sprite()) {
        alert.message = L("¿Guardar una copia de «" + name + "» antes de cerrar?",
                          "Save a copy of “" + name + "” before closing?");
        alert.informative = where +
                            L("La copia se guarda en Descargas; el sprite original no cambia.",
                              "The copy is saved in Downloads; the original sprite does not change.") +
                            lost;
        alert.buttons = {L("Guardar copia", "Save a Copy")};
    } else if (changedOnDisk_) {
        alert.message = L("¿Exportar los cambios de «" + name + "» antes de cerrar?",
                          "Export the changes to “" + name + "” before closing?");
        alert.informative =
            where +
            L("Otro programa cambió el archivo: los cambios ya no se pueden aplicar al original.",
              "Another program changed the file: the edits can no longer be applied to the "
              "original.") +
            lost;
        alert.buttons = {L("Exportar…", "Export…")};
    } else {
        alert.message = L("¿Aplicar los cambios a «" + name + "» antes de cerrar?",
                          "Apply the changes to “" + name + "” before closing?");
        alert.informative =
            where +
            L("Antes se guarda una copia del original en la carpeta de respaldos de Morvo Library.",
              "A copy of the original is kept in the Morvo Library backups folder first.") +
            lost;
        alert.buttons = {L("Aplicar al original", "Apply to original")};
    }
    // Added after the saving button, so the positions are 0 save, 1 keep editing and 2 discard.
    // alert.cancel, alert.destructive and the tests in the callback rely on that order.
    alert.buttons.push_back(L("Seguir editando", "Keep Editing"));
    alert.buttons.push_back(L("Descartar", "Discard"));
    alert.cancel = 1;
    alert.destructive = 2;
    std::weak_ptr<Studio> weak = weak_from_this();
    platform_.windows->showAlert(window_.get(), std::move(alert), [weak](AlertResult answer) {
        auto s = weak.lock();
        // The window may have closed by another route while the question was open; then there is
        // nothing left to save or close.
        if (!s || s->closed_)
            return;
        if (answer.button == 0)
            return s->saveAndClose();
        // Whatever is neither save nor discard leaves the window open with its edits.
        if (answer.button != 2)
            return;
        // Set before close, so that shouldClose lets this attempt through instead of asking about
        // the same edits again.
        s->closing_ = true;
        s->window_->close();
    });
}

// The end of an editor's life, run once its window has closed. closed_ makes alerts answered later
// do nothing: apply writes no file and the close prompt takes no action.
void Studio::closed() {
    auto keep = shared_from_this(); // onClose drops the controller's hold on this editor
    closed_ = true;
    // Taken out of task_ before canceling: the request's callback resets task_, and the local
    // variable keeps the task alive until cancel has returned.
    if (auto task = std::move(task_))
        task->cancel();
    view_->removeMessageHandler("studio");
    chooserCatalog_.reset();
    // Called last, because the owner may let go of the editor here and the steps above still need
    // its members.
    if (links_.onClose)
        links_.onClose();
}

// Checks each message from the page and hands it to the method for its action, together with the
// reply that method must answer. The sprite branch comes first and narrows what reaches the shared
// actions below it.
void Studio::userContentController(ScriptMessage message, Reply reply) {
    const Json& body = message.body;
    const std::string* action = body.is_object() ? studio::string(body, "action") : nullptr;
    // Access is asked for each message, not just on opening, so a page left open after signing out
    // can do nothing more. Messages from inner frames and bodies without a text "action" are
    // refused alike.
    if (!(links_.hasAccess && links_.hasAccess()) || !message.mainFrame || !action) {
        reply.error(L("Solicitud inválida.", "Invalid request."));
        return;
    }
    const std::string& name = *action;
    if (sprite()) {
        if (name == "spriteList")
            return spriteList(std::move(reply));
        if (name == "spriteSource")
            return spriteSource(body, std::move(reply));
        // The shared actions a sprite page may use go on to the tests below. "apply" and
        // "download" are not among them, so the route that writes the original file cannot be
        // reached from the 2D editor.
        if (name != "initial" && name != "models" && name != "model" && name != "credentials" &&
            name != "cancel" && name != "propose" && name != "reload") {
            if (name == "saveSprite")
                return saveSprite(body, std::move(reply));
            reply.error(L("Revisa el tamaño de la hoja de sprites.", "Check the sprite sheet size."));
            return;
        }
    }
    if (name == "initial")
        return sendInitial(std::move(reply));
    if (name == "model")
        return chooseModel(body, std::move(reply));
    if (name == "browse")
        return browse(std::move(reply));
    if (name == "dismiss") {
        // Lets go of the catalog kept for the chooser, which would otherwise stay in memory until
        // the window closes.
        chooserCatalog_.reset();
        reply.value(true);
        return;
    }
    if (name == "thumbnail")
        return thumbnail(body, std::move(reply));
    if (name == "choose")
        return choose(body, std::move(reply));
    if (name == "models")
        return listModels(body, std::move(reply));
    if (name == "credentials")
        return openKeyDialog(body, std::move(reply));
    if (name == "cancel")
        return cancelProposal(std::move(reply));
    if (name == "propose")
        return propose(body, std::move(reply));
    if (name == "download")
        return exportFile(body, std::move(reply));
    if (name == "apply")
        return apply(body, std::move(reply));
    if (name == "reload")
        return reload(body, std::move(reply));
    // Reached only by the modeler, since the sprite branch has already answered names it does not
    // know.
    reply.error(L("Acción desconocida.", "Unknown action."));
}

} // namespace morvo
