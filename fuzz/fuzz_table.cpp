// Table readers under fuzzing: a data file and its companion (memo, blob or
// schema file) built from one input, opened read-only and read to the end.
// Any exception other than the engine's own error is a finding.
#include <cstdint>
#include <vector>

#include "engine/error.h"
#include "engine/store.h"
#include "fuzzutil.h"

#ifndef TRV_FUZZ_KIND
#error "TRV_FUZZ_KIND must name the table kind"
#endif

namespace {

struct Kind {
    const char* data;
    const char* companion;
};

// dbf: .DBF + .DBT; fpt: .DBF + .FPT; px: .DB + .MB; txt: .TXT + .SCH
constexpr Kind kKinds[] = {{"T.DBF", "T.DBT"}, {"T.DBF", "T.FPT"}, {"T.DB", "T.MB"}, {"T.TXT", "T.SCH"}};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Kind& k = kKinds[TRV_FUZZ_KIND];
    auto parts = trvfuzz::split(data, size, 2);
    std::string path = trvfuzz::writeFile(k.data, reinterpret_cast<const uint8_t*>(parts[0].data()), parts[0].size());
    trvfuzz::writeFile(k.companion, reinterpret_cast<const uint8_t*>(parts[1].data()), parts[1].size());
    try {
        auto s = trv::openTableStore(path, trv::TableType::Default, trv::OpenOptions{false, true});
        (void)s->indexes();
        (void)s->warnings();
        std::vector<trv::Value> row;
        uint32_t n = std::min<uint32_t>(s->recordCount(), 2000);
        for (uint32_t r = 0; r < n; ++r) {
            try {
                (void)s->isDeleted(r);
                s->readRecord(r, row);
                for (const auto& v : row) (void)v.toText();
            } catch (const trv::EngineError&) {
            }
        }
    } catch (const trv::EngineError&) {
    }
    return 0;
}
