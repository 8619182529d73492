#include "px_oracle.h"

#include <climits>
#include <cmath>
#include <cstdlib>

extern "C" {
#include <paradox.h>
}

#include "engine/codepage.h"
#include "engine/value.h"

using namespace trv;

namespace trvtest {

namespace {

bool isBlobType(int t) { return t == pxfMemoBLOb || t == pxfBLOb || t == pxfFmtMemoBLOb || t == pxfOLE || t == pxfGraphic; }

} // namespace

PxlibTable pxlibRead(const std::string& path) {
    static bool booted = (PX_boot(), true);
    (void)booted;
    PxlibTable t;
    pxdoc_t* doc = PX_new();
    if (!doc) {
        t.error = "PX_new failed";
        return t;
    }
    if (PX_open_file(doc, path.c_str()) < 0) {
        t.error = "pxlib cannot open " + path;
        PX_delete(doc);
        return t;
    }
    PX_set_targetencoding(doc, "UTF-8");
    const int n = PX_get_num_records(doc), nf = PX_get_num_fields(doc);
    pxfield_t* f = PX_get_fields(doc);
    for (int i = 0; i < nf; ++i) t.fields.push_back({f[i].px_fname ? f[i].px_fname : "", f[i].px_ftype, f[i].px_flen, f[i].px_fdc});
    for (int r = 0; r < n; ++r) {
        pxval_t** v = PX_retrieve_record(doc, r);
        std::vector<PxlibValue> row(static_cast<size_t>(nf));
        if (!v) {
            t.error = "pxlib cannot read record " + std::to_string(r + 1);
            break;
        }
        for (int i = 0; i < nf; ++i) {
            PxlibValue& o = row[size_t(i)];
            o.null = v[i]->isnull;
            const int ty = t.fields[size_t(i)].type;
            if (!o.null) {
                if (ty == pxfAlpha || ty == pxfBCD || ty == pxfBytes || isBlobType(ty)) {
                    if (v[i]->value.str.val) o.s.assign(v[i]->value.str.val, size_t(v[i]->value.str.len));
                } else if (ty == pxfNumber || ty == pxfCurrency || ty == pxfTimestamp) {
                    o.d = v[i]->value.dval;
                } else {
                    o.l = v[i]->value.lval;
                }
            }
            if (isBlobType(ty) || ty == pxfAlpha || ty == pxfBCD || ty == pxfBytes) {
                if (v[i]->value.str.val) doc->free(doc, v[i]->value.str.val);
            }
            doc->free(doc, v[i]);
        }
        doc->free(doc, v);
        t.rows.push_back(std::move(row));
    }
    PX_close(doc);
    PX_delete(doc);
    t.ok = t.error.empty();
    return t;
}

std::vector<std::string> compareWithPxlib(TableStore& store, const PxlibTable& px) {
    std::vector<std::string> diffs;
    const auto& defs = store.fields();
    if (defs.size() != px.fields.size()) {
        diffs.push_back("field count " + std::to_string(defs.size()) + " vs pxlib " + std::to_string(px.fields.size()));
        return diffs;
    }
    // pxlib leaves field names in the table's code page.
    auto cp = CodePage::get(store.codePage());
    for (size_t i = 0; i < defs.size(); ++i) {
        if (defs[i].name != cp->toUtf8(px.fields[i].name)) diffs.push_back("field " + std::to_string(i) + " name " + defs[i].name + " vs " + px.fields[i].name);
    }
    if (store.recordCount() != px.rows.size())
        diffs.push_back("record count " + std::to_string(store.recordCount()) + " vs pxlib " + std::to_string(px.rows.size()));
    const size_t n = std::min<size_t>(store.recordCount(), px.rows.size());
    std::vector<Value> rec;
    for (size_t r = 0; r < n && diffs.size() < 20; ++r) {
        store.readRecord(uint32_t(r), rec);
        for (size_t i = 0; i < defs.size(); ++i) {
            const PxlibValue& o = px.rows[r][i];
            const Value& v = rec[i];
            const int ty = px.fields[i].type;
            if (isBlobType(ty)) continue;
            std::string ours = v.isNull() ? "(null)" : v.toText(), theirs;
            bool oNull = o.null;
            switch (ty) {
            case pxfAlpha: theirs = o.s; break;
            case pxfBytes: theirs = hexBytes(Bytes(o.s.begin(), o.s.end())); if (!v.isNull()) ours = hexBytes(v.asBytes()); break;
            case pxfShort: oNull = oNull || o.l == SHRT_MIN; theirs = std::to_string(o.l); break;
            case pxfLong:
            case pxfAutoInc:
            case pxfTime:
            case pxfDate: {
                oNull = oNull || o.l == INT_MIN;
                if (ty == pxfDate && !oNull) theirs = formatDate(Date{int32_t(o.l) + 1721425});
                else if (ty == pxfTime && !oNull) theirs = formatTime(Time{int32_t(o.l)});
                else theirs = std::to_string(o.l);
                break;
            }
            case pxfLogical: theirs = o.l ? "true" : "false"; if (!v.isNull()) ours = v.toBool() ? "true" : "false"; break;
            case pxfNumber:
            case pxfCurrency:
                oNull = oNull || (v.isNull() && o.d == 0);
                theirs = formatDouble(o.d);
                if (!v.isNull()) ours = formatDouble(v.toFloat());
                break;
            case pxfTimestamp: {
                oNull = oNull || (v.isNull() && o.d == 0);
                if (!oNull) {
                    int64_t ms = std::llround(o.d);
                    theirs = formatDateTime(DateTime{Date{int32_t(ms / 86400000 + 1721425)}, Time{int32_t(ms % 86400000)}});
                }
                break;
            }
            case pxfBCD: {
                // pxlib prints at most 20 characters; compare the value.
                if (!oNull && !v.isNull() && px.fields[i].decimals <= 16) {
                    double a = std::strtod(o.s.c_str(), nullptr), b = std::strtod(ours.c_str(), nullptr);
                    theirs = std::fabs(a - b) < 1e-9 * std::max(1.0, std::fabs(a)) ? ours : o.s;
                } else {
                    continue;
                }
                break;
            }
            default: continue;
            }
            if (oNull) theirs = "(null)";
            if (ours != theirs)
                diffs.push_back("record " + std::to_string(r + 1) + ", field " + defs[i].name + ": engine '" + ours + "' vs pxlib '" + theirs + "'");
        }
    }
    return diffs;
}

PxlibIndexRead pxlibReadThroughIndex(const std::string& dbPath, const std::string& pxPath, size_t keyBytes) {
    static bool booted = (PX_boot(), true);
    (void)booted;
    PxlibIndexRead out;
    pxdoc_t* db = PX_new();
    pxdoc_t* px = PX_new();
    if (PX_open_file(db, dbPath.c_str()) < 0) out.error = "pxlib cannot open " + dbPath;
    else if (PX_open_file(px, pxPath.c_str()) < 0) out.error = "pxlib cannot open " + pxPath;
    else if (PX_read_primary_index(px) < 0) out.error = "pxlib cannot read " + pxPath;
    else if (PX_add_primary_index(db, px) < 0) out.error = "pxlib does not accept " + pxPath + " for the table";
    else {
        px = nullptr;  // the table owns it now
        std::vector<char> rec(size_t(PX_get_recordsize(db)));
        for (int r = 0; r < PX_get_num_records(db); ++r) {
            if (!PX_get_record(db, r, rec.data())) {
                out.error = "pxlib cannot read record " + std::to_string(r + 1) + " through the index";
                break;
            }
            out.keys.emplace_back(rec.data(), keyBytes);
        }
        out.ok = out.error.empty();
    }
    if (px) {
        PX_close(px);
        PX_delete(px);
    }
    PX_close(db);
    PX_delete(db);
    return out;
}

} // namespace trvtest
