#pragma once
// One keyring item per provider holding the user's API key. Keys leave the keyring only to be
// attached to a request to their own provider; they are never shown or written anywhere else.
#include "ai/provider.h"
#include "base/result.h"
#include "platform/platform.h"

#include <functional>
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

    template <class T> using Done = std::move_only_function<void(Result<T>)>;

    // Each call answers once, on the main thread; format refusals answer at once.
    // No value when no key is stored or its bytes are not UTF-8; an error when the keyring fails,
    // is locked or does not answer.
    static void read(const std::shared_ptr<SecretStore>& secrets, Provider provider,
                     Done<std::optional<std::string>> done);
    // Fails, with the reason, at the first failed format check (nothing is written), when an item
    // exists and `replace` is false, or when the keyring fails.
    static void store(const std::shared_ptr<SecretStore>& secrets, const std::string& key, bool replace,
                      Provider provider, Done<void> done);
    // Deletes the provider's item; a missing item counts as success.
    static void remove(const std::shared_ptr<SecretStore>& secrets, Provider provider, Done<void> done);
    // The key dialog as sheets on `window`: without a provider it first asks which one. Returns at
    // once; the dialog goes on on the main thread.
    static void configure(const Platform& platform, std::shared_ptr<Window> window,
                          std::optional<Provider> provider);
};

} // namespace morvo
