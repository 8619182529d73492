// Filter texts under fuzzing: compiled over a fixed set of fields and, when
// they compile, evaluated on one record.
#include <cstdint>
#include <string>

#include "engine/error.h"
#include "engine/filter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<trv::FieldDef> fields(4);
    fields[0].name = "NAME"; fields[0].type = trv::FieldType::String; fields[0].size = 20; fields[0].nativeType = 'C';
    fields[1].name = "QTY"; fields[1].type = trv::FieldType::Integer; fields[1].size = 6; fields[1].nativeType = 'N';
    fields[2].name = "DAY"; fields[2].type = trv::FieldType::Date; fields[2].size = 8; fields[2].nativeType = 'D';
    fields[3].name = "OK"; fields[3].type = trv::FieldType::Boolean; fields[3].size = 1; fields[3].nativeType = 'L';
    std::vector<trv::Value> row = {trv::Value::text("Smith"), trv::Value::integer(42),
                                   trv::Value::date(trv::Date::fromYmd(1999, 12, 31)), trv::Value::boolean(true)};
    for (bool ci : {false, true}) {
        try {
            auto f = trv::FilterExpr::compile(text, fields, trv::FilterOptions{ci, !ci});
            (void)f.matches([&](int i) { return row[size_t(i)]; });
        } catch (const trv::EngineError&) {
        }
    }
    return 0;
}
