#pragma once
// Filter expressions: [Field] comparisons joined by and/or/not.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store.h"

namespace trv {

struct FilterOptions {
    bool caseInsensitive = false;
    bool noPartialCompare = false;  // when false, a literal ending in '*' matches a prefix
};

class FilterExpr {
public:
    // Compiles against the fields of a table; a syntax error or an unknown field
    // throws EngineError::BadExpression whose message names the position
    // ("Filter error at position 12: ...").
    static FilterExpr compile(std::string_view text, const std::vector<FieldDef>& fields,
                              const FilterOptions& options);

    // getField(i) returns the value of field i of the record under test.
    bool matches(const std::function<Value(int)>& getField) const;
    // Fields the expression reads, so a caller can decode only those.
    const std::vector<int>& referencedFields() const;

    FilterExpr();
    ~FilterExpr();
    FilterExpr(FilterExpr&&) noexcept;
    FilterExpr& operator=(FilterExpr&&) noexcept;

    struct Node;

private:
    std::unique_ptr<Node> root_;
    std::vector<int> fields_;
    FilterOptions options_;
};

} // namespace trv
