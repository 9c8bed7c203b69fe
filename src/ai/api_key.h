#pragma once
// One keyring item per provider holding the user's API key. Keys leave the keyring only to be
// attached to a request to their own provider; they are never shown or written anywhere else.
#include "ai/provider.h"
#include "base/result.h"
#include "platform/platform.h"

#include <memory>
#include <optional>
#include <string>

namespace morvo {

struct APIKey {
    APIKey() = delete;
    // "app.quon.morvolibrary." + the raw value in lower case.
    static std::string service(Provider provider);
    // The raw value.
    static std::string account(Provider provider);

    // No value on any failure, including bytes that are not UTF-8.
    static std::optional<std::string> read(SecretStore& secrets, Provider provider);
    // Fails, with the reason, at the first failed format check (nothing is written), when an item
    // exists and `replace` is false, or when the keyring fails.
    static Result<void> store(SecretStore& secrets, const std::string& key, bool replace, Provider provider);
    // Deletes the provider's item; a missing item counts as success.
    static Result<void> remove(SecretStore& secrets, Provider provider);
    // The key dialog as sheets on `window`: without a provider it first asks which one. Returns at
    // once; the dialog goes on on the main thread.
    static void configure(const Platform& platform, std::shared_ptr<Window> window,
                          std::optional<Provider> provider);
};

} // namespace morvo
