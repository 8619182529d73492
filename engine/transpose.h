#pragma once
// Copying one field's values into another field of the same table, record by
// record, converted by the destination's type; a text field read as a date
// from fixed character positions. The transpose window and trvtool use it.
#include <cstdint>
#include <string>

#include "store.h"

namespace trv {

class Table;

// Where the parts of a date stand in the source text (positions from 1), and
// how a two-digit year is completed.
struct DatePositions {
    int year = 1, month = 5, day = 7;
    bool twoDigitYear = false;
    int century = 1900;  // 1900 or 2000, for two-digit years
};

// Whether a field of this type can receive transposed values: string,
// integer, logical, float, currency and date fields.
bool transposeTarget(FieldType type);

// The date a source text gives at the positions; throws EngineError
// (InvalidValue) naming the text when a part is not a number or the date
// does not exist.
Date transposeDate(const std::string& text, const DatePositions& at);

// Sets `dest` from `source` in every record of the table's current order and
// filter; returns the number of records changed. A date destination with a
// text source is read by `at`; otherwise the value is copied as the
// destination's kind (text, integer, number, date; a logical destination is
// left alone). A value that cannot be converted stops the run with the
// engine's error: records before it keep their new values. Records are found
// by their identity, so changing the field that orders or filters the table
// neither skips nor repeats one. Progress returning false stops the run the
// same way (EngineError::Aborted).
int64_t transposeField(Table& table, const std::string& source, const std::string& dest, const DatePositions& at,
                       const ProgressFn& progress = {});

} // namespace trv
