#pragma once
#include "platform/main_queue.h"
#include "platform/secret_store.h"

#include <memory>

namespace morvo {

// Items of the Freedesktop Secret Service (gnome-keyring, KWallet) through libsecret, one schema
// with the attributes "service" and "account". Calls run on the GLib main loop with libsecret's
// asynchronous API; a locked default collection is first unlocked through the service's prompt.
class SecretServiceStore : public SecretStore {
public:
    struct Limits {
        std::chrono::milliseconds answer = answerLimit;
        std::chrono::milliseconds prompt = promptLimit;
    };
    explicit SecretServiceStore(std::shared_ptr<MainQueue> main) : SecretServiceStore(std::move(main), {}) {}
    SecretServiceStore(std::shared_ptr<MainQueue> main, Limits limits);

    void read(const std::string& service, const std::string& account, Done<std::string> done) override;
    void store(const std::string& service, const std::string& account, const std::string& secret,
               Done<void> done) override;
    void remove(const std::string& service, const std::string& account, Done<void> done) override;

private:
    std::shared_ptr<MainQueue> main_;
    Limits limits_;
};

} // namespace morvo
