#pragma once
#include "base/bytes.h"
#include "base/result.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morvo {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    Headers headers;
    Bytes body;
    std::chrono::milliseconds timeout{60000};
    // Replies longer than this end in HttpError::TooLarge; 0 means no limit.
    size_t maxBody = 0;
};

struct HttpResponse {
    int status = 0;
    Headers headers; // names in lower case
    Bytes body;
    std::optional<std::string> header(std::string_view name) const;
};

struct HttpError {
    // Cut: the reply had begun (a status line came) and the connection ended before its end.
    enum class Kind { Cancelled, TimedOut, TooLarge, Tls, Network, Cut };
    Kind kind = Kind::Network;
    std::string text; // the transport's own description
};

using HttpResult = Expected<HttpResponse, HttpError>;
using HttpCompletion = std::move_only_function<void(HttpResult)>;

enum class Delivery {
    Worker, // on the transport's own thread
    Main,   // posted to the main queue
};

class HttpTask {
public:
    virtual ~HttpTask() = default;
    // The completion then runs once with HttpError::Cancelled (unless it already ran).
    virtual void cancel() = 0;
};

// HTTPS client: never follows redirects (a 3xx is the reply), no cookies, no cache, at most five
// connections per host. The completion runs exactly once.
class HttpTransport {
public:
    virtual ~HttpTransport() = default;
    virtual std::shared_ptr<HttpTask> send(HttpRequest request, Delivery delivery, HttpCompletion done) = 0;
};

} // namespace morvo
