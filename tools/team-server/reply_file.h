#pragma once
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace morvo::team {

// A file a reply is read from in chunks while it goes out, instead of from memory; closed with its
// last holder, so a copy withdrawn meanwhile is still sent whole.
struct ReplyFile {
    ReplyFile() = default;
    ReplyFile(int fd, std::uint64_t size) : fd(fd), size(size) {}
    ~ReplyFile() {
        if (fd >= 0)
            ::close(fd);
    }
    ReplyFile(const ReplyFile&) = delete;
    ReplyFile& operator=(const ReplyFile&) = delete;

    int fd = -1;
    std::uint64_t size = 0;
};

// Opens a file no other process can reach and nothing is left of after a crash, in `folder`; -1
// when it cannot.
int unlinkedFile(const std::string& folder);

// Bytes written in parts to an unlinked file, then read back as a reply.
class Spool {
public:
    explicit Spool(const std::string& folder) : fd_(unlinkedFile(folder)) {}
    ~Spool() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    bool ok() const { return fd_ >= 0; }
    bool add(std::string_view bytes) {
        while (fd_ >= 0 && !bytes.empty()) {
            ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
            size_ += static_cast<std::uint64_t>(n);
        }
        return fd_ >= 0;
    }
    std::uint64_t size() const { return size_; }
    std::shared_ptr<const ReplyFile> finish() {
        auto file = std::make_shared<const ReplyFile>(fd_, size_);
        fd_ = -1;
        return file;
    }

private:
    int fd_;
    std::uint64_t size_ = 0;
};

} // namespace morvo::team
