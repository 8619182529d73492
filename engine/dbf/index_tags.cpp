#include <exception>

#include "engine/error.h"
#include "engine/keyexpr.h"
#include "index_file.h"

namespace trv::dbf {

namespace {

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    return s;
}

IndexDef defOf(const IndexTag& tag, const std::string& name, const std::vector<FieldDef>& fields,
               const std::shared_ptr<const CodePage>& cp) {
    IndexDef d;
    d.name = name;
    d.descending = tag.descending;
    d.unique = tag.unique;
    d.forExpression = tag.forExpression;
    try {
        KeyExpr k = KeyExpr::compile(tag.expression, fields, cp);
        if (k.plainField() >= 0) {
            d.fields = fields[size_t(k.plainField())].name;
        } else {
            d.expression = tag.expression;
            d.isExpression = true;
        }
    } catch (const EngineError& e) {
        d.expression = tag.expression;
        d.isExpression = true;
        d.usable = false;
        d.unusableReason = e.what();
        return d;
    }
    if (!d.forExpression.empty()) {
        try {
            KeyExpr f = KeyExpr::compile(d.forExpression, fields, cp);
            if (f.type() != KeyType::Logical) {
                d.usable = false;
                d.unusableReason = "its FOR condition \"" + d.forExpression + "\" is not a condition";
            }
        } catch (const EngineError& e) {
            d.usable = false;
            d.unusableReason = std::string("its FOR condition cannot be used: ") + e.what();
        }
    }
    return d;
}

void addFile(const std::string& path, IndexKind kind, bool single, const std::vector<FieldDef>& fields,
             const std::shared_ptr<const CodePage>& cp, std::vector<IndexDef>& out, std::vector<std::string>& problems) {
    std::unique_ptr<IndexFile> f;
    try {
        f = IndexFile::open(path, kind);
    } catch (const std::exception& e) {
        problems.push_back(e.what());
        return;
    }
    for (const auto& p : f->problems()) problems.push_back(p);
    for (const auto& tag : f->tags()) out.push_back(defOf(tag, single ? baseName(path) : tag.name, fields, cp));
}

} // namespace

std::vector<IndexDef> tableIndexes(const std::string& tablePath, bool foxPro, const std::vector<FieldDef>& fields,
                                   const std::shared_ptr<const CodePage>& cp, std::vector<std::string>& problems) {
    std::vector<IndexDef> out;
    const std::string ext = lower(extensionOf(tablePath));
    std::vector<std::string> production;
    if (ext == "dbc") production = {"dcx"};
    else if (foxPro) production = {"cdx", "mdx"};
    else production = {"mdx", "cdx"};
    for (const auto& e : production) {
        std::string p = findCompanion(tablePath, e);
        if (p.empty()) continue;
        addFile(p, e == "mdx" ? IndexKind::Mdx : IndexKind::Cdx, false, fields, cp, out, problems);
        break;
    }
    for (auto [e, kind] : {std::pair{"ndx", IndexKind::Ndx}, std::pair{"ntx", IndexKind::Ntx}}) {
        std::string p = findCompanion(tablePath, e);
        if (!p.empty()) addFile(p, kind, true, fields, cp, out, problems);
    }
    return out;
}

} // namespace trv::dbf
