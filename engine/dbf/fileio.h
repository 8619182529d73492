#pragma once
// Small positional-I/O file wrapper and byte-order helpers shared by the
// dBase codec. Every read says how many bytes it got; callers never assume
// a file is as long as its header claims.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace trv::dbf {

class File {
public:
    File() = default;
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File(File&& o) noexcept;
    File& operator=(File&& o) noexcept;

    enum class Mode { ReadOnly, ReadWrite, CreateNew };
    // Opens; returns false (errno set) instead of throwing so that callers can
    // fall back, e.g. to read-only for a write-protected file.
    bool open(const std::string& path, Mode mode);
    void close();
    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    bool writable() const { return writable_; }

    uint64_t size() const;
    // Reads up to n bytes at offset; returns how many were read (short at end of file).
    size_t readAt(uint64_t offset, void* buf, size_t n) const;
    // Throws EngineError on any failure, including a short write.
    void writeAt(uint64_t offset, const void* data, size_t n);
    void truncate(uint64_t size);
    void sync();

    void setPath(std::string path) { path_ = std::move(path); }
    // Takes over an already open descriptor.
    void adopt(int fd, std::string path, bool writable);

private:
    int fd_ = -1;
    std::string path_;
    bool writable_ = false;
};

// The file next to `path` named like it but with extension `ext`, matched
// without regard to case (BOMB1.DBF has BOMB1.dbt). Empty when there is none.
std::string findCompanion(const std::string& path, const std::string& ext);
// `path` with its extension replaced by `ext`, in the case of the original
// extension (NAME.DBF -> NAME.DBT, name.dbf -> name.dbt).
std::string companionName(const std::string& path, const std::string& ext);
std::string extensionOf(const std::string& path);  // without the dot, as written
std::string baseName(const std::string& path);     // last path component

void fsyncDirectoryOf(const std::string& path);

// Pack and restructure replace two files (table and memo or blob file), which
// no rename does at once. The journal names the finished new files before the
// first rename; whoever opens the table next completes the renames if the
// writer died between them.
std::string packJournalPath(const std::string& path);
void writePackJournal(const std::string& path, const std::vector<std::pair<std::string, std::string>>& moves);
void finishInterruptedPack(const std::string& path);

inline uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }
inline uint32_t be32(const uint8_t* p) {
    return uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
}
inline uint16_t be16(const uint8_t* p) { return uint16_t(p[1] | p[0] << 8); }
inline uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }
inline void putLe16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
// New files written beside a table while it is rebuilt: removed again when
// the work stops early, kept once keep() hands them on (to a journal).
class TempFiles {
public:
    TempFiles() = default;
    TempFiles(const TempFiles&) = delete;
    TempFiles& operator=(const TempFiles&) = delete;
    ~TempFiles();
    void add(std::string path) { paths_.push_back(std::move(path)); }
    void keep() { armed_ = false; }

private:
    std::vector<std::string> paths_;
    bool armed_ = true;
};

inline void putLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void putLe64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void putBe16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
inline void putBe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * (3 - i)));
}
inline void putBe64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * (7 - i)));
}

} // namespace trv::dbf
