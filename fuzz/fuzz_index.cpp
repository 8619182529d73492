// Index readers under fuzzing: an index file of each kind (chosen by the
// first byte) is opened, its tags listed and every tag walked to the end.
#include <cstdint>

#include "engine/dbf/index_file.h"
#include "engine/error.h"
#include "fuzzutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const char* const kNames[] = {"T.MDX", "T.CDX", "T.NDX", "T.NTX"};
    const char* name = kNames[data[0] & 3];
    std::string path = trvfuzz::writeFile(name, data + 1, size - 1);
    try {
        auto f = trv::dbf::IndexFile::open(path);
        size_t keys = 0;
        for (size_t t = 0; t < f->tags().size(); ++t) {
            std::string problem;
            f->scan(t, [&](const std::string&, uint32_t) { return ++keys < 1000000; }, problem);
        }
    } catch (const trv::EngineError&) {
    }
    trvfuzz::removeFile(name);
    return 0;
}
