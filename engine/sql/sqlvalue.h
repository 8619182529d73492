#pragma once
// How engine values and field types meet SQLite: dates as 'YYYY-MM-DD' text,
// date-times as 'YYYY-MM-DD HH:MM:SS', numbers as INTEGER or REAL, logicals as
// 0/1, memos as TEXT, binary fields as BLOB. Declared column types carry the
// engine type both ways, so a column read back keeps its field type.
#include <string>

#include <sqlite3.h>

#include "engine/store.h"

namespace trv::sql {

// The declared SQL type of a field ("VARCHAR(40)", "FLOAT(12,2)", "DATE", ...).
std::string declaredType(const FieldDef& def);
// A field from a declared type of any SQLite table; unknown or empty types give
// FieldType::Unknown (the caller decides from the values).
FieldDef fieldFromDeclared(const std::string& name, const char* declared);

// Value -> SQLite
void resultValue(sqlite3_context* ctx, const Value& v);
int bindValue(sqlite3_stmt* st, int index, const Value& v);

// SQLite -> Value in its own kind (integer, real, text, bytes or null).
Value plainValue(sqlite3_value* v);
Value plainColumn(sqlite3_stmt* st, int col);
// A plain value as the field shows it: dates parsed, logicals as booleans,
// numbers of a field with decimals kept with those decimals. A value the field
// cannot read is returned unchanged rather than lost.
Value fieldValue(Value plain, const FieldDef& def);

// The value SQLite sees for an engine value, as a plain value: what xColumn
// returns, so that a value written back unchanged is recognised as unchanged.
Value sqlEquivalent(const Value& v);

} // namespace trv::sql
