#include "ai/provider_errors.h"

#include "base/json.h"
#include "base/language.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace morvo::provider_errors {
namespace {

// The fields of an error body that say what went wrong; empty where the body has none.
struct Fields {
    std::string code, type, message, detail;
};

std::string text(const Json* object, std::string_view key) {
    const Json* member = object ? JsonText::member(*object, key) : nullptr;
    return member && member->is_string() ? member->get<std::string>() : std::string();
}

Fields fields(ByteView body) {
    Fields f;
    auto reply = JsonText::parse(asText(body));
    const Json* error = reply ? JsonText::member(*reply, "error") : nullptr;
    if (!error || !error->is_object())
        return f;
    f.code = text(error, "code");
    f.type = text(error, "type");
    f.message = text(error, "message");
    const Json* details = JsonText::member(*error, "details");
    f.detail = details && details->is_object() ? text(details, "error_code") : std::string();
    return f;
}

bool named(const Fields& f, std::initializer_list<std::string_view> names) {
    return std::any_of(names.begin(), names.end(),
                       [&](std::string_view n) { return f.code == n || f.type == n || f.detail == n; });
}

bool says(const Fields& f, std::string_view words) {
    std::string lower = f.message;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return lower.find(words) != std::string::npos;
}

// Seconds of a "retry-after" in its delta-seconds form; the date form is read as no advice.
std::optional<long> retrySeconds(const HttpResponse& reply) {
    auto value = reply.header("retry-after");
    if (!value)
        return std::nullopt;
    std::string_view digits = *value;
    while (!digits.empty() && digits.front() == ' ')
        digits.remove_prefix(1);
    while (!digits.empty() && digits.back() == ' ')
        digits.remove_suffix(1);
    long seconds = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || seconds < 0)
        return std::nullopt;
    return std::min(seconds, 86400L);
}

std::string wait(long seconds) {
    if (seconds >= 120) {
        const std::string n = std::to_string((seconds + 59) / 60);
        return L(n + " minutos", n + " minutes");
    }
    const long s = std::max(seconds, 1L);
    const std::string n = std::to_string(s);
    return s == 1 ? L("1 segundo", "1 second") : L(n + " segundos", n + " seconds");
}

std::string rateText(std::optional<long> seconds, const std::string& raw) {
    if (seconds) {
        const std::string es = wait(*seconds);
        return L(raw + " limita cuántas solicitudes envía tu cuenta. Vuelve a intentarlo dentro de " + es +
                     ".",
                 raw + " is limiting how many requests your account sends. Try again in " + es + ".");
    }
    return L(raw + " limita cuántas solicitudes envía tu cuenta. Espera un minuto y vuelve a intentarlo.",
             raw + " is limiting how many requests your account sends. Wait a minute and try again.");
}

// OpenAI answers an empty balance or a spending cap with 429 and a billing code, Anthropic with 402
// (or, on older accounts, a 400 about the credit balance) or a 429 naming the spend limit.
bool billing(const Fields& f, int status, Provider provider) {
    return status == 402 ||
           named(f, {"insufficient_quota", "credit_balance_exhausted", "organization_spend_limit_exceeded",
                     "project_spend_limit_exceeded", "organization_usage_limit_exceeded", "billing_error",
                     "billing_hard_limit_reached", "enforced_spend_limit_reached"}) ||
           (provider == Provider::claude && status == 400 && says(f, "credit balance"));
}

} // namespace

std::optional<std::chrono::seconds> retryAfter(const HttpResponse& reply, Provider provider) {
    // Only a rate limit passes with time; a billing refusal stays until the account changes.
    if (reply.status != 429 || billing(fields(reply.body), reply.status, provider))
        return std::nullopt;
    auto seconds = retrySeconds(reply);
    return seconds && *seconds > 0 ? std::optional(std::chrono::seconds(*seconds)) : std::nullopt;
}

std::string rateLimited(Provider provider, std::chrono::seconds wait) {
    return rateText(static_cast<long>(wait.count()), provider.rawValue());
}

std::string contextFull() {
    return L("La petición no cabe en el contexto del modelo. Elige un modelo con más contexto o un documento "
             "más pequeño.",
             "The request does not fit in the model's context window. Choose a model with a larger context "
             "or a smaller document.");
}

