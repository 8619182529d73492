#pragma once
// Shared by the fuzz targets: inputs become files in a private scratch
// directory, because the readers under test work on files.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace trvfuzz {

inline const std::string& scratch() {
    static std::string dir = [] {
        std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path().string();
        std::string d = base + "/trvfuzz-" + std::to_string(::getpid());
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

inline std::string writeFile(const std::string& name, const uint8_t* data, size_t n) {
    std::string path = scratch() + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (n) std::fwrite(data, 1, n, f);
    std::fclose(f);
    return path;
}

inline void removeFile(const std::string& name) { std::remove((scratch() + "/" + name).c_str()); }

// Splits an input into parts: each part but the last is preceded by its
// length in two bytes (little-endian), so the fuzzer can grow and shrink each.
inline std::vector<std::string> split(const uint8_t* data, size_t size, size_t parts) {
    std::vector<std::string> out;
    size_t pos = 0;
    for (size_t i = 0; i + 1 < parts; ++i) {
        size_t n = 0;
        if (pos + 2 <= size) n = size_t(data[pos]) | size_t(data[pos + 1]) << 8;
        pos = std::min(size, pos + 2);
        n = std::min(n, size - pos);
        out.emplace_back(reinterpret_cast<const char*>(data + pos), n);
        pos += n;
    }
    out.emplace_back(reinterpret_cast<const char*>(data + pos), size - pos);
    return out;
}

// Builds an input in the split() layout, for seeding.
inline std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i + 1 < parts.size()) {
            size_t n = std::min<size_t>(parts[i].size(), 0xFFFF);
            out += char(n & 0xFF);
            out += char(n >> 8);
            out += parts[i].substr(0, n);
        } else {
            out += parts[i];
        }
    }
    return out;
}

} // namespace trvfuzz
