#pragma once
#include "platform/http.h"
#include "platform/main_queue.h"

#include <memory>
#include <string>

namespace morvo {

// HTTP over libcurl's multi interface on one worker thread. TLS is always verified against the
// system's certificates plus an optional extra CA file (a team server with its own authority).
class CurlTransport : public HttpTransport {
public:
    CurlTransport(std::shared_ptr<MainQueue> main, std::string caFile = {});
    ~CurlTransport() override;
    std::shared_ptr<HttpTask> send(HttpRequest request, Delivery delivery, HttpCompletion done) override;

    struct Engine;

private:
    std::shared_ptr<Engine> engine_;
};

} // namespace morvo
