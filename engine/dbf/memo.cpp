#include "memo.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/error.h"

namespace trv::dbf {

namespace {

constexpr uint32_t kHeaderBytes = 512;
constexpr uint32_t kDbt4Marker = 0x0008FFFF;  // FF FF 08 00 read little-endian

uint32_t firstDataBlock(uint32_t bs) { return (kHeaderBytes + bs - 1) / bs; }

} // namespace

std::unique_ptr<MemoFile> MemoFile::open(const std::string& path, MemoFormat format, bool writable,
                                         std::vector<std::string>& warnings) {
    File f;
    bool ok = writable && f.open(path, File::Mode::ReadWrite);
    if (!ok && !f.open(path, File::Mode::ReadOnly))
        throw EngineError("Cannot open memo file " + path + ": " + std::strerror(errno));
    uint8_t h[32] = {};
    size_t got = f.readAt(0, h, sizeof h);
    uint32_t bs = 512;
    const std::string name = baseName(path);
    if (got < 24) warnings.push_back(name + " is too short to hold a memo header");
    switch (format) {
    case MemoFormat::DbtIII:
        bs = 512;  // dBase III ignores the block-size bytes, and some writers leave garbage there
        break;
    case MemoFormat::DbtIV: {
        uint32_t v = le16(h + 20);
        if (v == 0) bs = 512;
        else if (v >= 64 && v % 64 == 0) bs = v;
        else {
            bs = 512;
            warnings.push_back(name + ": the memo block size in the header (" + std::to_string(v) +
                               ") cannot be right; 512 is used");
        }
        break;
    }
    case MemoFormat::Fpt: {
        uint32_t v = be16(h + 6);
        if (v == 0) bs = 1;  // FoxPro allocates memo space by the byte when the block size is 0
        else bs = v;
        break;
    }
    case MemoFormat::None: break;
    }
    auto m = std::unique_ptr<MemoFile>(new MemoFile(std::move(f), format, bs));
    m->knownSize_ = m->file_.size();
    return m;
}

void MemoFile::initialize(File& f, MemoFormat format, const std::string& tableStem) {
    uint8_t h[kHeaderBytes] = {};
    switch (format) {
    case MemoFormat::DbtIII:
        putLe32(h, 1);
        h[16] = 0x03;
        break;
    case MemoFormat::DbtIV: {
        putLe32(h, 1);
        std::string stem = tableStem.substr(0, 8);
        for (char& c : stem)
            if (c >= 'a' && c <= 'z') c = char(c - 32);
        std::memcpy(h + 8, stem.data(), stem.size());
        h[18] = 0x02;
        h[19] = 0x01;
        putLe16(h + 20, 512);
        break;
    }
    case MemoFormat::Fpt:
        putBe32(h, kHeaderBytes / 64);
        putBe16(h + 6, 64);
        break;
    case MemoFormat::None: return;
    }
    f.writeAt(0, h, sizeof h);
    f.truncate(sizeof h);
}

void MemoFile::create(const std::string& path, MemoFormat format, const std::string& tableStem) {
    File f;
    if (!f.open(path, File::Mode::CreateNew))
        throw EngineError("Cannot create memo file " + path + ": " + std::strerror(errno));
    initialize(f, format, tableStem);
}

uint64_t MemoFile::currentSize() {
    knownSize_ = file_.size();
    return knownSize_;
}

bool MemoFile::readUntilEof(uint64_t offset, std::string& out, std::string& problem) {
    // dBase III: the text runs to the first 0x1A.
    out.clear();
    const uint64_t size = currentSize();
    char buf[4096];
    uint64_t pos = offset;
    while (pos < size) {
        size_t n = file_.readAt(pos, buf, size_t(std::min<uint64_t>(sizeof buf, size - pos)));
        if (n == 0) break;
        const char* end = static_cast<const char*>(std::memchr(buf, 0x1A, n));
        if (end) {
            out.append(buf, size_t(end - buf));
            return true;
        }
        out.append(buf, n);
        pos += n;
    }
    if (pos == offset) {
        problem = "lies past the end of " + baseName(file_.path());
        return false;
    }
    return true;  // unterminated last memo: keep what is there
}

bool MemoFile::read(uint32_t block, std::string& out, std::string& problem) {
    lastType_ = 1;
    out.clear();
    if (block < firstDataBlock(blockSize_)) {
        problem = "points at block " + std::to_string(block) + ", inside the header of " + baseName(file_.path());
        return false;
    }
    const uint64_t offset = uint64_t(block) * blockSize_;
    uint64_t size = knownSize_;
    if (offset + 8 > size) size = currentSize();
    auto pastEnd = [&] {
        problem = "points at block " + std::to_string(block) + ", past the end of " + baseName(file_.path());
        return false;
    };
    if (offset >= size) return pastEnd();

    if (format_ == MemoFormat::Fpt) {
        uint8_t h[8];
        if (file_.readAt(offset, h, 8) != 8) return pastEnd();
        lastType_ = be32(h);
        uint64_t len = be32(h + 4);
        if (offset + 8 + len > size && offset + 8 + len > currentSize()) {
            problem = "block " + std::to_string(block) + " claims " + std::to_string(len) + " bytes, more than " +
                      baseName(file_.path()) + " holds";
            return false;
        }
        out.resize(size_t(len));
        if (file_.readAt(offset + 8, out.data(), size_t(len)) != len) return pastEnd();
        return true;
    }

    uint8_t h[8] = {};
    size_t got = file_.readAt(offset, h, 8);
    if (got == 8 && le32(h) == kDbt4Marker) {
        uint64_t len = le32(h + 4);
        if (len < 8) {
            problem = "block " + std::to_string(block) + " has an impossible length (" + std::to_string(len) + ")";
            return false;
        }
        len -= 8;
        if (offset + 8 + len > size && offset + 8 + len > currentSize()) {
            problem = "block " + std::to_string(block) + " claims " + std::to_string(len) + " bytes, more than " +
                      baseName(file_.path()) + " holds";
            return false;
        }
        out.resize(size_t(len));
        if (file_.readAt(offset + 8, out.data(), size_t(len)) != len) return pastEnd();
        return true;
    }
    return readUntilEof(offset, out, problem);
}

bool MemoFile::canStore(const std::string& data) const {
    return format_ != MemoFormat::DbtIII || data.find('\x1A') == std::string::npos;
}

uint32_t MemoFile::append(const std::string& data, uint32_t fptType) {
    uint8_t h[8];
    file_.readAt(0, h, 4);
    const uint64_t size = currentSize();
    uint64_t next = format_ == MemoFormat::Fpt ? be32(h) : le32(h);
    // Never trust a next-free pointer that would overwrite blocks in use.
    const uint64_t endBlock = (size + blockSize_ - 1) / blockSize_;
    next = std::max({next, endBlock, uint64_t(firstDataBlock(blockSize_))});

    std::string block;
    switch (format_) {
    case MemoFormat::DbtIII:
        block = data;
        block += "\x1A\x1A";
        break;
    case MemoFormat::DbtIV:
        putLe32(h, kDbt4Marker);
        putLe32(h + 4, uint32_t(data.size() + 8));
        block.assign(reinterpret_cast<char*>(h), 8);
        block += data;
        break;
    case MemoFormat::Fpt:
        putBe32(h, fptType);
        putBe32(h + 4, uint32_t(data.size()));
        block.assign(reinterpret_cast<char*>(h), 8);
        block += data;
        break;
    case MemoFormat::None: throw EngineError("No memo file to write to");
    }
    const uint64_t blocks = (block.size() + blockSize_ - 1) / blockSize_;
    if (next + blocks > 0xFFFFFFFFull)
        throw EngineError(baseName(file_.path()) + " is full: memo block numbers would overflow");
    block.resize(size_t(blocks * blockSize_), '\0');
    file_.writeAt(next * blockSize_, block.data(), block.size());
    uint8_t nf[4];
    if (format_ == MemoFormat::Fpt) putBe32(nf, uint32_t(next + blocks));
    else putLe32(nf, uint32_t(next + blocks));
    file_.writeAt(0, nf, 4);
    knownSize_ = std::max(knownSize_, (next + blocks) * blockSize_);
    return uint32_t(next);
}

void MemoFile::clear() {
    uint8_t nf[4];
    const uint32_t first = firstDataBlock(blockSize_);
    if (format_ == MemoFormat::Fpt) putBe32(nf, first);
    else putLe32(nf, first);
    file_.writeAt(0, nf, 4);
    file_.truncate(uint64_t(first) * blockSize_);
    knownSize_ = uint64_t(first) * blockSize_;
}

} // namespace trv::dbf
