#pragma once
// INI files as the workbench has always stored its settings: [Section] and
// key=value lines, names compared without regard to case, order kept on write.
#include <string>
#include <string_view>
#include <vector>

namespace trv {

class IniFile {
public:
    IniFile() = default;
    explicit IniFile(std::string path);  // reads the file when it exists

    const std::string& path() const { return path_; }
    bool load();                  // false when the file does not exist or cannot be read
    void save() const;            // throws EngineError; writes a new file and renames it into place

    // Values longer than maxLength are cut, as profile reads always were.
    std::string read(std::string_view section, std::string_view key, std::string_view def = {},
                     size_t maxLength = 1023) const;
    int readInt(std::string_view section, std::string_view key, int def) const;
    bool hasKey(std::string_view section, std::string_view key) const;
    bool hasSection(std::string_view section) const;
    void write(std::string_view section, std::string_view key, std::string_view value);
    void eraseKey(std::string_view section, std::string_view key);
    void eraseSection(std::string_view section);
    std::vector<std::string> sections() const;
    std::vector<std::string> keys(std::string_view section) const;  // keys with empty values too

private:
    struct Entry { std::string key, value; };
    struct Section { std::string name; std::vector<Entry> entries; };
    Section* find(std::string_view name);
    const Section* find(std::string_view name) const;

    std::string path_;
    std::vector<Section> sections_;
};

} // namespace trv
