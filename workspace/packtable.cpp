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

// Runs an operation on the table opened exclusively and brings back the open
// state it had; an engine error makes the result false.
template <class Op> bool Tpacktbl::exclusively(Op op) {
    lastError_.clear();
    const bool wasActive = active();
    prepare();
    bool done = false;
    if (exclusive()) {
        try {
            open();
            done = op();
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

bool Tpacktbl::Pack() {
    return exclusively([this] {
        if (tableType() != trv::TableType::Paradox && tableType() != trv::TableType::DBase) return false;
        pack();
        return true;
    });
}

bool Tpacktbl::RegenIndexes() {
    return exclusively([this] {
        regenerateIndexes();
        return true;
    });
}
