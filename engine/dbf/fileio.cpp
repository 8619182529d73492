#include "fileio.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/error.h"
#include "engine/filelock.h"

namespace trv::dbf {

namespace {

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    return s;
}

std::string dirOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string stemOf(const std::string& path) {
    std::string base = baseName(path);
    auto dot = base.rfind('.');
    return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

} // namespace

File::~File() { close(); }

File::File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)), writable_(o.writable_) { o.fd_ = -1; }

File& File::operator=(File&& o) noexcept {
    if (this != &o) {
        close();
        fd_ = o.fd_;
        path_ = std::move(o.path_);
        writable_ = o.writable_;
        o.fd_ = -1;
    }
    return *this;
}

TempFiles::~TempFiles() {
    if (armed_)
        for (const auto& p : paths_) ::unlink(p.c_str());
}

bool File::open(const std::string& path, Mode mode) {
    close();
    int flags = O_CLOEXEC;
    switch (mode) {
    case Mode::ReadOnly: flags |= O_RDONLY; break;
    case Mode::ReadWrite: flags |= O_RDWR; break;
    case Mode::CreateNew: flags |= O_RDWR | O_CREAT | O_EXCL; break;
    }
    int fd;
    do {
        fd = ::open(path.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        errno = EISDIR;
        return false;
    }
    fd_ = fd;
    path_ = path;
    writable_ = mode != Mode::ReadOnly;
    return true;
}

void File::adopt(int fd, std::string path, bool writable) {
    close();
    fd_ = fd;
    path_ = std::move(path);
    writable_ = writable;
}

void File::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

uint64_t File::size() const {
    struct stat st;
    if (fstat(fd_, &st) != 0) throw EngineError("Cannot read the size of " + path_ + ": " + std::strerror(errno));
    return uint64_t(st.st_size);
}

size_t File::readAt(uint64_t offset, void* buf, size_t n) const {
    size_t done = 0;
    auto* p = static_cast<uint8_t*>(buf);
    while (done < n) {
        ssize_t r = ::pread(fd_, p + done, n - done, off_t(offset + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            throw EngineError("Cannot read " + path_ + ": " + std::strerror(errno));
        }
        if (r == 0) break;
        done += size_t(r);
    }
    return done;
}

void File::writeAt(uint64_t offset, const void* data, size_t n) {
    size_t done = 0;
    auto* p = static_cast<const uint8_t*>(data);
    while (done < n) {
        ssize_t r = ::pwrite(fd_, p + done, n - done, off_t(offset + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            throw EngineError("Cannot write " + path_ + ": " + std::strerror(errno));
        }
        done += size_t(r);
    }
}

void File::truncate(uint64_t size) {
    while (::ftruncate(fd_, off_t(size)) != 0) {
        if (errno != EINTR) throw EngineError("Cannot truncate " + path_ + ": " + std::strerror(errno));
    }
}

void File::sync() {
    if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS)
        throw EngineError("Cannot flush " + path_ + " to disk: " + std::strerror(errno));
}

std::string baseName(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string extensionOf(const std::string& path) {
    std::string base = baseName(path);
    auto dot = base.rfind('.');
    return dot == std::string::npos || dot == 0 ? std::string() : base.substr(dot + 1);
}

std::string companionName(const std::string& path, const std::string& ext) {
    std::string dir = path.rfind('/') == std::string::npos ? std::string() : path.substr(0, path.rfind('/') + 1);
    std::string origExt = extensionOf(path);
    bool upperCase = false;
    for (char c : origExt)
        if (c >= 'A' && c <= 'Z') upperCase = true;
    std::string e = ext;
    for (char& c : e) {
        if (upperCase && c >= 'a' && c <= 'z') c = char(c - 32);
        if (!upperCase && c >= 'A' && c <= 'Z') c = char(c + 32);
    }
    return dir + stemOf(path) + "." + e;
}

std::string findCompanion(const std::string& path, const std::string& ext) {
    std::string exact = companionName(path, ext);
    struct stat st;
    if (::stat(exact.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return exact;
    std::string dir = dirOf(path);
    std::string want = lower(stemOf(path) + "." + ext);
    DIR* d = ::opendir(dir.c_str());
    if (!d) return {};
    std::string found;
    while (dirent* e = ::readdir(d)) {
        if (lower(e->d_name) == want) {
            std::string candidate = (path.find('/') == std::string::npos ? std::string() : dir + "/") + e->d_name;
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                found = candidate;
                break;
            }
        }
    }
    ::closedir(d);
    return found;
}

void fsyncDirectoryOf(const std::string& path) {
    int fd = ::open(dirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

std::string packJournalPath(const std::string& path) { return path + ".trv-pack"; }

void writePackJournal(const std::string& path, const std::vector<std::pair<std::string, std::string>>& moves) {
    const std::string j = packJournalPath(path), tmp = j + ".new";
    std::string text;
    for (const auto& [from, to] : moves) text += from + "\t" + to + "\n";
    File f;
    ::unlink(tmp.c_str());
    if (!f.open(tmp, File::Mode::CreateNew)) throw EngineError("Cannot create " + tmp + ": " + std::strerror(errno));
    f.writeAt(0, text.data(), text.size());
    f.sync();
    if (::rename(tmp.c_str(), j.c_str()) != 0) throw EngineError("Cannot create " + j + ": " + std::strerror(errno));
    fsyncDirectoryOf(path);
}

void finishInterruptedPack(const std::string& path) {
    const std::string j = packJournalPath(path);
    File journal;
    if (!journal.open(j, File::Mode::ReadOnly)) return;
    std::string text(size_t(std::min<uint64_t>(journal.size(), 1 << 16)), '\0');
    text.resize(journal.readAt(0, text.data(), text.size()));
    File table;
    if (!table.open(path, File::Mode::ReadWrite)) return;
    // A packer still at work holds the table; it finishes its own renames.
    if (!tryLockRange(table.fd(), kOpenLockOffset, 1, LockMode::Exclusive)) return;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos), tab = text.find('\t', pos);
        if (eol == std::string::npos || tab == std::string::npos || tab > eol) break;
        std::string from = text.substr(pos, tab - pos), to = text.substr(tab + 1, eol - tab - 1);
        if (::access(from.c_str(), F_OK) == 0 && ::rename(from.c_str(), to.c_str()) != 0) return;
        pos = eol + 1;
    }
    ::unlink(j.c_str());
    fsyncDirectoryOf(path);
}

} // namespace trv::dbf
