// Working while the team server is away: the catalog of the user's own files must not depend on
// the network, so a stored session that could not be renewed for want of a connection opens it
// with sharing unavailable, and the renewal is tried again until the server answers.
#include "app/app.h"

#include "base/language.h"
#include "base/trace.h"
#include "library/library_server.h"

#include <algorithm>

namespace morvo {
using namespace std::chrono;

namespace {
// The catalog page asks for the account again ("serverInfo") when sharing comes back.
constexpr const char* sharingScript = "window.sharingChanged && window.sharingChanged()";
} // namespace

std::string App::unreachableText() {
    return L("No se puede conectar con la biblioteca del equipo; reintentando",
             "The team library cannot be reached; retrying");
}

void App::goOffline() {
    Trace::mark("program: team server unreachable");
    offline_ = true;
    retryDelay_ = firstRetry;
    scheduleRetry();
}

void App::scheduleRetry() {
    std::weak_ptr<App> weak = weak_from_this();
    retryTimer_ = platform_.main->after(retryDelay_, [weak] {
        if (auto self = weak.lock())
            self->retryRenewal();
    });
    retryDelay_ = std::min<milliseconds>(retryDelay_ * 2, longestRetry);
}

void App::retryRenewal() {
    onMain();
    if (!offline_ || retrying_)
        return;
    retryTimer_.reset();
    // Nothing else signs in while the catalog page is shown; should something be under way, the
    // next step of the back-off looks again.
    if (server_->checking() || server_->signIn())
        return scheduleRetry();
    retrying_ = true;
    std::weak_ptr<App> weak = weak_from_this();
    server_->restore(std::nullopt, [weak](Result<bool> answer) {
        auto self = weak.lock();
        if (!self)
            return;
        self->retrying_ = false;
        if (!answer && self->server_->unreachable())
            return self->scheduleRetry();
        if (answer && *answer) {
            self->offline_ = false;
            self->claimEditors();
            Trace::mark("program: sharing restored");
            if (self->view_)
                self->view_->run(sharingScript);
            return;
        }
        // Refused, or no longer stored: the sign-in page, which says why.
        if (!answer)
            self->refusal_ = answer.error().text;
        self->showLogin();
    });
}

void App::claimEditors() {
    // Editors opened without the team server belong to the account it confirms next.
    if (!studios_.empty() && editorOwner_ && editorOwner_->empty() && server_->authenticated())
        editorOwner_ = server_->author();
}

void App::endOffline() {
    if (!offline_)
        return;
    offline_ = false;
    retryTimer_.reset();
    // A renewal still under way must not open an access behind the sign-in page.
    if (std::exchange(retrying_, false))
        server_->stop();
}

void App::networkChanged() {
    if (offline_)
        retryRenewal();
}

void App::closeAccess() {
    if (offline_)
        showLogin();
    else
        server_->lock();
}

} // namespace morvo
