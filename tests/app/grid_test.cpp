// The grids without the main window: the cell painting decision, decimals,
// the frames of both grids, the pop-up's enabling by field type, what Open
// hands to the desktop, and the string grid's drawing order.
#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QTest>

#include "controls/cellstyle.h"
#include "controls/kxsgrid.h"
#include "engine/value.h"
#include "workspace/fieldpresentation.h"

Q_DECLARE_METATYPE(trv::FieldType)
Q_DECLARE_METATYPE(trv::Value)
Q_DECLARE_METATYPE(CellColour)
Q_DECLARE_METATYPE(Tcellstyle)
Q_DECLARE_METATYPE(GridPopupState)

using T = trv::FieldType;

namespace {
trv::Value date(int y, int m, int d) { return trv::Value::date(trv::Date::fromYmd(y, m, d)); }
FieldSetting setting(int decimals, double min = 0, double max = 0) {
    FieldSetting s;
    s.Decimals = uint8_t(decimals);
    s.MinValue = min;
    s.MaxValue = max;
    return s;
}
GridPopupState popup(bool detail, bool decimals, bool open, bool indexes = true) {
    GridPopupState s;
    s.hide = s.refresh = true;
    s.detail = detail;
    s.decimals = decimals;
    s.open = open;
    s.indexes = indexes;
    return s;
}
} // namespace

class GridTest : public QObject {
    Q_OBJECT
private slots:
    void paintsNumbersAndDates_data() {
        QTest::addColumn<trv::FieldType>("type");
        QTest::addColumn<trv::Value>("value");
        QTest::addColumn<int>("decimals");
        QTest::addColumn<double>("min");
        QTest::addColumn<double>("max");
        QTest::addColumn<bool>("selected");
        QTest::addColumn<bool>("threeD");
        QTest::addColumn<QString>("text");
        QTest::addColumn<CellColour>("colour");
        QTest::addColumn<Tcellstyle>("frame");
        using C = CellColour;
        auto I = [](int64_t i) { return trv::Value::integer(i); };
        auto D = [](const char* d) { return trv::Value::decimal(d); };
        QTest::newRow("currency 3, 2 decimals") << T::Currency << D("3") << 2 << 0.0 << 0.0 << false << true << "3.00" << C::Blue << csRaised;
        QTest::newRow("null number") << T::Integer << trv::Value() << 0 << 0.0 << 0.0 << false << true << "0" << C::Black << csNone;
        QTest::newRow("null with decimals") << T::Float << trv::Value() << 2 << 0.0 << 0.0 << false << true << "0.00" << C::Black << csNone;
        QTest::newRow("-1 below 0") << T::Integer << I(-1) << 0 << 0.0 << 0.0 << false << true << "-1" << C::Red << csLowered;
        QTest::newRow("0 within") << T::Integer << I(0) << 0 << 0.0 << 0.0 << false << true << "0" << C::Black << csNone;
        QTest::newRow("1 above 0") << T::Integer << I(1) << 0 << 0.0 << 0.0 << false << true << "1" << C::Blue << csRaised;
        QTest::newRow("colours without frames") << T::SmallInt << I(-1) << 0 << 0.0 << 0.0 << false << false << "-1" << C::Red << csNone;
        QTest::newRow("above without frame") << T::AutoInc << I(7) << 0 << 0.0 << 0.0 << false << false << "7" << C::Blue << csNone;
        QTest::newRow("selected: highlight, never framed") << T::Integer << I(-1) << 0 << 0.0 << 0.0 << true << true << "-1" << C::HighlightText << csNone;
        QTest::newRow("inside bounds") << T::Float << trv::Value::real(50) << 0 << 10.0 << 100.0 << false << true << "50" << C::Black << csNone;
        QTest::newRow("on the lower bound") << T::BCD << D("10.00") << 0 << 10.0 << 100.0 << false << true << "10.00" << C::Black << csNone;
        QTest::newRow("rounded half up on 15 digits") << T::Float << trv::Value::real(12.345) << 2 << -1e9 << 1e9 << false << true << "12.35" << C::Black << csNone;
        QTest::newRow("decimals shorten") << T::Float << D("-2.71828") << 3 << 0.0 << 0.0 << false << true << "-2.718" << C::Red << csLowered;
        // Bounds for dates count days from 1899-12-30: 2024-01-01 is day 45292.
        QTest::newRow("date below its bound") << T::Date << date(2024, 1, 1) << 0 << 45293.0 << 50000.0 << false << true << "2024-01-01" << C::Red << csLowered;
        QTest::newRow("date within") << T::Date << date(2024, 1, 1) << 0 << 45292.0 << 45292.0 << false << true << "2024-01-01" << C::Black << csNone;
        QTest::newRow("date ignores decimals") << T::Date << date(2024, 1, 1) << 2 << 0.0 << 99999.0 << false << true << "2024-01-01" << C::Black << csNone;
        QTest::newRow("time is a fraction of a day") << T::Time << trv::Value::time({12 * 3600000}) << 0 << 0.6 << 1.0 << false << true << "12:00:00" << C::Red << csLowered;
        QTest::newRow("text that is no number stays") << T::Float << trv::Value::text("n/a") << 2 << 0.0 << 0.0 << false << true << "n/a" << C::Black << csNone;
    }
    void paintsNumbersAndDates() {
        QFETCH(trv::FieldType, type);
        QFETCH(trv::Value, value);
        QFETCH(int, decimals);
        QFETCH(double, min);
        QFETCH(double, max);
        QFETCH(bool, selected);
        QFETCH(bool, threeD);
        const CellPaint cp = cellPaint(type, value, setting(decimals, min, max), selected, threeD);
        QVERIFY(cp.painted);
        QTEST(cp.text, "text");
        QTEST(cp.colour, "colour");
        QTEST(cp.frame, "frame");
    }

