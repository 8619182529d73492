#include "delimited.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "codepage.h"
#include "dataset.h"
#include "error.h"

namespace trv::delimited {

namespace {

[[noreturn]] void systemError(const std::string& what, const std::string& path) {
    int e = errno;
    throw EngineError(what + " " + path + ": " + std::strerror(e), e == ENOENT ? EngineError::NotFound : EngineError::General);
}

// Characters of UTF-8 text (continuation bytes do not count).
int characters(std::string_view s) {
    int n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

constexpr int64_t ProgressEvery = 4096;

} // namespace

Reader::Reader(const std::string& path, const ReadOptions& options) {
    if (options.delimiter.size() == 1) delimiter_ = static_cast<unsigned char>(options.delimiter[0]);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) systemError("Cannot open", path);
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        systemError("Cannot read", path);
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw EngineError("Cannot read " + path + ": it is a directory");
    }
    size_ = uint64_t(st.st_size);
    if (size_ > 0) {
        void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) {
            ::close(fd);
            systemError("Cannot read", path);
        }
        ::madvise(p, size_, MADV_SEQUENTIAL);
        data_ = static_cast<const char*>(p);
    }
    ::close(fd);
    std::string_view all(data_ ? data_ : "", size_);
    // A byte-order mark is not data.
    if (all.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    cp1252_ = !isValidUtf8(all);
    if (cp1252_) decoder_ = CodePage::get("CP1252");
}

Reader::~Reader() {
    if (data_) ::munmap(const_cast<char*>(data_), size_);
}

void Reader::append(std::string& value, const char* from, const char* to) const {
    if (from == to) return;
    if (decoder_) value += decoder_->toUtf8(from, size_t(to - from));
    else value.append(from, size_t(to - from));
}

bool Reader::next(std::vector<std::string>& values) {
    values.clear();
    if (pos_ >= size_) return false;
    line_ = nextLine_;
    const char* p = data_ + pos_;
    const char* end = data_ + size_;
    const char delim = char(delimiter_);
    const bool splits = delimiter_ >= 0;
    for (;;) {
        std::string& value = values.emplace_back();
        if (p < end && *p == '"') {
            // Quoted: up to the quote that is not doubled; what follows it up to
            // the next delimiter or line end is kept as written.
            ++p;
            for (;;) {
                const char* q = static_cast<const char*>(std::memchr(p, '"', size_t(end - p)));
                const char* stop = q ? q : end;
                for (const char* c = p; c < stop; ++c)
                    if (*c == '\n' || (*c == '\r' && (c + 1 >= stop || c[1] != '\n'))) ++nextLine_;
                append(value, p, stop);
                if (!q) {
                    p = end;
                    break;
                }
                if (q + 1 < end && q[1] == '"') {
                    value += '"';
                    p = q + 2;
                    continue;
                }
                p = q + 1;
                break;
            }
        }
        const char* s = p;
        while (p < end && *p != '\n' && *p != '\r' && !(splits && *p == delim)) ++p;
        append(value, s, p);
        if (p >= end) break;
        if (splits && *p == delim) {
            ++p;
            continue;
        }
        // A line end: CR LF, LF or CR.
        if (*p == '\r' && p + 1 < end && p[1] == '\n') ++p;
        ++p;
        ++nextLine_;
        break;
    }
    pos_ = uint64_t(p - data_);
    return true;
}

Analysis analyse(const std::string& path, const ReadOptions& options, const ProgressFn& progress) {
    Reader r(path, options);
    Analysis a;
    a.windows1252 = r.windows1252();
    std::vector<std::string> values;
    while (r.next(values)) {
        if (values.size() > a.sizes.size()) a.sizes.resize(values.size(), 0);
        for (size_t i = 0; i < values.size(); ++i) a.sizes[i] = std::max(a.sizes[i], characters(values[i]));
        if (++a.records % ProgressEvery == 0 && progress &&
            !progress(int(r.position() * 100 / std::max<uint64_t>(r.size(), 1)), std::to_string(a.records) + " Records"))
            throw EngineError("Analysis aborted", EngineError::Aborted);
    }
    return a;
}

std::vector<FieldDef> proposedFields(const Analysis& analysis, TableType type, const std::vector<std::string>& names) {
    const int longest = type == TableType::Paradox ? 255 : 254;
    std::vector<FieldDef> fields;
    for (size_t i = 0; i < analysis.sizes.size(); ++i) {
        FieldDef d;
        d.name = i < names.size() && !names[i].empty() ? names[i] : "FLD" + std::to_string(i + 1);
        int size = analysis.sizes[i];
        if (size > longest) {
            d.type = FieldType::Memo;
            d.size = 10;
        } else {
            d.type = FieldType::String;
            d.size = std::max(size, 1);
        }
        fields.push_back(d);
    }
    return fields;
}

