#pragma once
// The field types the table windows offer: the create-table lists with their
// default size and scale, and the add-field templates with the Paradox and
// dBase field each becomes. The templates and the two name columns are the
// engine's own SQL type rows, so what the user is told is what gets built.
#include <QString>
#include <QStringList>
#include <array>
#include <vector>

namespace fieldtypes {

// One entry of the create-table list. A parenthesised part of the name is a
// hint for the user; size and scale are the texts put into the grid when
// the type is chosen (empty: no default, and the cell cannot be selected).
struct CreateType {
    const char* name;
    const char* size;
    const char* scale;
};

// For every driver but MSACCESS; the BLOB rows carry BLOB(size, subtype).
extern const std::array<CreateType, 18> CreateTypes;
// For Access databases; no entry has a default scale.
extern const std::array<CreateType, 12> AccessCreateTypes;

// The add-field list for Access databases: plain names, no parameters.
extern const std::array<const char*, 12> AccessTypeNames;

// The 19 add-field templates ("NUMERIC(:x,:y)") and, row by row, the name of
// the Paradox and the dBase field each gives ("-" where dBase has none).
QStringList SqlTypeTemplates();
QStringList ParadoxTypeNames();
QStringList DbaseTypeNames();

// Rows of the templates: those a dBase table cannot take, those asking for a
// precision and a scale, those asking for a length.
extern const std::array<int, 7> DbaseExcludedTypes;
bool isDbaseExcluded(int row);
bool isXYParam(int row);
bool isNParam(int row);

} // namespace fieldtypes
