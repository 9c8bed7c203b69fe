#pragma once
#include "platform/file_watcher.h"
#include "platform/http.h"
#include "platform/main_queue.h"
#include "platform/secret_store.h"
#include "platform/settings.h"
#include "platform/window_system.h"

#include <memory>

namespace morvo {

// The services a controller talks to. The app fills it with the Linux implementations, tests with
// the fakes of tests/fakes.
struct Platform {
    std::shared_ptr<MainQueue> main;
    std::shared_ptr<Background> background;
    std::shared_ptr<Clock> clock;
    std::shared_ptr<HttpTransport> http;
    std::shared_ptr<SecretStore> secrets;
    std::shared_ptr<Settings> settings;
    std::shared_ptr<WindowSystem> windows;
    // Optional: without it the catalog changes only on the page's own requests.
    std::shared_ptr<FileWatcher> watcher;
};

} // namespace morvo
