#include "platform/linux/secret_service_store.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <optional>

namespace morvo {
namespace {

const SecretSchema* schema() {
    static const SecretSchema s = {
        "app.quon.morvolibrary.Item",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
    };
    return &s;
}

enum class Operation { Read, Store, Remove };
using Reply = Expected<std::string, SecretError>;

// One keyring call from start to answer. Each pending libsecret call holds it; the bound's timer
// holds it weakly, so a call that has finished is gone even if its timer has not fired.
struct Call {
    Operation operation;
    std::string service, account, secret;
    std::shared_ptr<MainQueue> main;
    SecretServiceStore::Limits limits;
    SecretStore::Done<std::string> done;
    GCancellable* cancellable = g_cancellable_new();
    SecretService* keyring = nullptr;
    SecretCollection* collection = nullptr;
    std::unique_ptr<Timer> timer;
    // While the user may be looking at an unlock prompt the wait is longer, and running out of it
    // means the collection stayed locked.
    bool prompting = false;

    ~Call() {
        std::fill(secret.begin(), secret.end(), '\0');
        g_object_unref(cancellable);
        if (collection)
            g_object_unref(collection);
        if (keyring)
            g_object_unref(keyring);
    }
};

void answer(Call& call, Reply reply) {
    if (!call.done)
        return;
    auto done = std::move(call.done);
    call.done = nullptr;
    call.timer.reset();
    done(std::move(reply));
}

void arm(const std::shared_ptr<Call>& call, std::chrono::milliseconds limit) {
    call->timer = call->main->after(limit, [weak = std::weak_ptr<Call>(call)] {
        auto c = weak.lock();
        if (!c)
            return;
        // The late reply of the cancelled call finds the call answered and is dropped.
        g_cancellable_cancel(c->cancellable);
        answer(*c, Unexpected<SecretError>(c->prompting ? SecretError::locked() : SecretError::noAnswer()));
    });
}

// The user data of one libsecret call: a reference that the completion takes back.
gpointer hold(const std::shared_ptr<Call>& call) {
    return new std::shared_ptr<Call>(call);
}

std::shared_ptr<Call> release(gpointer data) {
    auto* held = static_cast<std::shared_ptr<Call>*>(data);
    std::shared_ptr<Call> call = std::move(*held);
    delete held;
    return call;
}

// What a libsecret error means; nothing when the call was cancelled by the bound (already answered).
std::optional<SecretError> reading(GError* error) {
    struct Free {
        GError* e;
        ~Free() { g_error_free(e); }
    } freeing{error};
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        return std::nullopt;
    if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED))
        return SecretError::locked();
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT) ||
        g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
        return SecretError::noAnswer();
    // Nothing on the bus owns the Secret Service name and nothing could be started for it.
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_EXEC_FAILED) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_FAILED))
        return SecretError::noService();
    return SecretError{SecretError::Kind::Failure,
                       error->message ? error->message : "The keyring could not be used."};
}

void fail(Call& call, GError* error) {
    if (auto reason = reading(error))
        answer(call, Unexpected<SecretError>(std::move(*reason)));
}

void run(const std::shared_ptr<Call>& call) {
    const char* service = call->service.c_str();
    const char* account = call->account.c_str();
    switch (call->operation) {
    case Operation::Read: {
        // A search rather than a lookup: a lookup reads an item that stayed locked as no item at all.
        GHashTable* attributes =
            secret_attributes_build(schema(), "service", service, "account", account, nullptr);
        secret_service_search(
            call->keyring, schema(), attributes,
            static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
            call->cancellable,
            [](GObject*, GAsyncResult* result, gpointer data) {
                auto c = release(data);
                GError* error = nullptr;
                GList* items = secret_service_search_finish(c->keyring, result, &error);
                if (error)
                    return fail(*c, error);
                if (!items)
                    return answer(
                        *c, Unexpected<SecretError>(SecretError{SecretError::Kind::NotFound, "not found"}));
                auto* item = static_cast<SecretItem*>(items->data);
                SecretValue* value = secret_item_get_locked(item) ? nullptr : secret_item_get_secret(item);
                g_list_free_full(items, g_object_unref);
                if (!value)
                    return answer(*c, Unexpected<SecretError>(SecretError::locked()));
                gsize length = 0;
                const gchar* bytes = secret_value_get(value, &length);
                std::string out(bytes, length);
                secret_value_unref(value);
                answer(*c, std::move(out));
            },
            hold(call));
        g_hash_table_unref(attributes);
        return;
    }
    case Operation::Store: {
        const std::string label = "Morvo Library (" + call->service + ")";
        // An item with the same attributes is replaced, not duplicated.
        secret_password_store(
            schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), call->secret.c_str(), call->cancellable,
            [](GObject*, GAsyncResult* result, gpointer data) {
                auto c = release(data);
                GError* error = nullptr;
                gboolean ok = secret_password_store_finish(result, &error);
                if (error)
                    return fail(*c, error);
                if (!ok)
                    return answer(*c, Unexpected<SecretError>(SecretError{SecretError::Kind::Failure,
                                                                          "The keyring could not be used."}));
                answer(*c, std::string());
            },
            hold(call), "service", service, "account", account, nullptr);
        return;
    }
    case Operation::Remove:
        secret_password_clear(
            schema(), call->cancellable,
            [](GObject*, GAsyncResult* result, gpointer data) {
                auto c = release(data);
                GError* error = nullptr;
                gboolean removed = secret_password_clear_finish(result, &error);
                if (error)
                    return fail(*c, error);
                if (!removed)
                    return answer(
                        *c, Unexpected<SecretError>(SecretError{SecretError::Kind::NotFound, "not found"}));
                answer(*c, std::string());
            },
            hold(call), "service", service, "account", account, nullptr);
        return;
    }
}

