// Where the copies in the downloads folder came from, for the catalog page's rows and details.
#include "app/app.h"

#include "copies/download.h"
#include "library/library_server.h"

namespace morvo {

void App::copyOrigins(Reply reply) {
    platform_.background->run(
        [downloads = server_->downloads(), main = platform_.main, reply = std::move(reply)]() mutable {
            Json origins = Download::origins(downloads);
            main->post([origins = std::move(origins), reply = std::move(reply)]() mutable {
                reply.value(std::move(origins));
            });
        });
}

} // namespace morvo
