// Every Paradox table in testdata reads as pxlib reads it; blobs match the
// reference exports that come with the sample tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "engine/error.h"
#include "engine/store.h"
#include "engine/value.h"
#include "px_oracle.h"
#include "testutil.h"

using namespace trv;
using trvtest::testdata;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> paradoxTables() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(TRV_TESTDATA)) {
        std::string ext = e.path().extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
        if (e.is_regular_file() && ext == ".db") out.push_back(e.path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string xmlUnescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '&') {
            out += s[i];
            continue;
        }
        size_t semi = s.find(';', i);
        std::string ent = s.substr(i + 1, semi - i - 1);
        i = semi;
        if (ent == "quot") out += '"';
        else if (ent == "amp") out += '&';
        else if (ent == "lt") out += '<';
        else if (ent == "gt") out += '>';
        else if (ent == "apos") out += '\'';
        else if (!ent.empty() && ent[0] == '#') {
            long cp = ent[1] == 'x' ? std::stol(ent.substr(2), nullptr, 16) : std::stol(ent.substr(1));
            if (cp < 0x80) out += char(cp);
            else if (cp < 0x800) {
                out += char(0xC0 | (cp >> 6));
                out += char(0x80 | (cp & 0x3F));
            } else {
                out += char(0xE0 | (cp >> 12));
                out += char(0x80 | ((cp >> 6) & 0x3F));
                out += char(0x80 | (cp & 0x3F));
            }
        }
    }
    return out;
}

std::string normalise(std::string s) {
    std::string out;
    for (char c : s)
        if (c != '\r') out += c;
    while (!out.empty() && (out.back() == ' ' || out.back() == '\n')) out.pop_back();
    return out;
}

Bytes base64(const std::string& s) {
    static const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    Bytes out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : s) {
        size_t v = abc.find(c);
        if (v == std::string::npos) continue;
        acc = acc << 6 | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(uint8_t(acc >> bits));
        }
    }
    return out;
}

// The ROW attributes of a ClientDataSet XML export, keyed by field name.
struct Reference {
    std::map<std::string, std::string> attrOfField;
    std::vector<std::map<std::string, std::string>> rows;
};

std::map<std::string, std::string> attributes(const std::string& tag) {
    std::map<std::string, std::string> a;
    size_t pos = 0;
    while (true) {
        size_t eq = tag.find("=\"", pos);
        if (eq == std::string::npos) break;
        size_t start = tag.rfind(' ', eq) + 1;
        size_t end = tag.find('"', eq + 2);
        a[tag.substr(start, eq - start)] = xmlUnescape(tag.substr(eq + 2, end - eq - 2));
        pos = end + 1;
    }
    return a;
}

Reference loadReference(const std::string& path) {
    Reference ref;
    std::string xml = slurp(path);
    for (size_t pos = 0; (pos = xml.find("<FIELD ", pos)) != std::string::npos; ++pos) {
        auto a = attributes(xml.substr(pos, xml.find('>', pos) - pos));
        ref.attrOfField[a.count("fieldname") ? a["fieldname"] : a["attrname"]] = a["attrname"];
    }
    for (size_t pos = 0; (pos = xml.find("<ROW ", pos)) != std::string::npos; ++pos)
        ref.rows.push_back(attributes(xml.substr(pos, xml.find("/>", pos) - pos)));
    return ref;
}

} // namespace

TEST(PxFiles, EveryTableReadsAsPxlibReadsIt) {
    auto tables = paradoxTables();
    ASSERT_GT(tables.size(), 50u);
    for (const auto& path : tables) {
        SCOPED_TRACE(path);
        auto store = openTableStore(path, TableType::Default, OpenOptions{false, true});
        EXPECT_EQ(store->type(), TableType::Paradox);
        if (path.find("MEMBRE.DB") != std::string::npos) {
            // Its blob file was not published with it.
            ASSERT_EQ(store->warnings().size(), 1u);
            EXPECT_NE(store->warnings()[0].find("MEMBRE.MB is missing"), std::string::npos);
            EXPECT_TRUE(store->readOnly());
        } else {
            EXPECT_TRUE(store->warnings().empty()) << store->warnings().front();
        }
        auto px = trvtest::pxlibRead(path);
        ASSERT_TRUE(px.ok) << px.error;
        for (const auto& d : trvtest::compareWithPxlib(*store, px)) ADD_FAILURE() << d;
    }
}