int64_t importFile(const std::string& file, const ReadOptions& options, const std::string& path, TableType type,
                   const std::vector<FieldDef>& fields, const ProgressFn& progress) {
    if (fields.empty()) throw EngineError("The file has no values to import: " + file);
    std::error_code ec;
    if (std::filesystem::exists(path, ec))
        throw EngineError("Table already exists: " + path, EngineError::General);
    Reader r(file, options);  // before anything is created: a missing file leaves no table
    // A Paradox key is added once every record is in: one sort instead of a
    // search and an index change for each record, and a duplicate is found
    // all the same.
    createTableStore(path, type, fields, {}, CreateOptions{});
    int64_t n = 0;
    try {
        auto store = openTableStore(path, type, OpenOptions{true});
        std::vector<std::string> values;
        std::vector<std::vector<Value>> block;
        std::vector<int64_t> lines;
        auto flush = [&] {
            size_t appended = 0;
            try {
                store->appendRecords(block, appended);
            } catch (const EngineError& e) {
                throw EngineError("Line " + std::to_string(lines[appended]) + ": " + e.what(), e.code());
            }
            n += int64_t(block.size());
            block.clear();
            lines.clear();
        };
        while (r.next(values)) {
            if (values.size() > fields.size())
                throw EngineError("Line " + std::to_string(r.line()) + " has " + std::to_string(values.size()) +
                                  " values; the table has " + std::to_string(fields.size()) + " fields");
            auto& record = block.emplace_back(fields.size());
            for (size_t i = 0; i < values.size(); ++i)
                if (!values[i].empty()) record[i] = Value::text(std::move(values[i]));
            lines.push_back(r.line());
            if (block.size() == ProgressEvery) {
                flush();
                if (progress && !progress(int(r.position() * 90 / std::max<uint64_t>(r.size(), 1)),
                                          std::to_string(n) + " Records"))
                    throw EngineError("Import aborted", EngineError::Aborted);
            }
        }
        flush();
        if (type == TableType::Paradox) {
            RestructureSpec keyed;
            keyed.fields = store->fields();
            for (size_t i = 0; i < keyed.fields.size(); ++i) keyed.source.push_back(int(i));
            keyed.keyFields = 1;
            store->restructure(keyed, [&](int percent, const std::string&) {
                return !progress || progress(90 + percent / 10, std::to_string(n) + " Records");
            });
        }
    } catch (...) {
        deleteTableFiles(path, type);
        throw;
    }
    if (progress) progress(100, std::to_string(n) + " Records");
    return n;
}

bool writtenAsText(FieldType t) {
    switch (t) {
    case FieldType::String:
    case FieldType::SmallInt:
    case FieldType::Integer:
    case FieldType::Word:
    case FieldType::Float:
    case FieldType::Currency:
    case FieldType::BCD:
    case FieldType::Date:
    case FieldType::Time:
    case FieldType::DateTime:
    case FieldType::AutoInc:
    case FieldType::Memo:
        return true;
    default:
        return false;
    }
}

namespace {

class Output {
public:
    explicit Output(const std::string& path) : path_(path) {
        f_ = std::fopen(path.c_str(), "wb");
        if (!f_) systemError("Cannot create", path);
        buf_.reserve(Block + 4096);
    }
    ~Output() {
        if (f_) std::fclose(f_);
    }
    std::string& buffer() { return buf_; }
    void maybeFlush() {
        if (buf_.size() >= Block) flush();
    }
    void flush() {
        if (!buf_.empty() && std::fwrite(buf_.data(), 1, buf_.size(), f_) != buf_.size()) systemError("Cannot write", path_);
        buf_.clear();
    }
    void close() {
        flush();
        FILE* f = f_;
        f_ = nullptr;
        if (std::fclose(f) != 0) systemError("Cannot write", path_);
    }

private:
    static constexpr size_t Block = 1 << 20;
    std::string path_;
    FILE* f_ = nullptr;
    std::string buf_;
};

} // namespace

int64_t exportDataSet(DataSet& ds, const std::vector<const Field*>& fields, const std::string& file,
                      const WriteOptions& options, const ProgressFn& progress) {
    Output out(file);
    std::vector<bool> asText;
    for (const Field* f : fields) asText.push_back(writtenAsText(f->dataType()));
    const int64_t total = ds.active() ? ds.recordCount() : 0;
    std::vector<Value> row;
    int64_t n = 0;
    bool aborted = false;
    for (; ds.active() && ds.hasRow(n); ++n) {
        ds.readRow(n, row);
        std::string& b = out.buffer();
        for (size_t i = 0; i < fields.size(); ++i) {
            b += options.wrap;
            if (asText[i]) {
                const Value& v = row[size_t(fields[i]->fieldNo())];
                if (!v.isNull()) {
                    std::string text = v.toText();
                    if (text.find(options.wrap) == std::string::npos) {
                        b += text;
                    } else {
                        for (char c : text) {
                            if (c == options.wrap) b += c;
                            b += c;
                        }
                    }
                }
            }
            b += options.wrap;
            if (i + 1 < fields.size()) b += options.delimiter;
        }
        b += "\r\n";
        out.maybeFlush();
        if ((n + 1) % ProgressEvery == 0 && progress &&
            !progress(total > 0 ? int((n + 1) * 100 / total) : 0, std::to_string(n + 1) + " Records Exported")) {
            ++n;
            aborted = true;
            break;
        }
    }
    out.close();
    if (progress && !aborted) progress(total > 0 ? 100 : 0, std::to_string(n) + " Records Exported");
    return n;
}

} // namespace trv::delimited
