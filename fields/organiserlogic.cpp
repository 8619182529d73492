#include "organiserlogic.h"

#include <QLocale>

#include "engine/dataset.h"

namespace organiser {

const std::array<const char*, ColumnCount> Titles = {"FieldName:", "DisplayLabel:", "V",     "DP",
                                                     "Min",        "Max",           "Filter"};
const std::array<int, ColumnCount> Widths = {120, 120, 17, 25, 55, 49, 0};

bool hasNumberSettings(trv::FieldType t) { return trv::isNumericType(t); }

QString floatText(double x) { return QString::number(x, 'g', QLocale::FloatingPointShortest); }

int decimalsFromCell(const QString& cell) {
    return !cell.isEmpty() && cell[0] >= '0' && cell[0] <= '9' ? cell[0].unicode() - '0' : 0;
}

std::optional<double> floatFromCell(const QString& cell) {
    bool ok = false;
    const double x = cell.trimmed().toDouble(&ok);
    if (!ok) return std::nullopt;
    return x;
}

namespace {

FieldSetting* settingOf(FieldSettingsTable& settings, const trv::Field& f) {
    return f.tag() >= 0 && size_t(f.tag()) < settings.size() ? &settings[size_t(f.tag())] : nullptr;
}

// Labels, visibility and order by name, with the dataset's listeners told
// once at the end; each found field is handed to more with its row.
template <class More> void applyPresentation(const Rows& rows, trv::DataSet& ds, More&& more) {
    ds.disableControls();
    struct Enable {
        trv::DataSet& ds;
        ~Enable() { ds.enableControls(); }
    } enable{ds};
    // Positions count the fields found, so that a field gone from the table
    // leaves no gap for a new one to slip into: those stay behind the rest.
    int position = 0;
    for (size_t r = 0; r < rows.size(); ++r) {
        trv::Field* f = ds.findField(rows[r][ColName].toStdString());
        if (!f) continue;
        f->setVisible(rows[r][ColHidden].isEmpty());
        f->setDisplayLabel(rows[r][ColLabel].toStdString());
        f->setIndex(position++);
        more(r, *f);
    }
}

} // namespace

Rows fillRows(const trv::DataSet& ds, const FieldSettingsTable& settings) {
    Rows rows;
    static const FieldSetting none;
    for (const trv::Field* f : ds.fields()) {
        const FieldSetting& s =
            f->tag() >= 0 && size_t(f->tag()) < settings.size() ? settings[size_t(f->tag())] : none;
        Row row;
        row[ColName] = QString::fromStdString(f->name());
        row[ColLabel] = QString::fromStdString(f->displayLabel());
        row[ColHidden] = f->visible() ? QString() : HiddenMark;
        if (hasNumberSettings(f->dataType())) {
            row[ColDecimals] = QString::number(s.Decimals);
            row[ColMin] = floatText(s.MinValue);
            row[ColMax] = floatText(s.MaxValue);
        } else {
            row[ColDecimals] = row[ColMin] = row[ColMax] = NotApplicable;
        }
        row[ColFilter] = s.FieldFilter;
        rows.push_back(row);
    }
    return rows;
}

void applyRows(const Rows& rows, trv::DataSet& ds, FieldSettingsTable& settings) {
    // The bounds are read first, so that a bad one changes nothing.
    std::vector<std::pair<double, double>> bounds(rows.size());
    for (size_t r = 0; r < rows.size(); ++r) {
        const trv::Field* f = ds.findField(rows[r][ColName].toStdString());
        if (!f || !hasNumberSettings(f->dataType())) continue;
        for (int c : {ColMin, ColMax}) {
            const std::optional<double> x = floatFromCell(rows[r][c]);
            if (!x) throw BadCell(int(r), c, "'" + rows[r][c].toStdString() + "' is not a valid number");
            (c == ColMin ? bounds[r].first : bounds[r].second) = *x;
        }
    }
    applyPresentation(rows, ds, [&](size_t r, trv::Field& f) {
        FieldSetting* s = settingOf(settings, f);
        if (!s) return;
        s->FieldFilter = rows[r][ColFilter];
        if (!hasNumberSettings(f.dataType())) return;
        s->Decimals = uint8_t(decimalsFromCell(rows[r][ColDecimals]));
        s->MinValue = bounds[r].first;
        s->MaxValue = bounds[r].second;
    });
}

QString fieldCondition(const QString& fieldName, const QString& cell) {
    const QString ref = "[" + fieldName + "]";
    // True and false stand for the flag itself; a cell with a comparison in it
    // is a comparison, even when its value happens to hold either word.
    const QString lower = cell.toLower();
    const bool compares = cell.contains('<') || cell.contains('=') || cell.contains('>');
    if (!compares && lower.contains("true")) return ref;
    if (!compares && lower.contains("false")) return " not " + ref;
    const QString e = "(" + cell + ")";
    QString out;
    for (qsizetype i = 0; i < e.size(); ++i) {
        const QChar c = e[i];
        if (c == '<' || c == '=' || c == '>') {
            // The character after the comparison goes with it, so that "<>"
            // and ">=" stay whole.
            out += ref + c;
            if (++i < e.size()) out += e[i];
        } else {
            out += c;
        }
    }
    return out;
}

QString filterText(const Rows& rows) {
    QString text;
    for (const Row& row : rows) {
        if (row[ColFilter].isEmpty()) continue;
        if (!text.isEmpty()) text += " and ";
        text += fieldCondition(row[ColName], row[ColFilter]);
    }
    return text;
}

void applyFilter(const Rows& rows, trv::DataSet& ds) {
    ds.setFiltered(false);
    ds.setFilterText(std::string());
    const QString text = filterText(rows);
    ds.setFilterText(text.toStdString());
    ds.setFiltered(!text.isEmpty());
}

bool canClose(const Rows& rows) {
    if (rows.empty()) return true;
    for (const Row& row : rows)
        if (row[ColHidden].isEmpty()) return true;
    return false;
}

QString toggledHidden(const QString& cell) { return cell == HiddenMark ? QString() : QString(HiddenMark); }

void moveRow(Rows& rows, int from, int to) {
    const int n = int(rows.size());
    if (from < 0 || from >= n || to < 0 || to >= n || from == to) return;
    Row moved = rows[size_t(from)];
    rows.erase(rows.begin() + from);
    rows.insert(rows.begin() + to, moved);
}

Snapshot::Snapshot(const trv::DataSet& ds, const FieldSettingsTable& settings) : rows_(fillRows(ds, settings)) {
    for (const trv::Field* f : ds.fields())
        settings_.push_back(f->tag() >= 0 && size_t(f->tag()) < settings.size()
                                ? std::optional(settings[size_t(f->tag())])
                                : std::nullopt);
}

void Snapshot::apply(trv::DataSet& ds, FieldSettingsTable& settings) const {
    std::vector<bool> seen(settings.size(), false);
    applyPresentation(rows_, ds, [&](size_t r, trv::Field& f) {
        FieldSetting* s = settingOf(settings, f);
        if (!s) return;
        *s = settings_[r].value_or(FieldSetting{});
        seen[size_t(f.tag())] = true;
    });
    for (const trv::Field* f : ds.fields())
        if (f->tag() >= 0 && size_t(f->tag()) < settings.size() && !seen[size_t(f->tag())])
            settings[size_t(f->tag())] = FieldSetting{};
}

} // namespace organiser
