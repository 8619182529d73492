#pragma once
// What the benchmarks share: the folder their big tables are made in once and
// kept ($TRV_BENCH_DIR, else trv40-bench in the system's temp folder), and a
// short way to write a field definition.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/store.h"

namespace bench {

inline std::string benchDir() {
    static std::string dir = [] {
        const char* env = std::getenv("TRV_BENCH_DIR");
        std::string d = env && *env ? env : (std::filesystem::temp_directory_path() / "trv40-bench").string();
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

inline trv::FieldDef fd(const char* name, trv::FieldType t, char native, int size, int dec = 0) {
    trv::FieldDef d;
    d.name = name;
    d.type = t;
    d.nativeType = native;
    d.size = size;
    d.decimals = dec;
    return d;
}

} // namespace bench
