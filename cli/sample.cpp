// The sample business database: customers, orders, items, parts, vendors and
// employees, realistic enough to exercise every grid, report and tool.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "commands.h"
#include "engine/error.h"
#include "engine/session.h"
#include "engine/sql/sqlvalue.h"
#include "engine/table.h"

namespace fs = std::filesystem;

namespace trv {

namespace {

// Small deterministic generator: the same sample on every machine.
class Rng {
public:
    explicit Rng(uint64_t seed) : s_(seed) {}
    uint32_t next() {
        s_ ^= s_ << 13;
        s_ ^= s_ >> 7;
        s_ ^= s_ << 17;
        return uint32_t(s_ >> 11);
    }
    int range(int lo, int hi) { return lo + int(next() % uint32_t(hi - lo + 1)); }
    template <class T> const T& pick(const std::vector<T>& v) { return v[next() % v.size()]; }

private:
    uint64_t s_;
};

FieldDef fd(const char* name, char native, int size = 0, int decimals = 0) {
    FieldDef d;
    d.name = name;
    d.nativeType = native;
    d.size = size;
    d.decimals = decimals;
    switch (native) {
    case 'C': d.type = FieldType::String; break;
    case 'N': d.type = decimals ? FieldType::Float : (size <= 4 ? FieldType::SmallInt : size <= 9 ? FieldType::Integer : FieldType::Float); break;
    case 'F': d.type = FieldType::Float; break;
    case 'L': d.type = FieldType::Boolean; break;
    case 'D': d.type = FieldType::Date; break;
    case 'M': d.type = FieldType::Memo; break;
    case 'Y': d.type = FieldType::Currency; break;
    case 'I': d.type = FieldType::Integer; break;
    case 'T': d.type = FieldType::DateTime; break;
    case 'B': d.type = FieldType::Float; break;
    default: break;
    }
    return d;
}

std::string money(int cents) {
    std::string s = std::to_string(cents / 100) + ".";
    int c = cents % 100;
    s += char('0' + c / 10);
    s += char('0' + c % 10);
    return s;
}

Value dec(const std::string& s) { return Value::decimal(s); }
Value txt(const std::string& s) { return Value::text(s); }
Value num(int64_t i) { return Value::integer(i); }
Value day(int y, int m, int d) { return Value::date(Date::fromYmd(y, m, d)); }

void create(Session& s, const std::string& dir, const std::string& name, int version, std::vector<FieldDef> fields) {
    Table t(s);
    t.setDatabaseName(dir);
    t.setTableName(name);
    t.fieldDefs() = std::move(fields);
    t.createOptions().dbfVersion = version;
    t.createOptions().codePage = "CP1252";
    t.createTable();
}

template <class Fill> void fill(Session& s, const std::string& dir, const std::string& name, int count, Fill f) {
    Table t(s);
    t.setDatabaseName(dir);
    t.setTableName(name);
    t.setExclusive(true);
    t.open();
    for (int i = 0; i < count; ++i) {
        t.append();
        f(t, i);
        t.post();
    }
    t.close();
}

void set(Table& t, const char* field, const Value& v) { t.fieldByName(field).setValue(v); }

void addTag(Session& s, const std::string& dir, const std::string& table, const char* name, const char* key,
            bool expression = false, bool unique = false, bool descending = false) {
    IndexDef d;
    d.name = name;
    (expression ? d.expression : d.fields) = key;
    d.isExpression = expression;
    d.unique = unique;
    d.descending = descending;
    Table t(s);
    t.setDatabaseName(dir);
    t.setTableName(table);
    t.addIndex(d);
}

// A small picture (a 24-bit BMP with a pattern of its own per seed), so the
// Paradox copy of the parts table has real graphics to show.
Bytes bitmap(int seed) {
    const int w = 16, h = 16, row = w * 3, size = 54 + row * h;
    Bytes b(size_t(size), 0);
    auto put32 = [&](int at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[size_t(at + i)] = uint8_t(v >> (8 * i));
    };
    b[0] = 'B';
    b[1] = 'M';
    put32(2, uint32_t(size));
    put32(10, 54);
    put32(14, 40);
    put32(18, w);
    put32(22, h);
    b[26] = 1;
    b[28] = 24;
    put32(34, uint32_t(row * h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            size_t at = size_t(54 + y * row + x * 3);
            bool on = ((x / 4 + y / 4 + seed) % 2) == 0;
            b[at] = uint8_t(on ? 200 : 40 + seed * 13 % 200);
            b[at + 1] = uint8_t(on ? 120 : 90);
            b[at + 2] = uint8_t(on ? 30 + seed * 7 % 220 : 220);
        }
    return b;
}

// Copies a dBase table of the sample into a Paradox table whose first
// keyFields fields are its primary key; `extra` adds fields after the copied ones.
void copyToParadox(Session& s, const std::string& dir, const std::string& from, const std::string& to, int keyFields,
                   const std::vector<FieldDef>& extra = {},
                   const std::function<void(Table&, int)>& fillExtra = nullptr) {
    Table src(s);
    src.setDatabaseName(dir);
    src.setTableName(from);
    src.open();
    std::vector<FieldDef> defs;
    for (FieldDef d : src.fieldDefs()) {
        d.nativeType = 0;
        d.required = false;
        d.nullable = false;
        if (d.type == FieldType::Memo) d.size = 40;  // the first 40 bytes live in the record
        if (d.type == FieldType::Float && d.decimals == 0) d.type = FieldType::Integer;
        defs.push_back(d);
    }
    defs.insert(defs.end(), extra.begin(), extra.end());
    Table dst(s);
    dst.setDatabaseName(dir);
    dst.setTableName(to);
    dst.fieldDefs() = defs;
    IndexDef key;
    key.primary = true;
    for (int i = 0; i < keyFields; ++i) key.fields += (i ? ";" : "") + defs[size_t(i)].name;
    dst.indexDefs() = {key};
    dst.createOptions().codePage = "CP1252";
    dst.createTable();
    dst.setExclusive(true);
    dst.open();
    const int n = int(src.fieldDefs().size());
    std::vector<Value> row;
    for (int64_t r = 0; src.hasRow(r); ++r) {
        src.readRow(r, row);
        dst.append();
        for (int i = 0; i < n; ++i) dst.fieldByName(defs[size_t(i)].name).setValue(row[size_t(i)]);
        if (fillExtra) fillExtra(dst, int(r));
        dst.post();
    }
}

const std::vector<std::string> Cities = {"Kapaa Kauai", "Freeport", "Kato Paphos", "Bogota", "Christiansted",
                                         "Grand Cayman", "Marathon", "Kailua-Kona", "Giribaldi", "Marmaris",
                                         "San Diego", "Sarasota", "Zürich", "Köln", "Malmö", "São Paulo"};
const std::vector<std::string> States = {"HI", "FL", "CA", "TX", "NY", "WA", "OR", "", "", ""};
const std::vector<std::string> Countries = {"US", "Bahamas", "Cyprus", "Colombia", "US Virgin Islands",
                                            "British West Indies", "Switzerland", "Germany", "Sweden", "Brazil"};
const std::vector<std::string> Words1 = {"Kauai", "Unisco", "Sight", "Cayman", "Tom Sawyer", "Blue Jack",
                                         "VIP", "Ocean", "Fantastique", "Marmot", "Divers", "Lagoon",
                                         "Reef", "Coral", "Neptune's", "Stingray"};
const std::vector<std::string> Words2 = {"Dive Shoppe", "Diving Centre", "Aqua Tours", "Divers Supply",
                                         "Scuba Ltd", "Aqua Center", "Sports Club", "Diving Co",
                                         "Dive & Sail", "Underwater Adventures"};
const std::vector<std::string> FirstNames = {"Anna", "Bruno", "Chen", "Dolores", "Erik", "Fatima", "Günter",
                                             "Hana", "Ivan", "Jean", "Kofi", "Lena", "Mateo", "Nora",
                                             "Olaf", "Priya", "René", "Sofía"};
const std::vector<std::string> LastNames = {"Nelson", "Young", "Lambert", "Johnson", "Forest", "Weston",
                                            "Lee", "Hall", "Müller", "Okafor", "Bennet", "Papadopoulos",
                                            "García", "Nakamura", "O'Brien", "Fischer"};
const std::vector<std::string> Parts = {"Dive kayak", "Underwater diver vehicle", "Regulator System",
                                        "Second Stage Regulator", "Depth/Pressure Gauge", "Compass Console",
                                        "Wet suit 7mm", "Dry suit", "Fins, full foot", "Mask, low volume",
                                        "Snorkel", "Dive computer", "BCD jacket", "Tank 80 cu ft",
                                        "Weight belt", "Dive light", "Knife", "Gloves", "Hood", "Boots"};

// The dBase tables again as ordinary tables of a SQLite database file, for
// the SQL database side of the workbench.
void writeSqliteCopy(Session& s, const std::string& dir, const std::string& file) {
    sqlite3* db = nullptr;
    auto check = [&](int rc) {
        if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
            throw EngineError("Cannot write " + file + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    };
    try {
        check(sqlite3_open(file.c_str(), &db));
        check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr));
        for (const auto& name : s.tableNames(dir, "*.dbf", true)) {
            Table t(s);
            t.setDatabaseName(dir);
            t.setTableName(name);
            t.setReadOnly(true);
            t.open();
            std::string stem = name.substr(0, name.find('.'));
            std::string ddl = "CREATE TABLE " + stem + " (", ins = "INSERT INTO " + stem + " VALUES (";
            for (size_t i = 0; i < t.fieldDefs().size(); ++i) {
                ddl += (i ? ", " : "") + t.fieldDefs()[i].name + " " + sql::declaredType(t.fieldDefs()[i]);
                ins += i ? ", ?" : "?";
            }
            check(sqlite3_exec(db, (ddl + ")").c_str(), nullptr, nullptr, nullptr));
            sqlite3_stmt* st = nullptr;
            check(sqlite3_prepare_v2(db, (ins + ")").c_str(), -1, &st, nullptr));
            std::vector<Value> row;
            for (int64_t r = 0; t.hasRow(r); ++r) {
                t.readRow(r, row);
                for (size_t i = 0; i < row.size(); ++i) sql::bindValue(st, int(i) + 1, row[i]);
                int rc = sqlite3_step(st);
                sqlite3_reset(st);
                if (rc != SQLITE_DONE) {
                    sqlite3_finalize(st);
                    check(rc);
                }
            }
            sqlite3_finalize(st);
            // the dBase tables' first field is their key
            check(sqlite3_exec(db, ("CREATE INDEX " + stem + "_key ON " + stem + " (" + t.fieldDefs()[0].name + ")").c_str(),
                               nullptr, nullptr, nullptr));
        }
        check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr));
    } catch (...) {
        sqlite3_close(db);
        throw;
    }
    sqlite3_close(db);
}

} // namespace

