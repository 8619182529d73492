#include "packtable.h"

#include <algorithm>
#include <cctype>

#include "engine/error.h"

void Tpacktbl::prepare() {
    if (active()) close();
    std::string name = tableName();
    size_t dot = name.find_last_of('.');
    size_t slash = name.find_last_of('/');
    std::string ext = dot == std::string::npos || (slash != std::string::npos && dot < slash) ? "" : name.substr(dot);
    for (char& c : ext) c = char(std::toupper(static_cast<unsigned char>(c)));
    if (ext.size() > 4) ext.resize(4);
    if (ext.empty()) {
        if (tableType() == trv::TableType::Paradox) setTableName(name + ".DB");
        else if (tableType() == trv::TableType::DBase) setTableName(name + ".DBF");
    } else if (ext == ".DBF") {
        setTableType(trv::TableType::DBase);
    } else if (ext == ".DB") {
        setTableType(trv::TableType::Paradox);
    } else {
        setTableType(trv::TableType::Default);
    }
}

bool Tpacktbl::Pack() {
    lastError_.clear();
    const bool wasActive = active();
    prepare();
    bool done = false;
    if (exclusive()) {
        try {
            open();
            if (tableType() == trv::TableType::Paradox || tableType() == trv::TableType::DBase) {
                pack();
                done = true;
            }
        } catch (const std::exception& e) {
            lastError_ = e.what();
        }
    }
    try {
        if (wasActive && !active()) open();
        else if (!wasActive && active()) close();
        if (wasActive) first();
    } catch (const std::exception& e) {
        if (lastError_.empty()) lastError_ = e.what();
    }
    return done;
}

bool Tpacktbl::RegenIndexes() {
    lastError_.clear();
    const bool wasActive = active();
    prepare();
    bool done = false;
    if (exclusive()) {
        try {
            open();
            regenerateIndexes();
            done = true;
        } catch (const std::exception& e) {
            lastError_ = e.what();
        }
    }
    try {
        if (wasActive && !active()) open();
        else if (!wasActive && active()) close();
    } catch (const std::exception& e) {
        if (lastError_.empty()) lastError_ = e.what();
    }
    return done;
}
