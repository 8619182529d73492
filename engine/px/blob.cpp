#include "blob.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "engine/error.h"

namespace trv::px {

using dbf::le16;
using dbf::le32;

namespace {
constexpr uint32_t kSingleHeader = 9;    // type, chunks, length, modification number
constexpr uint32_t kSubTable = 12;       // where the 64 five-byte entries of a shared block start
constexpr uint32_t kSubEntries = 64;
constexpr uint32_t kMaxBlob = 256u << 20;  // larger lengths are taken for damage
} // namespace

std::vector<uint8_t> mbHeaderChunk() {
    std::vector<uint8_t> b(kMbChunk, 0);
    b[0] = 0;                   // header block
    dbf::putLe16(&b[1], 1);     // one chunk
    dbf::putLe16(&b[11], 0x1000);  // chunk sizes
    dbf::putLe16(&b[13], 0x1000);
    b[16] = 0x10;               // suballocation unit
    dbf::putLe16(&b[17], kSubEntries);
    dbf::putLe16(&b[19], 0x0800);  // suballocation threshold
    return b;
}

void MbFile::create(const std::string& path) {
    dbf::File f;
    if (!f.open(path, dbf::File::Mode::CreateNew)) throw EngineError("Cannot create " + path + ": " + std::strerror(errno));
    auto b = mbHeaderChunk();
    f.writeAt(0, b.data(), b.size());
}

bool MbFile::open(const std::string& path, bool writable) {
    if (writable && file_.open(path, dbf::File::Mode::ReadWrite)) return true;
    return file_.open(path, dbf::File::Mode::ReadOnly);
}

bool MbFile::read(uint32_t offset, uint32_t length, std::string& out, std::string& why) const {
    const std::string name = dbf::baseName(file_.path());
    const uint64_t size = file_.size();
    const uint32_t index = offset & 0xFF;
    const uint64_t block = offset & ~uint32_t(0xFF);
    if (length > kMaxBlob) {
        why = "claims " + std::to_string(length) + " bytes";
        return false;
    }
    if (block == 0 || block + kSubTable > size || block % kMbChunk != 0) {
        why = "at offset " + std::to_string(block) + " lies past the end of " + name;
        if (block != 0 && block % kMbChunk != 0) why = "at offset " + std::to_string(block) + " is not at a block of " + name;
        if (block == 0) why = "points at the header of " + name;
        return false;
    }
    uint8_t head[kSubTable];
    if (file_.readAt(block, head, sizeof head) != sizeof head) {
        why = "lies past the end of " + name;
        return false;
    }
    uint64_t dataAt;
    uint64_t room;
    if (index == 0xFF) {
        if (head[0] != 2) {
            why = "points at a block of " + name + " that holds no single blob";
            return false;
        }
        const uint32_t chunks = le16(head + 1), stored = le32(head + 3);
        if (stored != length) {
            why = "is " + std::to_string(length) + " bytes long in the table but " + std::to_string(stored) + " in " + name;
            return false;
        }
        dataAt = block + kSingleHeader;
        room = uint64_t(chunks) * kMbChunk - kSingleHeader;
    } else {
        if (head[0] != 3 || index >= kSubEntries) {
            why = "points at a block of " + name + " that holds no small blobs";
            return false;
        }
        uint8_t e[5];
        if (file_.readAt(block + kSubTable + uint64_t(index) * 5, e, 5) != 5 || e[0] == 0) {
            why = "points at an empty entry of " + name;
            return false;
        }
        dataAt = block + uint64_t(e[0]) * 16;
        room = uint64_t(e[1]) * 16;
        if (uint64_t(e[0]) * 16 + room > kMbChunk) {
            why = "has an entry in " + name + " that runs past its block";
            return false;
        }
    }
    if (length > room) {
        why = "is longer than its space in " + name;
        return false;
    }
    if (dataAt + length > size) {
        why = "runs past the end of " + name;
        return false;
    }
    out.resize(length);
    if (file_.readAt(dataAt, out.data(), length) != length) {
        why = "cannot be read from " + name;
        return false;
    }
    return true;
}

uint32_t MbFile::append(const std::string& data, uint16_t mod) {
    uint64_t size = file_.size();
    uint64_t at = (size + kMbChunk - 1) / kMbChunk * kMbChunk;
    if (at == 0) {
        auto h = mbHeaderChunk();
        file_.writeAt(0, h.data(), h.size());
        at = kMbChunk;
    }
    const uint64_t chunks = (kSingleHeader + data.size() + kMbChunk - 1) / kMbChunk;
    if (chunks > 0xFFFF || at + chunks * kMbChunk > 0xFFFFFF00ull)
        throw EngineError(dbf::baseName(file_.path()) + " is full; the blob cannot be stored", EngineError::General);
    std::vector<uint8_t> b(size_t(chunks) * kMbChunk, 0);
    b[0] = 2;
    dbf::putLe16(&b[1], uint16_t(chunks));
    dbf::putLe32(&b[3], uint32_t(data.size()));
    dbf::putLe16(&b[7], mod);
    std::memcpy(&b[kSingleHeader], data.data(), data.size());
    file_.writeAt(at, b.data(), b.size());
    return uint32_t(at) | 0xFF;
}

void MbFile::clear() {
    auto h = mbHeaderChunk();
    file_.writeAt(0, h.data(), h.size());
    file_.truncate(kMbChunk);
}

} // namespace trv::px
