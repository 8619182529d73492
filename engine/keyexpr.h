#pragma once
// dBase / FoxPro / Clipper key expressions: the text stored in an index file
// for its key ("UPPER(LAST)+STR(ID,6)") and its FOR condition, compiled once
// against a table's fields and evaluated per record, so that an order never
// depends on the index file being up to date.
//
// Character keys have the fixed width the expression gives statically (a
// field's width, STR's length, the sum over '+'), blank-padded, as the dBase
// engines store them; numeric keys are numbers, date keys dates.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store.h"
#include "value.h"

namespace trv {

class CodePage;

enum class KeyType : char { Character = 'C', Numeric = 'N', Date = 'D', Logical = 'L' };

// One record as an expression sees it.
struct KeyRecord {
    std::function<Value(int)> field;  // value of field i (index into the compile-time fields)
    uint32_t recno = 0;               // 0-based; RECNO() gives recno + 1
    std::function<bool()> deleted;    // DELETED(); false when not given
};

class KeyExpr {
public:
    // Compiles `text` over `fields`. Names are matched without regard to case,
    // `alias->field` is accepted, and function names may be shortened to four
    // letters as dBase allows. Character work happens in the table's code page
    // `cp` (UTF-8 bytes when null), so widths and SUBSTR count stored bytes.
    // Throws EngineError::BadExpression naming what is wrong or unknown.
    static KeyExpr compile(std::string_view text, const std::vector<FieldDef>& fields,
                           std::shared_ptr<const CodePage> cp = nullptr);

    const std::string& text() const;
    KeyType type() const;
    // Width of a character key in stored bytes; 8 for numeric and date keys, 1 for logical.
    int width() const;
    // The field number when the expression is just one field name, else -1.
    int plainField() const;
    // Fields the expression reads, so a caller can decode only those.
    const std::vector<int>& referencedFields() const;

    // The key as the dBase engines build it: padded text (UTF-8), a number
    // (float), a date (null when blank) or a boolean.
    Value evaluate(const KeyRecord& rec) const;
    // The logical value of a condition; a non-logical expression throws.
    bool test(const KeyRecord& rec) const;
    // Bytes whose memcmp order is the key order: character keys in the code
    // page, numbers and dates as order-preserving big-endian doubles.
    std::string sortKey(const KeyRecord& rec) const;

    KeyExpr();
    ~KeyExpr();
    KeyExpr(KeyExpr&&) noexcept;
    KeyExpr& operator=(KeyExpr&&) noexcept;

    struct Node;
    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Order-preserving 8-byte form of a number (sign flipped, negatives inverted,
// big-endian), as sort keys and FoxPro indexes store numbers.
std::string sortableDouble(double d);

} // namespace trv
