#pragma once
// Memo files beside a .DBF: dBase III .DBT (512-byte blocks, text ended by
// 0x1A), dBase IV/7 .DBT (block size in the header, blocks headed by
// FF FF 08 00 and a length) and FoxPro .FPT (big-endian header and block
// headers). New memos are always appended at the end of the file, so a
// crash can leave unused blocks behind but never damages a memo a record
// still points to.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fileio.h"
#include "header.h"

namespace trv::dbf {

class MemoFile {
public:
    // Opens an existing memo file; notes anything suspicious in `warnings`.
    static std::unique_ptr<MemoFile> open(const std::string& path, MemoFormat format, bool writable,
                                          std::vector<std::string>& warnings);
    // Writes an empty memo file (fails when `path` exists).
    static void create(const std::string& path, MemoFormat format, const std::string& tableStem);
    // Builds an empty memo file at an open, empty descriptor (used by pack).
    static void initialize(File& file, MemoFormat format, const std::string& tableStem);

    MemoFormat format() const { return format_; }
    uint32_t blockSize() const { return blockSize_; }
    const std::string& path() const { return file_.path(); }
    File& file() { return file_; }

    // The memo stored at `block`. False, with `problem` saying why, when the
    // pointer or the block it leads to cannot be sound.
    bool read(uint32_t block, std::string& out, std::string& problem);
    // FPT block type of the memo at `block` (1 text, 0 picture, 2 object); 1 when unknown.
    uint32_t lastType() const { return lastType_; }

    // Appends a memo and returns its first block.
    uint32_t append(const std::string& data, uint32_t fptType = 1);
    // Empties the file down to its header (zap).
    void clear();

    // True when `data` can be stored in this format (dBase III text cannot hold 0x1A).
    bool canStore(const std::string& data) const;

private:
    MemoFile(File file, MemoFormat format, uint32_t blockSize)
        : file_(std::move(file)), format_(format), blockSize_(blockSize) {}
    bool readUntilEof(uint64_t offset, std::string& out, std::string& problem);
    uint64_t currentSize();

    File file_;
    MemoFormat format_;
    uint32_t blockSize_;
    uint64_t knownSize_ = 0;
    uint32_t lastType_ = 1;
};

} // namespace trv::dbf
