#pragma once
#include "base/result.h"
#include "certificates.h"
#include "server_config.h"
#include "server_log.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace morvo::team {

// Seconds since 1970; tests move it by hand.
using Clock = std::function<std::int64_t()>;

class LibraryStore;
class GoogleTokens;

// The team library server: the library API, the token service of local sessions and the sign-in
// site, over HTTPS with the server's own certificate authority.
class TeamServer {
public:
    // Log lines go to `log`, or to standard error without one.
    static Result<std::unique_ptr<TeamServer>> create(ServerConfig config, Clock clock = {},
                                                      LogSink log = {});
    ~TeamServer();

    // Ends every session of `account` in the configured storage, also while servers run on it;
    // the number of sessions ended.
    static Result<int> revoke(const ServerConfig& config, std::string_view account);

    const CertificateFiles& certificates() const;
    // Binds the configured address and port (port 0 picks a free one) and returns the port.
    Result<int> bind();
    // Serves until stop; call after bind.
    void run();
    void stop();

private:
    struct Impl;
    explicit TeamServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace morvo::team
