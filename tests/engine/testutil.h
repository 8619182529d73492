#pragma once
#include <filesystem>
#include <string>
#include <unistd.h>

#include "engine/store.h"

namespace trvtest {

// A fresh directory under the system temp dir, removed with its contents.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "trvtest-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline trv::FieldDef field(const char* name, trv::FieldType t, char native, int size, int dec = 0) {
    trv::FieldDef d;
    d.name = name;
    d.type = t;
    d.nativeType = native;
    d.size = size;
    d.decimals = dec;
    return d;
}

inline std::string testdata(const std::string& rel) { return std::string(TRV_TESTDATA) + "/" + rel; }

} // namespace trvtest