    void otherTypesKeepTheDefaultPainting() {
        for (T t : {T::String, T::Boolean, T::Memo, T::Bytes, T::Graphic}) {
            const CellPaint cp = cellPaint(t, trv::Value::integer(-5), setting(2), false, true);
            QVERIFY(!cp.painted);
            QCOMPARE(cp.frame, csNone);
        }
    }

    void fixedPointFormat_data() {
        QTest::addColumn<double>("x");
        QTest::addColumn<int>("decimals");
        QTest::addColumn<QString>("text");
        QTest::newRow("carry into a new digit") << 9.995 << 2 << "10.00";
        QTest::newRow("small rounds to zero, unsigned") << -0.001 << 2 << "0.00";
        QTest::newRow("half of the last place") << 0.005 << 2 << "0.01";
        QTest::newRow("more decimals than digits") << 1.0 / 3 << 18 << "0.333333333333333000";
        QTest::newRow("15 digits kept") << 123456789012345.0 << 1 << "123456789012345.0";
        QTest::newRow("too large for fixed") << 1.5e20 << 2 << "1.5E+20";
        QTest::newRow("negative") << -1234.5 << 1 << "-1234.5";
    }
    void fixedPointFormat() {
        QFETCH(double, x);
        QFETCH(int, decimals);
        QTEST(formatFixed(x, decimals), "text");
    }

    void framesOfTheDataGrid() {
        const QRect cell(10, 20, 30, 15);  // right edge 40, bottom edge 35
        const std::vector<FrameStroke> raised = dbGridFrame(cell, csRaised);
        QCOMPARE(raised.size(), size_t(2));
        QCOMPARE(raised[0], (FrameStroke{{10, 34}, {10, 20}, {38, 20}, true}));
        QCOMPARE(raised[1], (FrameStroke{{10, 34}, {38, 34}, {38, 20}, false}));
        const std::vector<FrameStroke> lowered = dbGridFrame(cell, csLowered);
        QVERIFY(!lowered[0].light && lowered[1].light);
        QCOMPARE(lowered[0].corner, raised[0].corner);
        QVERIFY(dbGridFrame(cell, csNone).empty());
    }

    void framesOfTheStringGrid() {
        const QRect cell(10, 20, 30, 15);
        const std::vector<FrameStroke> expected{FrameStroke{{11, 34}, {11, 20}, {40, 20}, true},
                                                FrameStroke{{11, 34}, {40, 34}, {40, 20}, false}};
        QCOMPARE(sGridFrame(cell, csRaised), expected);
        QCOMPARE(sGridFrame(cell, csLowered), expected);
        QVERIFY(sGridFrame(cell, csNone).empty());
        // A cell one pixel wide still gets both strokes, on top of each other.
        const std::vector<FrameStroke> thin = sGridFrame(QRect(5, 0, 1, 10), csRaised);
        QCOMPARE(thin.size(), size_t(2));
        QCOMPARE(thin[0].from.x(), 6);
        QCOMPARE(thin[1].to.x(), 6);
    }

