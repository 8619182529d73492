#pragma once
// Field statistics without a window: the two passes that gather a field's
// totals (a block read of the table file, or the dataset's rows one by one)
// and the texts the statistics window shows for them.
#include <QString>
#include <array>
#include <cstdint>
#include <functional>

#include "engine/types.h"

namespace trv {
class DataSet;
class Field;
class Table;
class TableStore;
class Value;
}

namespace stats {

// Numbers: the integer, float, money and BCD kinds; dates: date and
// date-time; times. Every other type has no figures.
enum class Group { None, Numeric, Date, Time };
Group groupOf(trv::FieldType t);

// A blank on the table file is left out of sum, maximum and minimum but
// counted; a row of a query counts a blank as 0.
enum class Blanks { Skip, AsZero };

struct Totals {
    double sum = 0, max = 0, min = 0;
    int64_t count = 0;      // rows seen, blank or not
    bool hasValue = false;  // max and min hold a value
    void add(double x);
    void addBlank(Blanks b);
};

// Between blocks or rows: rows done so far and the total (-1 when not known
// without reading them all). Returning false stops the pass, which then
// throws trv::EngineError::Aborted.
using Progress = std::function<bool(int64_t done, int64_t total)>;

// The value as the number the figures are formed from: dates and date-times
// count days from 1899-12-30 with the time of day as the fraction, times
// are a fraction of a day. False for a blank or a value that is no number.
bool numberOf(const trv::Value& v, double& out);

// Records read per block.
constexpr uint32_t kBlockRecords = 128;

// The store's records read in blocks, one field taken from each record in
// place; soft-deleted records are passed over when skipDeleted.
Totals blockPass(trv::TableStore& store, int fieldNo, bool skipDeleted, const Progress& progress = {});
// Every row of the dataset in its current order and filter, read without
// moving its cursor.
Totals recordPass(trv::DataSet& ds, const trv::Field& f, Blanks blanks, const Progress& progress = {});

// Whether the table's view holds exactly its live records (so a block read
// of the file gives the same figures) and its store reads raw blocks. A
// filter, a master range, or an index that leaves records out (unique, or
// with a FOR condition) does not.
bool blockPassFits(trv::Table& t);

// The pass for a field of a dataset: the block read for a table it fits,
// else the record pass (blanks left out on a table, counted as 0 on a query).
Totals collect(trv::DataSet& ds, const trv::Field& f, const Progress& progress = {});

// The rows "Records" to "Variance" of the window.
constexpr int kFigureRows = 7;
using Figures = std::array<QString, kFigureRows>;
Figures notApplicable();
// decimals: the field's Decimals setting (numbers only).
Figures figures(Group g, const Totals& t, int decimals);

// 15 significant digits, the shortest form; an exponent from 1E15 up and
// below 1E-4 ("1.5E+20").
QString formatGeneral(double x);
// A day number as date and time ("2024-12-31 06:00:00"); the time is left
// out at midnight.
QString formatDateTime(double days);
// The time of day of a day number ("06:00:00").
QString formatLongTime(double days);

// A value cell's text read back for a bound: a float for numbers, a day
// number for dates and times. Throws trv::EngineError (InvalidValue) with
// the conversion message when the text is none.
double boundFromText(Group g, const QString& text);

} // namespace stats
