#pragma once
#include "base/result.h"

#include <chrono>
#include <functional>
#include <string>

namespace morvo {

struct SecretError {
    // Locked: the collection stayed locked (the unlock prompt was dismissed or there is none).
    // NoAnswer: the keyring did not answer within the store's bound, or no keyring is there at all.
    enum class Kind { NotFound, Failure, Locked, NoAnswer };
    Kind kind = Kind::Failure;
    std::string text;
    bool notFound() const { return kind == Kind::NotFound; }
    // Locked or NoAnswer: states the user can mend, whose text says how.
    bool mendable() const { return kind == Kind::Locked || kind == Kind::NoAnswer; }
    // The two states the user can mend, each with a text that says how.
    static SecretError locked();
    static SecretError noAnswer();
    // NoAnswer because the desktop has no Secret Service provider: the text says to install one.
    static SecretError noService();
    // True for the texts of locked(), noAnswer() and noService() in either language.
    static bool aboutTheKeyring(const std::string& text);
};

// Secrets by (service, account), kept on this computer only. Every call answers exactly once, on
// the main thread and never before it returns; a keyring that does not answer is given up on after
// `answerLimit` (the wait for an unlock prompt the user is looking at may last `promptLimit`).
class SecretStore {
public:
    template <class T> using Done = std::move_only_function<void(Expected<T, SecretError>)>;
    static constexpr std::chrono::seconds answerLimit{10};
    static constexpr std::chrono::seconds promptLimit{120};

    virtual ~SecretStore() = default;
    virtual void read(const std::string& service, const std::string& account, Done<std::string> done) = 0;
    // Adds the item, or replaces the secret of an existing one.
    virtual void store(const std::string& service, const std::string& account, const std::string& secret,
                       Done<void> done) = 0;
    // NotFound when there was no such item.
    virtual void remove(const std::string& service, const std::string& account, Done<void> done) = 0;
};

} // namespace morvo
