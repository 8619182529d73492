#pragma once
// Byte-range locks on open file descriptions (Linux OFD locks).
//
// Unlike classic POSIX record locks these belong to the open file, not the
// process: two handles on one table inside one process exclude each other,
// and closing one descriptor never drops the locks another one holds.
// Locks are advisory; every handle of the engine takes them.
#include <sys/types.h>

#include <cstdint>

namespace trv {

enum class LockMode { Shared, Exclusive };

// Offsets far beyond any real table data, so locks never cover bytes that
// other programs lock for their own record locking.
constexpr off_t kOpenLockOffset = 0x7FFFFFF0;   // held by every open handle for its lifetime
constexpr off_t kDataLockOffset = 0x7FFFFFE0;   // readers share it while reading, writers own it while writing

// Takes the lock without waiting; false when another handle holds a
// conflicting one. Throws EngineError on any other failure.
bool tryLockRange(int fd, off_t offset, off_t length, LockMode mode);
// Waits until the lock is granted.
void lockRange(int fd, off_t offset, off_t length, LockMode mode);
void unlockRange(int fd, off_t offset, off_t length);

// Holds a lock for a scope.
class ScopedRangeLock {
public:
    ScopedRangeLock() = default;
    ScopedRangeLock(int fd, off_t offset, off_t length, LockMode mode);
    ~ScopedRangeLock();
    ScopedRangeLock(const ScopedRangeLock&) = delete;
    ScopedRangeLock& operator=(const ScopedRangeLock&) = delete;
    ScopedRangeLock(ScopedRangeLock&& o) noexcept;
    ScopedRangeLock& operator=(ScopedRangeLock&& o) noexcept;
    void release();

private:
    int fd_ = -1;
    off_t offset_ = 0, length_ = 0;
};

} // namespace trv
