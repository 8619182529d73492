#pragma once
// Text conversion between a table's code page and the engine's UTF-8.
//
// Single-byte code pages are converted through a 256-entry table built once
// from iconv, with every byte the code page leaves undefined mapped to the
// Latin-1/C1 code point of the same value. Reading and writing back a field
// therefore never changes a byte, whatever the file holds. Multi-byte code
// pages (932, 936, 949, 950) and UTF-8 go through iconv.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace trv {

class CodePage {
public:
    // "CP1252", "cp437", "1252", "WINDOWS-1250", "GBK", "UTF-8", ... Returns
    // null when the name is unknown or this system cannot convert it.
    static std::shared_ptr<const CodePage> get(std::string_view name);
    // The canonical name ("CP1252", "UTF-8") of a name get() accepts; empty otherwise.
    static std::string canonicalName(std::string_view name);

    virtual ~CodePage() = default;
    const std::string& name() const { return name_; }
    virtual bool singleByte() const = 0;

    // Bytes in this code page to UTF-8. Never fails: a byte sequence the code
    // page cannot decode comes out as the Latin-1 character of each byte.
    virtual std::string toUtf8(const char* data, size_t n) const = 0;
    std::string toUtf8(std::string_view s) const { return toUtf8(s.data(), s.size()); }

    // UTF-8 to this code page. False when a character has no place in it (or
    // the text is not valid UTF-8); `bad` then holds that character.
    virtual bool fromUtf8(std::string_view utf8, std::string& out, std::string* bad = nullptr) const = 0;

protected:
    explicit CodePage(std::string name) : name_(std::move(name)) {}

private:
    std::string name_;
};

// True when s is well-formed UTF-8.
bool isValidUtf8(std::string_view s);

} // namespace trv
