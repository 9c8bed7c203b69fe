#pragma once
#include "base/result.h"

#include <string>

namespace morvo {

struct SecretError {
    enum class Kind { NotFound, Failure };
    Kind kind = Kind::Failure;
    std::string text;
    bool notFound() const { return kind == Kind::NotFound; }
};

// Secrets by (service, account), kept on this computer only.
class SecretStore {
public:
    virtual ~SecretStore() = default;
    virtual Expected<std::string, SecretError> read(const std::string& service,
                                                    const std::string& account) = 0;
    // Adds the item, or replaces the secret of an existing one.
    virtual Expected<void, SecretError> store(const std::string& service, const std::string& account,
                                              const std::string& secret) = 0;
    // NotFound when there was no such item.
    virtual Expected<void, SecretError> remove(const std::string& service, const std::string& account) = 0;
};

} // namespace morvo
