#include "fieldpresentation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/dataset.h"
#include "engine/value.h"

const std::array<const char*, trv::FieldTypeCount> FieldTypeNames = {
    "Unknown", "String",     "16 Bit Int", "32 Bit Int",     "Word",           "Boolean",
    "Float",   "Currency",   "BCD",        "Date",           "Time",           "Date/Time",
    "Fixed Byte", "Var Byte", "Autoinc 32 Bit", "Blob",      "Memo",           "Graphic",
    "Formatted Memo", "Pdox OLE", "dBase OLE", "Typed Binary"};

QString FieldTypeName(const trv::Field& f) {
    const int t = int(f.dataType());
    return t >= 0 && t < trv::FieldTypeCount ? QString(FieldTypeNames[size_t(t)]) : QString(FieldTypeNames[0]);
}

bool isPaintedType(trv::FieldType t) {
    using T = trv::FieldType;
    return trv::isNumericType(t) || t == T::Date || t == T::Time || t == T::DateTime;
}

std::optional<double> paintFloat(const trv::Value& v) {
    using K = trv::Value::Kind;
    constexpr int32_t dayZero = 2415019;  // 1899-12-30 as a Julian day
    constexpr double msPerDay = 86400000.0;
    try {
        switch (v.kind()) {
        case K::Null: return 0.0;
        case K::Bool:
        case K::Int:
        case K::Float:
        case K::Decimal: return v.toFloat();
        case K::String: {
            double d;
            if (trv::parseDouble(v.asString(), d)) return d;
            return std::nullopt;
        }
        case K::Date: return double(v.toDate().jdn - dayZero);
        case K::Time: return v.toTime().ms / msPerDay;
        case K::DateTime: {
            const trv::DateTime dt = v.toDateTime();
            return double(dt.date.jdn - dayZero) + dt.time.ms / msPerDay;
        }
        default: return std::nullopt;
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

QString formatFixed(double x, int decimals) {
    decimals = std::clamp(decimals, 0, 18);
    if (std::isnan(x)) return "NAN";
    if (std::isinf(x)) return x < 0 ? "-INF" : "INF";
    // The 15 significant digits and the exponent: d.dddddddddddddde+XX.
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.14e", std::fabs(x));
    const std::string digits = std::string(1, buf[0]) + std::string(buf + 2, 14);
    const int exp = std::atoi(buf + 17);
    const bool negative = std::signbit(x) && x != 0;
    if (exp >= 15) {
        std::string mantissa = digits.substr(0, 1) + "." + digits.substr(1);
        while (mantissa.back() == '0') mantissa.pop_back();
        if (mantissa.back() == '.') mantissa.pop_back();
        return QString::fromStdString((negative ? "-" : "") + mantissa + "E+" + std::to_string(exp));
    }
    // The value times 10^decimals as a whole number, rounded on the digits.
    const int keep = exp + 1 + decimals;
    std::string n;
    if (keep >= 0) {
        n = digits.substr(0, size_t(std::min(keep, 15)));
        if (keep < 15 && digits[size_t(keep)] >= '5') {
            int i = int(n.size()) - 1;
            while (i >= 0 && n[size_t(i)] == '9') n[size_t(i--)] = '0';
            if (i >= 0)
                ++n[size_t(i)];
            else
                n.insert(n.begin(), '1');
        }
        if (keep > 15) n.append(size_t(keep - 15), '0');
    }
    const bool zero = n.find_first_not_of('0') == std::string::npos;
    if (n.size() < size_t(decimals) + 1) n.insert(0, size_t(decimals) + 1 - n.size(), '0');
    if (decimals > 0) n.insert(n.size() - size_t(decimals), 1, '.');
    return QString::fromStdString((negative && !zero ? "-" : "") + n);
}

CellPaint cellPaint(trv::FieldType type, const trv::Value& value, const FieldSetting& setting, bool selected,
                    bool threeDCells) {
    CellPaint cp;
    if (!isPaintedType(type)) return cp;
    cp.painted = true;
    if (selected) {
        cp.colour = CellColour::HighlightText;
    } else if (const std::optional<double> x = paintFloat(value)) {
        if (*x < setting.MinValue) {
            cp.colour = CellColour::Red;
            if (threeDCells) cp.frame = csLowered;
        } else if (*x > setting.MaxValue) {
            cp.colour = CellColour::Blue;
            if (threeDCells) cp.frame = csRaised;
        }
    }
    try {
        cp.text = QString::fromStdString(value.toText());
    } catch (const std::exception&) {
        cp.text.clear();
    }
    if (cp.text.isEmpty()) cp.text = "0";
    double d;
    if (setting.Decimals > 0 && trv::parseDouble(cp.text.toStdString(), d)) cp.text = formatFixed(d, setting.Decimals);
    return cp;
}

GridPopupState gridPopupState(std::optional<trv::FieldType> selected, bool currentIsTable, const GridWindows& have) {
    using T = trv::FieldType;
    GridPopupState s;
    s.hide = true;
    s.refresh = true;
    s.properties = have.statistics;
    s.indexes = currentIsTable;
    if (!selected) return s;
    const T t = *selected;
    const bool binary = t == T::Bytes || t == T::VarBytes || trv::isBlobType(t);
    s.detail = have.detail && !binary;
    s.decimals = trv::isNumericType(t);
    const bool viewed = binary || t == T::Date || t == T::Time || t == T::DateTime;
    s.open = t == T::String || (viewed && have.viewers);
    return s;
}

QString openTarget(const QString& text) {
    const QString upper = text.toUpper();
    if (upper.contains("://")) return text;
    if (upper.contains('@')) return upper.startsWith("MAILTO:") ? text : "mailto:" + text;
    return {};
}