void writeSampleDatabase(const std::string& dir, int orders) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!fs::is_directory(dir, ec)) throw EngineError("Cannot create directory " + dir);
    std::string abs = fs::absolute(dir).lexically_normal().string();
    for (const char* f : {"customer.dbf", "customer.dbt", "customer.mdx", "orders.dbf", "orders.mdx", "items.dbf",
                          "items.mdx", "parts.dbf", "parts.fpt", "vendors.dbf", "vendors.fpt", "vendors.cdx",
                          "employee.dbf", "employee.dbt", "employee.mdx", "customer.db", "customer.mb",
                          "customer.px", "employee.db", "employee.px", "vendors.db", "vendors.mb", "vendors.px",
                          "parts.db", "parts.mb", "parts.px", "orders.db", "orders.px", "items.db", "items.px",
                          "country.txt", "country.sch", "sample.sqlite"})
        fs::remove(fs::path(abs) / f, ec);
    Session s(abs + "/engine.cfg");
    Rng rng(19940501);

    const int customers = 120, employees = 42, vendors = 24, parts = 80;

    create(s, abs, "customer.dbf", 0x8B,
           {fd("CUSTNO", 'N', 6), fd("COMPANY", 'C', 40), fd("ADDR1", 'C', 30), fd("CITY", 'C', 20),
            fd("STATE", 'C', 2), fd("ZIP", 'C', 10), fd("COUNTRY", 'C', 20), fd("PHONE", 'C', 15),
            fd("CONTACT", 'C', 25), fd("TAXRATE", 'N', 5, 2), fd("LASTINVOIC", 'D', 8), fd("ACTIVE", 'L', 1),
            fd("NOTES", 'M', 10)});
    fill(s, abs, "customer.dbf", customers, [&](Table& t, int i) {
        set(t, "CUSTNO", num(1221 + i * 10));
        set(t, "COMPANY", txt(rng.pick(Words1) + " " + rng.pick(Words2)));
        set(t, "ADDR1", txt(std::to_string(rng.range(1, 9999)) + " " + rng.pick(LastNames) + " Street"));
        set(t, "CITY", txt(rng.pick(Cities)));
        set(t, "STATE", txt(rng.pick(States)));
        set(t, "ZIP", txt(std::to_string(rng.range(10000, 99999))));
        set(t, "COUNTRY", txt(rng.pick(Countries)));
        set(t, "PHONE", txt(std::to_string(rng.range(200, 999)) + "-" + std::to_string(rng.range(100, 999)) + "-" +
                            std::to_string(rng.range(1000, 9999))));
        set(t, "CONTACT", txt(rng.pick(FirstNames) + " " + rng.pick(LastNames)));
        set(t, "TAXRATE", i % 3 ? dec(money(rng.range(0, 900))) : Value::null());
        set(t, "LASTINVOIC", day(1994 + i % 3, 1 + i % 12, 1 + i % 28));
        set(t, "ACTIVE", Value::boolean(i % 7 != 0));
        if (i % 4 == 0)
            set(t, "NOTES", txt("Customer since " + std::to_string(1985 + i % 9) + ".\r\nPrefers delivery by " +
                                (i % 8 ? "sea" : "air") + "; contact before shipping."));
    });

    create(s, abs, "employee.dbf", 0x8B,
           {fd("EMPNO", 'N', 5), fd("LASTNAME", 'C', 20), fd("FIRSTNAME", 'C', 15), fd("PHONEEXT", 'C', 4),
            fd("HIREDATE", 'D', 8), fd("SALARY", 'N', 10, 2), fd("BIO", 'M', 10)});
    fill(s, abs, "employee.dbf", employees, [&](Table& t, int i) {
        set(t, "EMPNO", num(2 + i * 3));
        set(t, "LASTNAME", txt(rng.pick(LastNames)));
        set(t, "FIRSTNAME", txt(rng.pick(FirstNames)));
        set(t, "PHONEEXT", txt(std::to_string(rng.range(100, 999))));
        set(t, "HIREDATE", day(1988 + i % 8, 1 + i % 12, 1 + (i * 7) % 28));
        set(t, "SALARY", dec(money(rng.range(2200000, 9900000))));
        if (i % 3 == 0) set(t, "BIO", txt("Joined the sales team in " + std::to_string(1988 + i % 8) + "."));
    });

    create(s, abs, "vendors.dbf", 0xF5,
           {fd("VENDORNO", 'N', 6), fd("VENDORNAME", 'C', 30), fd("ADDRESS1", 'C', 30), fd("CITY", 'C', 20),
            fd("COUNTRY", 'C', 20), fd("PHONE", 'C', 15), fd("PREFERRED", 'L', 1), fd("REMARKS", 'M', 10)});
    fill(s, abs, "vendors.dbf", vendors, [&](Table& t, int i) {
        set(t, "VENDORNO", num(2014 + i * 7));
        set(t, "VENDORNAME", txt(rng.pick(Words1) + " Supply " + std::to_string(i + 1)));
        set(t, "ADDRESS1", txt(std::to_string(rng.range(1, 999)) + " Harbour Road"));
        set(t, "CITY", txt(rng.pick(Cities)));
        set(t, "COUNTRY", txt(rng.pick(Countries)));
        set(t, "PHONE", txt("0" + std::to_string(rng.range(10000000, 99999999))));
        set(t, "PREFERRED", Value::boolean(i % 3 == 0));
        if (i % 2) set(t, "REMARKS", txt("Ships within " + std::to_string(rng.range(2, 30)) + " days."));
    });

    create(s, abs, "parts.dbf", 0x30,
           {fd("PARTNO", 'I', 4), fd("VENDORNO", 'N', 6), fd("DESCRIPT", 'C', 30), fd("ONHAND", 'I', 4),
            fd("ONORDER", 'I', 4), fd("COST", 'Y', 8), fd("LISTPRICE", 'Y', 8), fd("WEIGHT", 'B', 8, 3),
            fd("LASTCOUNT", 'T', 8), fd("NOTES", 'M', 4)});
    fill(s, abs, "parts.dbf", parts, [&](Table& t, int i) {
        int cost = rng.range(500, 250000);
        set(t, "PARTNO", num(900 + i * 13));
        set(t, "VENDORNO", num(2014 + (i % vendors) * 7));
        set(t, "DESCRIPT", txt(Parts[i % Parts.size()] + (i >= int(Parts.size()) ? " " + std::to_string(i / Parts.size() + 1) : "")));
        set(t, "ONHAND", num(rng.range(0, 500)));
        set(t, "ONORDER", num(rng.range(0, 50)));
        set(t, "COST", dec(money(cost)));
        set(t, "LISTPRICE", dec(money(cost * 2)));
        set(t, "WEIGHT", Value::real(rng.range(100, 40000) / 1000.0));
        set(t, "LASTCOUNT", Value::dateTime(DateTime{Date::fromYmd(1995, 1 + i % 12, 1 + i % 28),
                                                       Time{(8 + i % 9) * 3600000 + (i % 60) * 60000}}));
        if (i % 5 == 0) set(t, "NOTES", txt("Check stock before quoting."));
    });

    create(s, abs, "orders.dbf", 0x03,
           {fd("ORDERNO", 'N', 8), fd("CUSTNO", 'N', 6), fd("SALEDATE", 'D', 8), fd("SHIPDATE", 'D', 8),
            fd("EMPNO", 'N', 5), fd("SHIPVIA", 'C', 10), fd("TERMS", 'C', 10), fd("PAYMETHOD", 'C', 8),
            fd("ITEMSTOTAL", 'N', 12, 2), fd("TAXRATE", 'N', 5, 2), fd("FREIGHT", 'N', 10, 2),
            fd("AMOUNTPAID", 'N', 12, 2)});
    create(s, abs, "items.dbf", 0x03,
           {fd("ORDERNO", 'N', 8), fd("ITEMNO", 'N', 4), fd("PARTNO", 'N', 6), fd("QTY", 'N', 5),
            fd("DISCOUNT", 'N', 5, 2)});
    const std::vector<std::string> ShipVia = {"UPS", "DHL", "FedEx", "Emery", "US Mail"};
    const std::vector<std::string> Terms = {"Net 30", "Net 60", "COD", "FOB"};
    const std::vector<std::string> Pay = {"Check", "Credit", "Cash", "COD"};
    Table items(s);
    items.setDatabaseName(abs);
    items.setTableName("items.dbf");
    items.setExclusive(true);
    items.open();
    fill(s, abs, "orders.dbf", orders, [&](Table& t, int i) {
        Date sale = Date::fromYmd(1988, 1, 1);
        sale.jdn += i * 2 + rng.range(0, 1);
        int total = 0, lines = rng.range(1, 5);
        for (int l = 0; l < lines; ++l) {
            int qty = rng.range(1, 20);
            items.append();
            items.fieldByName("ORDERNO").setValue(num(1001 + i));
            items.fieldByName("ITEMNO").setValue(num(l + 1));
            items.fieldByName("PARTNO").setValue(num(900 + rng.range(0, parts - 1) * 13));
            items.fieldByName("QTY").setValue(num(qty));
            items.fieldByName("DISCOUNT").setValue(dec(l % 3 ? "0.00" : "5.00"));
            items.post();
            total += qty * rng.range(500, 50000);
        }
        set(t, "ORDERNO", num(1001 + i));
        set(t, "CUSTNO", num(1221 + rng.range(0, customers - 1) * 10));
        set(t, "SALEDATE", Value::date(sale));
        set(t, "SHIPDATE", i % 17 ? Value::date(Date{sale.jdn + rng.range(1, 14)}) : Value::null());
        set(t, "EMPNO", num(2 + rng.range(0, employees - 1) * 3));
        set(t, "SHIPVIA", txt(rng.pick(ShipVia)));
        set(t, "TERMS", txt(rng.pick(Terms)));
        set(t, "PAYMETHOD", txt(rng.pick(Pay)));
        set(t, "ITEMSTOTAL", dec(money(total)));
        set(t, "TAXRATE", dec(money(rng.range(0, 900))));
        set(t, "FREIGHT", dec(money(rng.range(0, 20000))));
        set(t, "AMOUNTPAID", dec(money(i % 9 ? total : total / 2)));
    });
    items.close();

    // Tags are added once the records are in: one sort instead of a rewrite per record.
    addTag(s, abs, "customer.dbf", "CUSTNO", "CUSTNO", false, true);
    addTag(s, abs, "customer.dbf", "COMPANY", "COMPANY");
    addTag(s, abs, "customer.dbf", "CITYCOMP", "UPPER(CITY)+UPPER(COMPANY)", true);
    addTag(s, abs, "orders.dbf", "ORDERNO", "ORDERNO", false, true);
    addTag(s, abs, "orders.dbf", "CUSTDATE", "CUSTNO;SALEDATE");
    addTag(s, abs, "orders.dbf", "BIGORDERS", "ITEMSTOTAL", false, false, true);
    addTag(s, abs, "items.dbf", "ORDERNO", "ORDERNO");
    addTag(s, abs, "employee.dbf", "NAME", "UPPER(LASTNAME+FIRSTNAME)", true);
    addTag(s, abs, "vendors.dbf", "VENDORNO", "VENDORNO", false, true);
    addTag(s, abs, "vendors.dbf", "NAME", "VENDORNAME");

    // Paradox copies: primary keys, memos, a graphic field.
    copyToParadox(s, abs, "customer.dbf", "customer.db", 1);
    copyToParadox(s, abs, "employee.dbf", "employee.db", 1);
    copyToParadox(s, abs, "vendors.dbf", "vendors.db", 1);
    FieldDef picture;
    picture.name = "PICTURE";
    picture.type = FieldType::Graphic;
    copyToParadox(s, abs, "parts.dbf", "parts.db", 1, {picture},
                  [](Table& t, int r) { t.fieldByName("PICTURE").setValue(Value::bytes(bitmap(r))); });
    copyToParadox(s, abs, "orders.dbf", "orders.db", 1);
    copyToParadox(s, abs, "items.dbf", "items.db", 2);
    addTag(s, abs, "customer.db", "ByCompany", "COMPANY");

    // A text table with its schema.
    {
        Table t(s);
        t.setDatabaseName(abs);
        t.setTableName("country.txt");
        t.fieldDefs() = {fd("NAME", 'C', 24), fd("CAPITAL", 'C', 24), fd("CONTINENT", 'C', 16),
                         fd("AREA", 'N', 10), fd("POPULATION", 'N', 12)};
        for (auto& d : t.fieldDefs()) d.nativeType = 0;
        t.createTable();
        t.setExclusive(true);
        t.open();
        const struct { const char *name, *capital, *continent; int64_t area, population; } countries[] = {
            {"Argentina", "Buenos Aires", "South America", 2780400, 46044703},
            {"Bolivia", "La Paz", "South America", 1098581, 12388571},
            {"Brazil", "Brasília", "South America", 8515767, 203080756},
            {"Canada", "Ottawa", "North America", 9984670, 40097761},
            {"Chile", "Santiago", "South America", 756102, 19629590},
            {"Colombia", "Bogotá", "South America", 1141748, 52215503},
            {"Cuba", "Havana", "North America", 109884, 10055968},
            {"Ecuador", "Quito", "South America", 283561, 17483326},
            {"El Salvador", "San Salvador", "North America", 21041, 6336392},
            {"Guyana", "Georgetown", "South America", 214969, 804567},
            {"Jamaica", "Kingston", "North America", 10991, 2825544},
            {"Mexico", "Mexico City", "North America", 1964375, 129875529},
            {"Nicaragua", "Managua", "North America", 130373, 6803886},
            {"Paraguay", "Asunción", "South America", 406752, 6109903},
            {"Peru", "Lima", "South America", 1285216, 33726000},
            {"United States", "Washington", "North America", 9833520, 334914895},
            {"Uruguay", "Montevideo", "South America", 176215, 3444263},
            {"Venezuela", "Caracas", "South America", 916445, 28838499},
        };
        for (const auto& c : countries) {
            t.append();
            set(t, "NAME", txt(c.name));
            set(t, "CAPITAL", txt(c.capital));
            set(t, "CONTINENT", txt(c.continent));
            set(t, "AREA", num(c.area));
            set(t, "POPULATION", num(c.population));
            t.post();
        }
    }

    s.addAlias("TRVDEMO", "STANDARD", {{"PATH", abs}});
    writeSqliteCopy(s, abs, abs + "/sample.sqlite");
    s.addAlias("TRVSQL", "SQLITE", {{"PATH", abs + "/sample.sqlite"}});
    s.saveConfig();
}

} // namespace trv
