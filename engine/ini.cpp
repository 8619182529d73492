#include "ini.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "error.h"
#include "value.h"

namespace trv {

namespace {
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}
} // namespace

IniFile::IniFile(std::string path) : path_(std::move(path)) { load(); }

bool IniFile::load() {
    sections_.clear();
    std::ifstream in(path_, std::ios::binary);
    if (!in) return false;
    std::string line;
    Section* cur = nullptr;
    while (std::getline(in, line)) {
        auto t = trimmed(line);
        if (t.empty() || t.front() == ';') continue;
        if (t.front() == '[') {
            auto close = t.find(']');
            std::string name(trimmed(t.substr(1, close == std::string_view::npos ? t.size() - 1 : close - 1)));
            cur = find(name);
            if (!cur) {
                sections_.push_back(Section{name, {}});
                cur = &sections_.back();
            }
            continue;
        }
        if (!cur) continue;
        auto eq = t.find('=');
        if (eq == std::string_view::npos) continue;
        std::string key(trimmed(t.substr(0, eq)));
        std::string value(trimmed(t.substr(eq + 1)));
        bool replaced = false;
        for (auto& e : cur->entries)
            if (iequals(e.key, key)) { e.value = value; replaced = true; break; }
        if (!replaced) cur->entries.push_back(Entry{key, value});
    }
    return true;
}

void IniFile::save() const {
    std::ostringstream out;
    bool first = true;
    for (const auto& s : sections_) {
        if (!first) out << "\n";
        first = false;
        out << "[" << s.name << "]\n";
        for (const auto& e : s.entries) out << e.key << "=" << e.value << "\n";
    }
    std::string tmp = path_ + ".tmp-" + std::to_string(::getpid());
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        if (!f) throw EngineError("Cannot write " + path_);
        f << out.str();
        f.flush();
        if (!f) {
            std::remove(tmp.c_str());
            throw EngineError("Cannot write " + path_);
        }
    }
    if (std::rename(tmp.c_str(), path_.c_str()) != 0) {
        std::remove(tmp.c_str());
        throw EngineError("Cannot write " + path_);
    }
}

IniFile::Section* IniFile::find(std::string_view name) {
    for (auto& s : sections_)
        if (iequals(s.name, name)) return &s;
    return nullptr;
}

const IniFile::Section* IniFile::find(std::string_view name) const {
    return const_cast<IniFile*>(this)->find(name);
}

std::string IniFile::read(std::string_view section, std::string_view key, std::string_view def,
                          size_t maxLength) const {
    std::string v(def);
    if (const Section* s = find(section))
        for (const auto& e : s->entries)
            if (iequals(e.key, key)) { v = e.value; break; }
    if (v.size() > maxLength) v.resize(maxLength);
    return v;
}

int IniFile::readInt(std::string_view section, std::string_view key, int def) const {
    int64_t i;
    return parseInt(read(section, key), i) ? int(i) : def;
}

bool IniFile::hasKey(std::string_view section, std::string_view key) const {
    if (const Section* s = find(section))
        for (const auto& e : s->entries)
            if (iequals(e.key, key)) return true;
    return false;
}

bool IniFile::hasSection(std::string_view section) const { return find(section) != nullptr; }

void IniFile::write(std::string_view section, std::string_view key, std::string_view value) {
    // What the file could not give back as written is refused: a line break
    // in a value would otherwise start new keys or sections of its own.
    auto refuse = [&](const std::string& why) {
        throw EngineError("Cannot write [" + std::string(section) + "] " + std::string(key) + " to " + path_ + ": " + why,
                          EngineError::InvalidValue);
    };
    auto hasBreak = [](std::string_view t) { return t.find_first_of("\r\n") != std::string_view::npos; };
    if (section.empty() || hasBreak(section) || section.find(']') != std::string_view::npos ||
        trimmed(section) != section)
        refuse("a section name cannot be empty, hold ']' or a line break, or start or end with a blank");
    if (key.empty() || hasBreak(key) || key.find('=') != std::string_view::npos || key.front() == '[' ||
        key.front() == ';' || trimmed(key) != key)
        refuse("a key cannot be empty, hold '=' or a line break, start with '[' or ';', or start or end with a blank");
    if (hasBreak(value)) refuse("a value cannot hold a line break");
    Section* s = find(section);
    if (!s) {
        sections_.push_back(Section{std::string(section), {}});
        s = &sections_.back();
    }
    for (auto& e : s->entries)
        if (iequals(e.key, key)) { e.value = value; return; }
    s->entries.push_back(Entry{std::string(key), std::string(value)});
}

void IniFile::eraseKey(std::string_view section, std::string_view key) {
    if (Section* s = find(section))
        std::erase_if(s->entries, [&](const Entry& e) { return iequals(e.key, key); });
}

void IniFile::eraseSection(std::string_view section) {
    std::erase_if(sections_, [&](const Section& s) { return iequals(s.name, section); });
}

std::vector<std::string> IniFile::sections() const {
    std::vector<std::string> r;
    for (const auto& s : sections_) r.push_back(s.name);
    return r;
}

std::vector<std::string> IniFile::keys(std::string_view section) const {
    std::vector<std::string> r;
    if (const Section* s = find(section))
        for (const auto& e : s->entries) r.push_back(e.key);
    return r;
}

} // namespace trv
