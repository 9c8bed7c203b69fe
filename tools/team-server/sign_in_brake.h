#pragma once
// The brake on password guessing: after a few failures under one account or one client address,
// each further attempt waits longer (doubling up to a ceiling), and one made too soon is refused
// without checking the password.
#include "library_store.h"

#include <cstdint>

namespace morvo::team {

struct SignInBrake {
    SignInBrake() = delete;
    static constexpr std::int64_t freeFailures = 5;
    static constexpr std::int64_t longestWait = 900; // seconds
    static constexpr std::int64_t memory = 3600;     // failures older than this are forgotten

    // Seconds to wait before the next attempt is heard; 0 when it is heard now.
    static std::int64_t wait(const Failures& failures, std::int64_t now);
};

} // namespace morvo::team
