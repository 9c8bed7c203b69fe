#include "platform/linux/inotify_watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

namespace morvo {

namespace {
constexpr uint32_t events = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                            IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
} // namespace

InotifyWatcher::InotifyWatcher(size_t most) : most_(most) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0)
        return;
    source_ = g_unix_fd_add(
        fd_, G_IO_IN,
        [](int, GIOCondition, gpointer self) -> gboolean {
            static_cast<InotifyWatcher*>(self)->read();
            return G_SOURCE_CONTINUE;
        },
        this);
}

InotifyWatcher::~InotifyWatcher() {
    if (source_)
        g_source_remove(source_);
    if (fd_ >= 0)
        ::close(fd_);
}

bool InotifyWatcher::watch(std::vector<std::filesystem::path> roots,
                           std::function<void(std::vector<size_t>)> changed) {
    changed_ = std::move(changed);
    for (const auto& [wd, w] : watches_)
        ::inotify_rm_watch(fd_, wd);
    watches_.clear();
    roots_ = roots.size();
    complete_ = fd_ >= 0;
    if (!complete_)
        return false;
    for (size_t i = 0; i < roots.size(); ++i)
        addTree(i, roots[i].string());
    return complete_;
}

bool InotifyWatcher::add(size_t root, const std::string& folder) {
    if (watches_.size() >= most_) {
        complete_ = false;
        return false;
    }
    const int wd = ::inotify_add_watch(fd_, folder.c_str(), events);
    if (wd < 0) {
        // A folder that vanished meanwhile is no loss; the limit or a file system without
        // events is.
        if (errno == ENOSPC || errno == ENOSYS || errno == EOPNOTSUPP)
            complete_ = false;
        return false;
    }
    watches_[wd] = Watched{root, folder};
    return true;
}

bool InotifyWatcher::addTree(size_t root, const std::string& folder) {
    if (!add(root, folder))
        return false;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return true;
    std::vector<std::string> children;
    while (dirent* item = ::readdir(dir)) {
        if (item->d_name[0] == '.')
            continue;
        if (item->d_type == DT_DIR)
            children.push_back(folder + "/" + item->d_name);
    }
    ::closedir(dir);
    for (const auto& child : children)
        if (!addTree(root, child) && !complete_)
            break;
    return true;
}

void InotifyWatcher::read() {
    alignas(inotify_event) char buffer[16384];
    std::set<size_t> roots;
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            // Events were dropped: any root may have changed.
            if (e->mask & IN_Q_OVERFLOW)
                for (size_t r = 0; r < roots_; ++r)
                    roots.insert(r);
            auto it = watches_.find(e->wd);
            if (it == watches_.end())
                continue;
            const Watched w = it->second;
            roots.insert(w.root);
            if (e->mask & IN_IGNORED)
                watches_.erase(it);
            // A new or moved-in folder is watched too, with everything already inside it.
            if ((e->mask & IN_ISDIR) && (e->mask & (IN_CREATE | IN_MOVED_TO)) && e->len && e->name[0] != '.')
                addTree(w.root, w.folder + "/" + e->name);
        }
    }
    if (!roots.empty() && changed_)
        changed_(std::vector<size_t>(roots.begin(), roots.end()));
}

} // namespace morvo
