/*
 * Watches folder trees with inotify and reports which roots changed, as indexes into the list
 * given to prepare. prepare builds a separate Set of watches without touching the one in use;
 * install swaps it in and attaches its descriptor to the GLib main loop. From then on read drains
 * the events, extends the watches to new folders and calls the callback. Below the roots, folders
 * whose names begin with a dot are left out.
 */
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
// The last two are not events but conditions on adding a watch: the path must be a folder and not
// a symbolic link.
constexpr uint32_t events = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                            IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
} // namespace

// One inotify instance and what its watches stand for. Closing it drops every watch at once.
struct InotifyWatcher::Set : FileWatcher::Prepared {
    struct Watched {
        size_t root;
        std::string folder;
    };
    explicit Set(size_t most)
        : fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), most(most), complete(fd >= 0) {}
    ~Set() override {
        if (fd >= 0)
            ::close(fd);
    }
    Set(const Set&) = delete;
    Set& operator=(const Set&) = delete;

    // Returns whether the folder is now watched. A failure clears complete just where changes
    // would be missed.
    bool add(size_t root, const std::string& folder) {
        if (watches.size() >= most) {
            complete = false;
            return false;
        }
        const int wd = ::inotify_add_watch(fd, folder.c_str(), events);
        if (wd < 0) {
            // A folder that vanished meanwhile is no loss; the limit or a file system without
            // events is.
            if (errno == ENOSPC || errno == ENOSYS || errno == EOPNOTSUPP)
                complete = false;
            return false;
        }
        // inotify gives the same descriptor for a folder it already watches, so adding one again
        // overwrites its entry.
        watches[wd] = Watched{root, folder};
        return true;
    }

    // Watched before it is listed, so that a folder made inside it meanwhile is either listed or
    // reported.
    bool addTree(size_t root, const std::string& folder) {
        if (!add(root, folder))
            return false;
        DIR* dir = ::opendir(folder.c_str());
        if (!dir)
            return true;
        // Names are collected and the directory closed before descending, so a deep tree does not
        // hold one open descriptor per level.
        std::vector<std::string> children;
        while (dirent* item = ::readdir(dir)) {
            // Also skips "." and "..", without which the recursion would not end.
            if (item->d_name[0] == '.')
                continue;
            if (item->d_type == DT_DIR)
                children.push_back(folder + "/" + item->d_name);
        }
        ::closedir(dir);
        for (const auto& child : children)
            if (!addTree(root, child) && !complete)
                break;
        return true;
    }

    int fd;
    size_t most;
    // False once a folder that should be watched is not, or when there is no inotify instance;
    // install returns it.
    bool complete;
    size_t roots = 0;
    std::map<int, Watched> watches;
};

InotifyWatcher::InotifyWatcher(size_t most) : most_(most) {}

InotifyWatcher::InotifyWatcher(std::shared_ptr<Background> background, size_t most)
    : most_(most), background_(std::move(background)) {}

InotifyWatcher::~InotifyWatcher() {
    // The source calls back through a bare this and polls the set's descriptor, so it goes before
    // both.
    if (source_)
        g_source_remove(source_);
}

std::unique_ptr<FileWatcher::Prepared>
InotifyWatcher::prepare(std::vector<std::filesystem::path> roots) const {
    auto set = std::make_unique<Set>(most_);
    set->roots = roots.size();
    if (set->fd >= 0)
        for (size_t i = 0; i < roots.size(); ++i)
            set->addTree(i, roots[i].string());
    return set;
}

bool InotifyWatcher::install(std::unique_ptr<Prepared> prepared,
                             std::function<void(std::vector<size_t>)> changed) {
    if (source_)
        g_source_remove(source_);
    source_ = 0;
    // The cast is unchecked: the argument must be a non-null result of this class's prepare.
    std::unique_ptr<Set> replaced(static_cast<Set*>(prepared.release()));
    std::swap(current_, replaced);
    // Closing the old instance drops all its watches, which can take time for a large tree, so it
    // is left to the background when there is one; otherwise it happens on return.
    if (replaced && background_)
        background_->run([replaced = std::move(replaced)] {});
    changed_ = std::move(changed);
    if (current_->fd < 0)
        return false;
    // What changed since `prepare` waits in the instance's queue and is read on the first turn.
    source_ = g_unix_fd_add(
        current_->fd, G_IO_IN,
        [](int, GIOCondition, gpointer self) -> gboolean {
            static_cast<InotifyWatcher*>(self)->read();
            return G_SOURCE_CONTINUE;
        },
        this);
    return current_->complete;
}

void InotifyWatcher::read() {
    alignas(inotify_event) char buffer[16384];
    // Many events under one root merge into a single entry.
    std::set<size_t> roots;
    Set& set = *current_;
    for (;;) {
        const ssize_t n = ::read(set.fd, buffer, sizeof buffer);
        // The descriptor does not block: a failed read is the normal end, with the queue empty.
        if (n <= 0)
            break;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            // len includes the name's padding, so this lands on the next event. It is done before
            // the continue below, which would otherwise repeat the same event.
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            // Events were dropped: any root may have changed.
            if (e->mask & IN_Q_OVERFLOW)
                for (size_t r = 0; r < set.roots; ++r)
                    roots.insert(r);
            // An overflow event carries descriptor -1 and so goes no further than this lookup,
            // like late events of a watch already dropped.
            auto it = set.watches.find(e->wd);
            if (it == set.watches.end())
                continue;
            // Copied because the erase and addTree below change the map.
            const Set::Watched w = it->second;
            roots.insert(w.root);
            // The kernel has removed this watch, for example because the folder was deleted, so
            // its entry goes too.
            if (e->mask & IN_IGNORED)
                set.watches.erase(it);
            // A new or moved-in folder is watched too, with everything already inside it.
            if ((e->mask & IN_ISDIR) && (e->mask & (IN_CREATE | IN_MOVED_TO)) && e->len && e->name[0] != '.')
                set.addTree(w.root, w.folder + "/" + e->name);
        }
    }
    // Called once the queue is drained, with the indexes ascending and without repeats.
    if (!roots.empty() && changed_)
        changed_(std::vector<size_t>(roots.begin(), roots.end()));
}

} // namespace morvo
