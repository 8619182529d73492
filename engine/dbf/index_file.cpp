#include "index_file.h"

#include <cerrno>
#include <cstring>

#include "engine/error.h"

namespace trv::dbf {

std::string fixedText(const uint8_t* p, size_t max) {
    size_t n = 0;
    while (n < max && p[n] != 0) ++n;
    while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\t')) --n;
    size_t b = 0;
    while (b < n && p[b] == ' ') ++b;
    return std::string(reinterpret_cast<const char*>(p) + b, n - b);
}

bool IndexFile::kindOfExtension(const std::string& path, IndexKind& kind) {
    std::string ext = extensionOf(path);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    if (ext == "mdx") kind = IndexKind::Mdx;
    else if (ext == "cdx" || ext == "dcx" || ext == "idx") kind = IndexKind::Cdx;
    else if (ext == "ndx") kind = IndexKind::Ndx;
    else if (ext == "ntx") kind = IndexKind::Ntx;
    else return false;
    return true;
}

std::unique_ptr<IndexFile> IndexFile::open(const std::string& path) {
    IndexKind kind;
    if (!kindOfExtension(path, kind))
        throw EngineError(baseName(path) + " is not an index file this engine reads", EngineError::NotSupported);
    return open(path, kind);
}

std::unique_ptr<IndexFile> IndexFile::open(const std::string& path, IndexKind kind) {
    File f;
    if (!f.open(path, File::Mode::ReadOnly)) {
        int err = errno;
        if (err == ENOENT) throw EngineError("Index file does not exist: " + path, EngineError::NotFound);
        throw EngineError("Cannot open " + path + ": " + std::strerror(err));
    }
    switch (kind) {
    case IndexKind::Mdx: return openMdx(std::move(f));
    case IndexKind::Cdx: return openCdx(std::move(f));
    case IndexKind::Ndx: return openNdx(std::move(f));
    case IndexKind::Ntx: return openNtx(std::move(f));
    }
    return nullptr;
}

void IndexFile::damaged(const std::string& what) const {
    throw EngineError(name() + " is damaged: " + what, EngineError::Damaged);
}

bool IndexFile::scan(size_t tag, const IndexVisitor& visit, std::string& problem) const {
    problem.clear();
    if (tag >= tags_.size()) {
        problem = name() + " has no tag number " + std::to_string(tag + 1);
        return false;
    }
    if (!walk(tags_[tag], visit, problem)) {
        if (problem.empty()) problem = "a page cannot be read";
        problem = name() + " (tag " + tags_[tag].name + "): " + problem;
        return false;
    }
    return true;
}

} // namespace trv::dbf