std::string unavailable(const std::string& model, const std::string& raw) {
    return L("El modelo " + model + " no está disponible para tu cuenta de " + raw + ".",
             "The model " + model + " is not available to your " + raw + " account.");
}

std::optional<std::string> statusText(const HttpResponse& reply, Provider provider,
                                      const std::string& model) {
    const int status = reply.status;
    const std::string raw = provider.rawValue();
    const Fields f = fields(reply.body);
    if (status == 401)
        return L(raw + " no aceptó la clave guardada. Cámbiala con el botón «Clave de " + raw +
                     "» del panel Propuesta con IA.",
                 raw + " did not accept the stored key. Replace it with the “" + raw +
                     " key” button in the AI proposal panel.");
    if (billing(f, status, provider))
        return L("Tu cuenta de " + raw +
                     " no tiene saldo o llegó a su límite de gasto. Añade saldo o sube el "
                     "límite en tu cuenta de " +
                     raw + "; hasta entonces, repetir no sirve.",
                 "Your " + raw +
                     " account has no credit left or has reached its spending limit. Add credit or "
                     "raise the limit in your " +
                     raw + " account; trying again will not help until then.");
    if (status == 429)
        return rateText(retrySeconds(reply), raw);
    if (named(f, {"context_length_exceeded"}) ||
        (provider == Provider::claude && status == 400 && says(f, "prompt is too long")))
        return contextFull();
    if (status == 413 || named(f, {"request_too_large"}))
        return L("La solicitud es demasiado grande para " + raw +
                     ". Envía menos: una instrucción más corta, un documento más pequeño o sin boceto.",
                 "The request is too large for " + raw +
                     ". Send less: a shorter instruction, a smaller document or no sketch.");
    if (named(f, {"moderation_blocked", "content_policy_violation", "content_filter"}))
        return L("El sistema de seguridad de " + raw +
                     " rechazó la solicitud. Cambia la instrucción o la imagen.",
                 raw + "'s safety system refused the request. Change the instruction or the picture.");
    // The model list names no model.
    const std::string es = model.empty() ? "este modelo" : model, en = model.empty() ? "this model" : model;
    if (status == 403) {
        if (says(f, "must be verified") || says(f, "verify organization"))
            return L(raw + " pide verificar tu organización antes de usar " + es +
                         ". Verifícala en tu cuenta de " + raw + " y vuelve a intentarlo.",
                     raw + " asks for your organization to be verified before it lets you use " + en +
                         ". Verify it in your " + raw + " account, then try again.");
        if (named(f, {"unsupported_country_region_territory"}) || says(f, "country, region, or territory"))
            return L(raw + " no atiende solicitudes desde tu país o región.",
                     raw + " does not serve requests from your country or region.");
        return L("Tu clave de " + raw + " no tiene permiso para usar " + es +
                     ". Revisa los permisos de la clave en tu cuenta de " + raw + ".",
                 "Your " + raw + " key is not allowed to use " + en +
                     ". Check the key's permissions in your " + raw + " account.");
    }
    if (!model.empty() && named(f, {"model_not_found", "not_found_error"}))
        return unavailable(model, raw);
    if (status == 503 || status == 529 || named(f, {"overloaded_error", "server_is_overloaded"}))
        return L(raw + " está saturado ahora. Prueba más tarde.",
                 raw + " is busy right now. Try again later.");
    if (status >= 500 && status <= 599) {
        const std::string code = std::to_string(status);
        return L(raw + " tuvo un fallo en su lado (HTTP " + code +
                     "). Tu solicitud no es el problema; prueba más tarde.",
                 raw + " failed on its side (HTTP " + code +
                     "). Your request is not the problem; try again later.");
    }
    return std::nullopt;
}

std::string transportText(const HttpError& error, Provider provider) {
    const std::string raw = provider.rawValue();
    switch (error.kind) {
    case HttpError::Kind::Cancelled:
        return L("Solicitud cancelada.", "Request canceled.");
    case HttpError::Kind::Cut:
        return L("La respuesta de " + raw + " se cortó antes de terminar. Vuelve a intentarlo.",
                 "The reply from " + raw + " was cut off before it ended. Try again.");
    default:
        return L("No se pudo conectar con " + raw + ".", "Could not connect to " + raw + ".");
    }
}

} // namespace morvo::provider_errors
