#pragma once
// The deployment's caFile, checked once at start: a file the program cannot read makes every
// connection to the team server fail with a TLS error that does not say why.
#include <optional>
#include <string>

namespace morvo {

struct CaFileCheck {
    CaFileCheck() = delete;
    // What the user reads when `path` is set but gives no certificate: the file, why, and what to
    // do. Nothing when it is empty or holds a PEM certificate.
    static std::optional<std::string> problem(const std::string& path);
    static std::string title();
};

} // namespace morvo