TEST(PxFiles, FieldListsMapOntoEngineTypes) {
    auto s = openTableStore(testdata("paradoxreader-java/examples/CUSTOMER.DB"), TableType::Default, OpenOptions{false, true});
    std::string got;
    for (const auto& f : s->fields()) got += f.name + ":" + engineTypeName(f.type) + ":" + f.nativeType + std::to_string(f.size) + " ";
    EXPECT_EQ(got, "CustNo:AutoInc:+0 FirstName:String:A51 LastName:String:A50 EMail:String:A100 Street:String:A30 "
                   "City:String:A15 State/Prov:String:A20 Zip/Postal Code:String:A10 Comments:Memo:M100 DateEntered:Date:D0 ");
    EXPECT_EQ(s->codePage(), "CP1252");

    struct Case {
        const char* file;
        std::vector<std::string> firstRecord;
    };
    const Case cases[] = {
        {"paradoxdriver/fields/bcd.db", {"1.23", "1", "(null)"}},
        {"paradoxdriver/fields/date7.db", {"2018-01-01", "10:00:00"}},
        {"paradoxdriver/fields/logical.db", {"T"}},
        {"paradoxdriver/fields/long.db", {"1", "1"}},
        {"paradoxdriver/areas/STATES.DB", {"AK", "Alaska", "995", "999"}},
        {"dbdemos/orders.db", {"1003", "1351", "1988-04-12 00:00:00", "1988-05-03 12:00:00", "114", "(null)", "(null)",
                               "(null)", "(null)", "(null)", "(null)", "(null)", "(null)", "UPS", "(null)", "FOB", "Credit",
                               "1250", "4.5", "0", "0"}},
        {"paradoxdriver/fields/date35.db", {"2018-01-01"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto t = openTableStore(testdata(c.file), TableType::Default, OpenOptions{false, true});
        std::vector<Value> v;
        t->readRecord(0, v);
        std::vector<std::string> text;
        for (const auto& x : v) text.push_back(x.isNull() ? "(null)" : x.toText());
        EXPECT_EQ(text, c.firstRecord);
    }
}

TEST(PxFiles, BlobsMatchTheReferenceExports) {
    int compared = 0;
    for (const char* table : {"biolife", "custoly", "events", "reservat", "venues"}) {
        SCOPED_TRACE(table);
        Reference ref = loadReference(testdata(std::string("dbdemos/_reference/") + table + ".xml"));
        auto s = openTableStore(testdata(std::string("dbdemos/") + table + ".db"), TableType::Default, OpenOptions{false, true});
        ASSERT_EQ(s->recordCount(), ref.rows.size());
        std::vector<Value> v;
        for (uint32_t r = 0; r < s->recordCount(); ++r) {
            s->readRecord(r, v);
            for (size_t i = 0; i < s->fields().size(); ++i) {
                const FieldDef& f = s->fields()[i];
                if (!isBlobType(f.type)) continue;
                auto it = ref.rows[r].find(ref.attrOfField[f.name]);
                SCOPED_TRACE("record " + std::to_string(r + 1) + ", field " + f.name);
                if (it == ref.rows[r].end()) {
                    EXPECT_TRUE(v[i].isNull());
                } else if (isTextBlobType(f.type)) {
                    // The exports were made from copies whose memos end lines
                    // with CR LF and carry trailing blank lines.
                    EXPECT_EQ(normalise(v[i].toText()), normalise(it->second));
                } else {
                    ASSERT_EQ(v[i].kind(), Value::Kind::Bytes);
                    EXPECT_TRUE(v[i].asBytes() == base64(it->second)) << v[i].asBytes().size() << " bytes";
                }
                ++compared;
            }
        }
        EXPECT_TRUE(s->warnings().empty()) << s->warnings().front();
    }
    EXPECT_GT(compared, 100);
}

TEST(PxFiles, SmallAndSharedBlobsOfTheFieldTables) {
    // memo.db: one memo in a shared MB block, one held whole in the record.
    auto m = openTableStore(testdata("paradoxdriver/fields/memo.db"), TableType::Default, OpenOptions{false, true});
    ASSERT_EQ(m->recordCount(), 2u);
    std::string first = m->readValue(0, 1).toText();
    EXPECT_EQ(first.size(), 555u);
    EXPECT_EQ(first.substr(0, 11), "01234567890");
    EXPECT_EQ(m->readValue(1, 1).toText().size(), 12u);
    for (const char* f : {"paradoxdriver/fields/fmemo.db", "paradoxdriver/fields/graphic.db", "paradoxdriver/fields/ole.db",
                          "paradoxdriver/fields/graphic240.db"}) {
        SCOPED_TRACE(f);
        auto s = openTableStore(testdata(f), TableType::Default, OpenOptions{false, true});
        std::vector<Value> v;
        int blobs = 0;
        for (uint32_t r = 0; r < s->recordCount(); ++r) {
            s->readRecord(r, v);
            for (size_t i = 0; i < v.size(); ++i) blobs += isBlobType(s->fields()[i].type) && !v[i].isNull();
        }
        EXPECT_GT(blobs, 0);
        EXPECT_TRUE(s->warnings().empty()) << s->warnings().front();
    }
}
