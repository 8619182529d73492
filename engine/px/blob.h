#pragma once
// The .MB blob file of a Paradox table: 4 KiB chunks; a header chunk, blocks
// of one blob each (type 2) and blocks shared by up to 64 small blobs (type 3).
#include <cstdint>
#include <string>

#include "engine/dbf/fileio.h"

namespace trv::px {

constexpr uint32_t kMbChunk = 4096;

class MbFile {
public:
    // Opens an existing file; writable when asked and allowed.
    bool open(const std::string& path, bool writable);
    static void create(const std::string& path);

    const std::string& path() const { return file_.path(); }
    dbf::File& file() { return file_; }
    bool writable() const { return file_.writable(); }

    // Reads the blob a record points to; false with the reason ("lies past
    // the end of X.MB") when the pointer or the block is not sound.
    bool read(uint32_t offset, uint32_t length, std::string& out, std::string& why) const;
    // Appends a blob in a block of its own; returns the record's pointer value.
    uint32_t append(const std::string& data, uint16_t mod);
    // Back to the header chunk alone.
    void clear();

private:
    dbf::File file_;
};

std::vector<uint8_t> mbHeaderChunk();

} // namespace trv::px