    void popupEnablingByFieldType_data() {
        QTest::addColumn<int>("type");  // -1: no field
        QTest::addColumn<bool>("table");
        QTest::addColumn<GridPopupState>("expected");
        QTest::newRow("string") << int(T::String) << true << popup(false, false, true);
        QTest::newRow("currency") << int(T::Currency) << true << popup(false, true, false);
        QTest::newRow("autoinc") << int(T::AutoInc) << true << popup(false, true, false);
        QTest::newRow("boolean") << int(T::Boolean) << true << popup(false, false, false);
        QTest::newRow("date: viewer not there yet") << int(T::Date) << true << popup(false, false, false);
        QTest::newRow("memo: viewer not there yet") << int(T::Memo) << true << popup(false, false, false);
        QTest::newRow("query: no indexes") << int(T::Integer) << false << popup(false, true, false, false);
        QTest::newRow("no field") << -1 << true << popup(false, false, false);
    }
    void popupEnablingByFieldType() {
        QFETCH(int, type);
        QFETCH(bool, table);
        const auto t = type < 0 ? std::nullopt : std::optional(T(type));
        QTEST(gridPopupState(t, table, GridWindows{}), "expected");
    }

    void popupEnablingOnceTheWindowsExist() {
        const GridWindows all{true, true, true};
        auto s = [&](T t) { return gridPopupState(t, true, all); };
        QVERIFY(s(T::String).detail && s(T::Date).detail && !s(T::Bytes).detail && !s(T::Graphic).detail);
        QVERIFY(s(T::Date).open && s(T::Memo).open && s(T::VarBytes).open && !s(T::Integer).open);
        QVERIFY(s(T::Boolean).properties);
    }

    void openTarget_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("target");
        QTest::newRow("web, case kept") << "http://example.org/Sales/Q1.html" << "http://example.org/Sales/Q1.html";
        QTest::newRow("mail") << "sales@example.org" << "mailto:sales@example.org";
        QTest::newRow("mail already a mailto") << "MAILTO:sales@example.org" << "MAILTO:sales@example.org";
        QTest::newRow("neither") << "www.example.org" << "";
        QTest::newRow("plain") << "Kapaa Kauai" << "";
    }
    void openTarget() {
        QFETCH(QString, text);
        QTEST(::openTarget(text), "target");
    }

    // The owner's cell drawing runs before the frame and may change the style
    // for the cell it draws.
    void stringGridFramesAfterTheOwnersDrawing() {
        TKXSGrid g;
        QCOMPARE(g.Cellstyle(), csRaised);
        g.setColCount(3);
        g.setRowCount(3);
        g.setCells(1, 0, "Title");
        g.setCells(1, 1, "x");
        QCOMPARE(g.Cells(1, 1), QString("x"));
        g.OnDrawCell = [&g](QPainter&, int col, int row, const QRect&, QStyle::State) {
            g.setCellstyle(col == 1 && row == 1 ? csNone : csRaised);
        };
        g.resize(300, 200);
        const QImage img = g.viewport()->grab().toImage();
        const QRgb dark = g.palette().color(QPalette::Dark).rgb();
        auto bottomLeft = [&](int col, int row) {
            const QRect r = g.visualRect(g.model()->index(row, col));
            return img.pixel(r.left() + 1, r.bottom());
        };
        QCOMPARE(bottomLeft(2, 1), dark);  // framed
        QCOMPARE(bottomLeft(0, 0), dark);  // fixed cells too
        QVERIFY(bottomLeft(1, 1) != dark);  // the owner took the frame away
        // Fixed cells are not edited.
        g.setEditing(true);
        QTest::ignoreMessage(QtWarningMsg, "edit: editing failed");
        g.edit(g.model()->index(0, 1));
        QVERIFY(!g.findChild<QLineEdit*>());
        g.edit(g.model()->index(1, 1));
        QVERIFY(g.findChild<QLineEdit*>());
    }
};

QTEST_MAIN(GridTest)
#include "grid_test.moc"
