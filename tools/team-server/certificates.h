#pragma once
#include "base/result.h"

#include <filesystem>
#include <string>
#include <vector>

namespace morvo::team {

struct CertificateFiles {
    std::filesystem::path ca;   // the authority's certificate, for clients to trust
    std::filesystem::path cert; // the server's certificate
    std::filesystem::path key;  // the server's private key
    bool createdAuthority = false;
};

// The server's own small certificate authority, kept in `folder`: made once, then reused. The server
// certificate is made again when the host names change or its end draws near.
struct Certificates {
    Certificates() = delete;
    static Result<CertificateFiles> ensure(const std::filesystem::path& folder,
                                           const std::vector<std::string>& hostNames);
};

} // namespace morvo::team
