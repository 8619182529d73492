#include "filelock.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "error.h"

namespace trv {

namespace {

struct flock makeLock(short type, off_t offset, off_t length) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = offset;
    fl.l_len = length;
    fl.l_pid = 0;  // required for OFD locks
    return fl;
}

[[noreturn]] void lockFailed(const char* what, int err) {
    throw EngineError(std::string("Cannot ") + what + " a file lock: " + std::strerror(err));
}

} // namespace

bool tryLockRange(int fd, off_t offset, off_t length, LockMode mode) {
    struct flock fl = makeLock(mode == LockMode::Shared ? F_RDLCK : F_WRLCK, offset, length);
    for (;;) {
        if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EACCES) return false;
        lockFailed("take", errno);
    }
}

void lockRange(int fd, off_t offset, off_t length, LockMode mode) {
    struct flock fl = makeLock(mode == LockMode::Shared ? F_RDLCK : F_WRLCK, offset, length);
    for (;;) {
        if (fcntl(fd, F_OFD_SETLKW, &fl) == 0) return;
        if (errno == EINTR) continue;
        lockFailed("take", errno);
    }
}

void unlockRange(int fd, off_t offset, off_t length) {
    struct flock fl = makeLock(F_UNLCK, offset, length);
    while (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
        if (errno != EINTR) return;  // nothing sensible to do; closing the file drops it anyway
    }
}

ScopedRangeLock::ScopedRangeLock(int fd, off_t offset, off_t length, LockMode mode)
    : fd_(fd), offset_(offset), length_(length) {
    lockRange(fd, offset, length, mode);
}

ScopedRangeLock::~ScopedRangeLock() { release(); }

ScopedRangeLock::ScopedRangeLock(ScopedRangeLock&& o) noexcept
    : fd_(o.fd_), offset_(o.offset_), length_(o.length_) {
    o.fd_ = -1;
}

ScopedRangeLock& ScopedRangeLock::operator=(ScopedRangeLock&& o) noexcept {
    if (this != &o) {
        release();
        fd_ = o.fd_;
        offset_ = o.offset_;
        length_ = o.length_;
        o.fd_ = -1;
    }
    return *this;
}

void ScopedRangeLock::release() {
    if (fd_ >= 0) unlockRange(fd_, offset_, length_);
    fd_ = -1;
}

} // namespace trv
