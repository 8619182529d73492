/*
 * Converts a delimited-file analysis into editable grid rows, and those rows back into engine
 * field definitions. It also derives the proposed table name from a file name.
 */
#include "textfilelogic.h"

#include <QFileInfo>

#include "engine/error.h"

std::vector<ImportRow> importRows(const trv::delimited::Analysis& analysis) {
    std::vector<ImportRow> rows;
    // Numbering starts at 1: sizes [12, 300] give the rows 1/12/FLD1 and 2/300/FLD2.
    for (size_t i = 0; i < analysis.sizes.size(); ++i)
        rows.push_back({QString::number(i + 1), QString::number(analysis.sizes[i]), "FLD" + QString::number(i + 1)});
    return rows;
}

std::vector<trv::FieldDef> importFields(const std::vector<ImportRow>& rows, trv::TableType type) {
    const int longest = type == trv::TableType::Paradox ? 255 : 254;
    std::vector<trv::FieldDef> fields;
    for (size_t i = 0; i < rows.size(); ++i) {
        trv::FieldDef d;
        d.name = rows[i].name.trimmed().toStdString();
        if (d.name.empty())
            throw trv::EngineError("Field " + std::to_string(i + 1) + " has no name", trv::EngineError::InvalidValue);
        bool ok = false;
        int size = rows[i].size.trimmed().toInt(&ok);
        if (!ok) size = 10;
        // For dBase, size 300 gives a Memo of size 10, while 254 stays a String of 254. "x" counts
        // as 10, and 0 or a negative size is raised to 1.
        if (size > longest) {
            d.type = trv::FieldType::Memo;
            d.size = 10;
        } else {
            d.type = trv::FieldType::String;
            d.size = std::max(size, 1);
        }
        fields.push_back(d);
    }
    return fields;
}

QString importTableName(const QString& fileName) {
    QString base = QFileInfo(fileName).fileName();
    int dot = base.indexOf('.');
    // QFileInfo drops the directory first; orders.backup.csv gives orders, and a name without a
    // dot is kept whole.
    return dot < 0 ? base : base.left(dot);
}