void unlocked(GObject*, GAsyncResult* result, gpointer data) {
    auto c = release(data);
    GError* error = nullptr;
    GList* objects = nullptr;
    const gint count = secret_service_unlock_finish(c->keyring, result, &objects, &error);
    g_list_free_full(objects, g_object_unref);
    if (error) {
        // A prompt that could not be shown leaves the collection locked: say so, not the D-Bus reason.
        if (reading(error))
            answer(*c, Unexpected<SecretError>(SecretError::locked()));
        return;
    }
    // Nothing unlocked by this prompt is fine when another call's prompt unlocked it meanwhile.
    if (count == 0 && secret_collection_get_locked(c->collection))
        return answer(*c, Unexpected<SecretError>(SecretError::locked()));
    c->prompting = false;
    arm(c, c->limits.answer);
    run(c);
}

void collectionFound(GObject*, GAsyncResult* result, gpointer data) {
    auto c = release(data);
    GError* error = nullptr;
    c->collection = secret_collection_for_alias_finish(result, &error);
    if (error)
        return fail(*c, error);
    if (!c->collection || !secret_collection_get_locked(c->collection)) {
        // Without a default collection a store makes one, and the desktop asks for its password.
        if (!c->collection && c->operation == Operation::Store)
            arm(c, c->limits.prompt);
        return run(c);
    }
    c->prompting = true;
    arm(c, c->limits.prompt);
    GList one = {c->collection, nullptr, nullptr};
    secret_service_unlock(c->keyring, &one, c->cancellable, unlocked, hold(c));
}

void serviceFound(GObject*, GAsyncResult* result, gpointer data) {
    auto c = release(data);
    GError* error = nullptr;
    c->keyring = secret_service_get_finish(result, &error);
    if (error)
        return fail(*c, error);
    secret_collection_for_alias(c->keyring, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, c->cancellable,
                                collectionFound, hold(c));
}

void begin(const std::shared_ptr<Call>& call) {
    arm(call, call->limits.answer);
    secret_service_get(
        static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION | SECRET_SERVICE_LOAD_COLLECTIONS),
        call->cancellable, serviceFound, hold(call));
}

void start(const std::shared_ptr<MainQueue>& main, std::shared_ptr<Call> call) {
    // libsecret answers on the context of the thread that calls it, and timers live on the main queue.
    if (main->onMainThread())
        return begin(call);
    main->post([call = std::move(call)] { begin(call); });
}

std::shared_ptr<Call> make(Operation operation, const std::string& service, const std::string& account,
                           const std::shared_ptr<MainQueue>& main, SecretServiceStore::Limits limits,
                           SecretStore::Done<std::string> done) {
    auto call = std::make_shared<Call>();
    call->operation = operation;
    call->service = service;
    call->account = account;
    call->main = main;
    call->limits = limits;
    call->done = std::move(done);
    return call;
}

SecretStore::Done<std::string> withoutValue(SecretStore::Done<void> done) {
    return [done = std::move(done)](Reply reply) mutable {
        if (reply)
            done(Expected<void, SecretError>{});
        else
            done(Unexpected<SecretError>(std::move(reply.error())));
    };
}

} // namespace

SecretServiceStore::SecretServiceStore(std::shared_ptr<MainQueue> main, Limits limits)
    : main_(std::move(main)), limits_(limits) {}

void SecretServiceStore::read(const std::string& service, const std::string& account,
                              Done<std::string> done) {
    start(main_, make(Operation::Read, service, account, main_, limits_, std::move(done)));
}

void SecretServiceStore::store(const std::string& service, const std::string& account,
                               const std::string& secret, Done<void> done) {
    auto call = make(Operation::Store, service, account, main_, limits_, withoutValue(std::move(done)));
    call->secret = secret;
    start(main_, std::move(call));
}

void SecretServiceStore::remove(const std::string& service, const std::string& account, Done<void> done) {
    start(main_, make(Operation::Remove, service, account, main_, limits_, withoutValue(std::move(done))));
}

} // namespace morvo
