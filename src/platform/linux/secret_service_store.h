#pragma once
#include "platform/secret_store.h"

namespace morvo {

// Items of the Freedesktop Secret Service (gnome-keyring, KWallet) through libsecret, one schema
// with the attributes "service" and "account".
class SecretServiceStore : public SecretStore {
public:
    Expected<std::string, SecretError> read(const std::string& service, const std::string& account) override;
    Expected<void, SecretError> store(const std::string& service, const std::string& account,
                                      const std::string& secret) override;
    Expected<void, SecretError> remove(const std::string& service, const std::string& account) override;
};

} // namespace morvo
