// AI proposals from the editors: each one is paid by the user and confirmed first.
#include "editor/studio_private.h"

#include "ai/ai_model.h"
#include "ai/api_key.h"
#include "ai/proposal_client.h"
#include "ai/provider_errors.h"
#include "base/language.h"

namespace morvo {

namespace {

// One text answers a missing or oversized instruction and a request that is still running, so the
// page cannot tell from the words which of them stopped it.
std::string busyOrTooLarge() {
    return L("Revisa el tamaño de la propuesta o espera a que termine la anterior.",
             "Check the proposal size or wait for the previous request to finish.");
}

} // namespace

// The 2D editor stores its choice under its own key, which prepare reads back when it opens a
// sprite, so picking an image model there leaves the modeler's preferred model as it was.
void Studio::chooseModel(const Json& body, Reply reply) {
    const std::string* id = studio::string(body, "id");
    if (!id || !AIModel::valid(*id))
        return reply.error(L("Usa un identificador de modelo válido que empiece por claude- o gpt-.",
                             "Enter a valid model ID starting with claude- or gpt-."));
    platform_.settings->set(sprite() ? "spriteModel" : std::string(AIModel::setting), *id);
    reply.value(true);
}

void Studio::listModels(const Json& body, Reply reply) {
    const std::string* provider = studio::string(body, "provider");
    // Anything but the exact text "claude", including no provider at all, lists the gpt models.
    ProposalClient::list(platform_, provider && *provider == "claude" ? Provider::claude : Provider::gpt,
                         std::move(reply));
}

// Unlike listModels, a missing provider stays empty here, and configure is told that none was
// named. The reply is given as soon as configure returns and does not say whether a key was
// stored.
void Studio::openKeyDialog(const Json& body, Reply reply) {
    const std::string* name = studio::string(body, "provider");
    std::optional<Provider> provider;
    if (name)
        provider = *name == "claude" ? Provider::claude : Provider::gpt;
    APIKey::configure(platform_, window_, provider);
    reply.value(true);
}

// Answers true even when nothing is running. task_ is not cleared here: the callback built in
// confirmProposal does that, and until then propose keeps refusing new requests.
void Studio::cancelProposal(Reply reply) {
    // The running request then answers its own "propose" with the cancellation text.
    if (task_)
        task_->cancel();
    reply.value(true);
}

// Runs the checks that need no waiting first, then reads the key, then lets confirmProposal ask
// the user. task_ is set only after the user agrees, so the test here cannot rule out a second
// proposal that is also waiting for its answer; confirmProposal tests it again.
void Studio::propose(const Json& body, Reply reply) {
    const std::string* model = studio::string(body, "model");
    if (!model || !AIModel::valid(*model))
        return reply.error(L("Elige un modelo de IA compatible.", "Choose a supported AI model."));
    if (task_)
        return reply.error(busyOrTooLarge());
    // The size is counted in bytes, not letters: "á" takes two in UTF-8. A text of exactly
    // proposalTextLimit bytes passes.
    const std::string* text = studio::string(body, "text");
    if (!text || text->size() > proposalTextLimit)
        return reply.error(busyOrTooLarge());
    const Provider provider = Provider::forModel(*model);
    // The provider asked to wait: a request now would only be refused again.
    if (waitUntil_ && waitUntil_->first == provider) {
        // Rounding up keeps the refusal in force until the wait is really over: 200 ms left gives
        // 1 s and refuses, while rounding down would give 0 and let the request through early.
        const auto left =
            std::chrono::ceil<std::chrono::seconds>(waitUntil_->second - platform_.clock->now());
        if (left.count() > 0)
            return reply.error(provider_errors::rateLimited(provider, left));
        // The wait has passed and is forgotten. Only one wait is held at a time, so one reported
        // later by the other provider replaces it.
        waitUntil_.reset();
    }
    // studio::string points into body, so the sketch is copied here, as model and text are in the
    // capture below: the key may arrive after body is gone.
    const std::string* sketchText = studio::string(body, "sketch");
    std::optional<std::string> sketch = sketchText ? std::optional<std::string>(*sketchText) : std::nullopt;
    // The key is read only now that the page's checks passed, and goes straight to the request.
    // The editor is held weakly while the keyring answers: a closed editor asks nothing more.
    std::weak_ptr<Studio> weak = weak_from_this();
    APIKey::read(platform_.secrets, provider,
                 [weak, model = *model, text = *text, sketch = std::move(sketch),
                  reply = std::move(reply)](Result<std::optional<std::string>> key) mutable {
                     // The reply is answered even when the editor is gone, so the page's request
                     // does not stay open.
                     auto self = weak.lock();
                     if (!self)
                         return reply.error(L("Sesión caducada.", "Session expired."));
                     // A failed read ends here with its own text. A read that worked but found no
                     // key passes on as an empty optional, and confirmProposal then tells the user
                     // where to set one.
                     if (!key)
                         return reply.error(key.error().text);
                     self->confirmProposal(model, text, std::move(sketch), std::move(*key), std::move(reply));
                 });
}

// Shows what will be sent and charged, and starts the request only from the sheet's answer. Key,
// text and sketch travel inside that callback and are not stored in the editor, so a canceled
// sheet leaves nothing of them behind in it.
void Studio::confirmProposal(const std::string& model, const std::string& text,
                             std::optional<std::string> sketch, std::optional<std::string> key, Reply reply) {
    const Provider provider = Provider::forModel(model);
    const std::string P = provider.rawValue();
    if (!key)
        return reply.error(L("Configura tu clave de " + P + " en Clave IA y vuelve a intentarlo.",
                             "Set your " + P + " key in AI keys and try again."));

    const std::string label = AIModel::label(model);
    Alert alert;
    alert.message = L("¿Pedir una propuesta a " + label + "?", "Request a proposal from " + label + "?");
    if (sprite()) {
        alert.informative =
            L("Se enviarán el fotograma seleccionado y tu instrucción a " + P +
                  ". Se cobrará una solicitud en tu cuenta de API. Puedes descartar la propuesta antes "
                  "de aplicarla.",
              "The selected frame and your instruction will be sent to " + P +
                  ". Your API account will be charged for one request. You can discard the proposal "
                  "before applying it.");
    } else {
        // The sketch is named only when there is one, so the sheet tells the user what really
        // leaves the machine.
        const std::string es = sketch ? ", además del boceto adjunto" : "";
        const std::string en = sketch ? ", including the attached sketch" : "";
        alert.informative =
            L("Se enviarán a " + P + " las instrucciones y los datos de diseño incluidos en la solicitud" +
                  es + ". Se cobrará en tu cuenta de API. Podrás revisar el resultado antes de aceptarlo.",
              "Your instructions and the design data in this request" + en + " will be sent to " + P +
                  ". Your API account will be charged. You can review the result before accepting it.");
    }
    // The callback goes by position: 0 sends and anything else cancels. Reordering these needs the
    // test on answer.button and alert.cancel changed with it.
    alert.buttons = {L("Enviar", "Send"), L("Cancelar", "Cancel")};
    alert.cancel = 1;

    std::weak_ptr<Studio> weak = weak_from_this();
    platform_.windows->showAlert(
        window_.get(), std::move(alert),
        [weak, model, text, sketch = std::move(sketch), key = std::move(*key),
         reply = std::move(reply)](AlertResult answer) mutable {
            // The button is looked at before the editor, so a canceled sheet is reported as
            // canceled even if its editor has closed meanwhile.
            auto self = weak.lock();
            if (answer.button != 0)
                return reply.error(L("Envío cancelado.", "Request canceled."));
            // Access is asked again because the session may have ended while the sheet was open. A
            // hasAccess that was never set counts as no access.
            if (!self || !(self->links_.hasAccess && self->links_.hasAccess()))
                return reply.error(L("Sesión caducada.", "Session expired."));
            // Two confirmation sheets may have been opened before either was answered.
            if (self->task_)
                return reply.error(busyOrTooLarge());
            // task_ is released before the reply goes out, so a page that proposes again on
            // receiving the answer is not refused as busy. The reply is passed on even when the
            // editor no longer exists.
            Reply done([weak, reply = std::move(reply)](std::optional<Json> value,
                                                        std::optional<std::string> error) mutable {
                if (auto s = weak.lock())
                    s->task_.reset();
                reply.pass(std::move(value), std::move(error));
            });
            // Turns the provider's waiting time into a point on the platform's clock, which
            // propose compares with the current time: a wait of 30 s reported now refuses that
            // provider for the next 30 s.
            auto waited = [weak, provider = Provider::forModel(model)](std::chrono::seconds wait) {
                if (auto s = weak.lock())
                    s->waitUntil_.emplace(provider, s->platform_.clock->now() + wait);
            };
            // Only image models in the 2D editor take the frame route; a text model chosen there
            // goes through request like the modeler's. The two calls take model and text in
            // opposite order, and as both are strings the compiler would not notice a swap.
            if (self->sprite() && model.starts_with("gpt-image-"))
                self->task_ = ProposalClient::editFrame(self->platform_, model, text, sketch, key,
                                                        std::move(done), std::move(waited));
            else
                self->task_ = ProposalClient::request(self->platform_, text, model, sketch, key,
                                                      std::move(done), std::move(waited));
        });
}

} // namespace morvo
