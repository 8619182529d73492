#pragma once
// Datasets: a cursor over rows in the current order and filter, with fields,
// editing and listener notifications. Table (file tables) and the query
// datasets derive from DataSet and supply the rows.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "filter.h"
#include "store.h"

namespace trv {

class DataSet;

enum class DataEvent {
    Opened,
    Closed,
    Scrolled,       // the cursor moved to another row
    RecordChanged,  // a field of the current record changed while editing
    DataChanged,    // rows were added, removed, reordered or re-read
    StateChanged,   // browse / edit / insert
    LayoutChanged,  // field order, visibility or labels
    Destroyed,      // the dataset is going away: drop every pointer to it
};

class DataSetListener {
public:
    virtual ~DataSetListener() = default;
    virtual void dataSetEvent(DataSet& dataSet, DataEvent event) = 0;
};

enum class DataSetState { Inactive, Browse, Edit, Insert };

// Identifies a record independently of order and filter (a record number for
// file tables). Invalid when id < 0.
struct Bookmark {
    int64_t id = -1;
    bool valid() const { return id >= 0; }
    bool operator==(const Bookmark&) const = default;
};

class Field {
public:
    Field(DataSet& ds, int fieldNo, FieldDef def);

    const std::string& name() const { return def_.name; }
    const FieldDef& def() const { return def_; }
    FieldType dataType() const { return def_.type; }
    int size() const { return def_.size; }
    int decimals() const { return def_.decimals; }
    DataSet& dataSet() const { return *ds_; }
    int fieldNo() const { return fieldNo_; }  // column in the underlying record

    const std::string& displayLabel() const { return label_.empty() ? def_.name : label_; }
    void setDisplayLabel(std::string label);
    bool visible() const { return visible_; }
    void setVisible(bool v);
    int index() const;          // position among the dataset's fields
    void setIndex(int position);
    int tag() const { return tag_; }
    void setTag(int t) { tag_ = t; }

    // The current record's value. Setting requires edit or insert state and
    // converts to the field's type (EngineError::InvalidValue when it cannot).
    Value value() const;
    void setValue(const Value& v);
    bool isNull() const { return value().isNull(); }
    std::string asString() const { return value().toText(); }
    void setAsString(const std::string& s);
    int64_t asInteger() const { return value().toInt(); }
    void setAsInteger(int64_t i) { setValue(Value::integer(i)); }
    double asFloat() const { return value().toFloat(); }
    void setAsFloat(double d) { setValue(Value::real(d)); }
    DateTime asDateTime() const { return value().toDateTime(); }
    void setAsDateTime(const DateTime& dt);
    bool asBoolean() const { return value().toBool(); }
    void clear() { setValue(Value::null()); }

    // A value converted to what this field stores; throws InvalidValue.
    Value coerce(const Value& v) const;

private:
    DataSet* ds_;
    int fieldNo_;
    FieldDef def_;
    std::string label_;
    bool visible_ = true;
    int tag_ = 0;
};

class DataSet {
public:
    DataSet();
    virtual ~DataSet();
    DataSet(const DataSet&) = delete;
    DataSet& operator=(const DataSet&) = delete;

    void open();
    void close();
    bool active() const { return state_ != DataSetState::Inactive; }
    void setActive(bool a) { a ? open() : close(); }
    DataSetState state() const { return state_; }
    virtual bool canModify() const { return false; }
    virtual void refresh();

    // Cursor. An empty dataset is at both ends.
    void first();
    void next();
    void prior();
    void last();
    int64_t moveBy(int64_t distance);  // returns the distance moved
    bool eof() const { return eof_; }
    bool bof() const { return bof_; }
    bool isEmpty();
    int64_t recordCount();             // rows in the current order and filter
    int64_t recNo() const { return row_ + 1; }  // 1-based; 0 when empty
    bool moveTo(int64_t row);          // 0-based; false when past the end

    Bookmark bookmark() const;
    bool bookmarkValid(const Bookmark& b);
    void gotoBookmark(const Bookmark& b);  // throws NotFound when the record left the view

    // Random access for grids: row i of the current order and filter, without
    // moving the cursor. hasRow(i) is cheap: it never counts the whole table.
    bool hasRow(int64_t row);
    void readRow(int64_t row, std::vector<Value>& values);  // in field-number order
    Value rowValue(int64_t row, const Field& field);

    // Editing
    void edit();
    void append();
    void insert();
    void post();
    void cancel();
    void deleteRecord();
    void checkBrowseMode();  // posts a pending edit
    bool modified() const { return modified_; }

    // Fields in display order
    int fieldCount() const { return int(fields_.size()); }
    Field& field(int i) const;
    Field* findField(const std::string& name) const;  // case-insensitive
    Field& fieldByName(const std::string& name) const;
    const std::vector<Field*>& fields() const { return order_; }
    void moveField(Field& f, int position);

    // Filter
    void setFilterText(const std::string& text);
    const std::string& filterText() const { return filterText_; }
    void setFiltered(bool f);
    bool filtered() const { return filtered_; }
    void setFilterOptions(const FilterOptions& o);
    const FilterOptions& filterOptions() const { return filterOptions_; }

    // Attached controls
    void disableControls();
    void enableControls();
    bool controlsDisabled() const { return disabled_ > 0; }
    void addListener(DataSetListener* l);
    void removeListener(DataSetListener* l);

    // Called by Field
    const Value& currentValue(int fieldNo) const;
    void setCurrentValue(int fieldNo, Value v);
    void notify(DataEvent e);

protected:
    // What a concrete dataset supplies. Rows are positions in the current
    // order and filter; viewHasRow may extend a lazily built row map.
    virtual void openSource() = 0;
    virtual void closeSource() = 0;
    virtual std::vector<FieldDef> sourceFields() = 0;
    virtual void rebuildView() = 0;  // order, filter or range changed
    virtual bool viewHasRow(int64_t row) = 0;
    virtual int64_t viewRowCount() = 0;
    virtual void viewRead(int64_t row, std::vector<Value>& out) = 0;
    virtual int64_t viewRowId(int64_t row) = 0;
    virtual int64_t viewFindId(int64_t id) = 0;  // -1 when not in view
    // Writes; they return the row now holding the record, or -1 when it left the view.
    virtual int64_t viewUpdate(int64_t row, const std::vector<Value>& values);
    virtual int64_t viewAppend(const std::vector<Value>& values);
    virtual void viewDelete(int64_t row);

    // The compiled filter, or null when not filtering.
    const FilterExpr* activeFilter() const { return filterExpr_.get(); }
    void compileFilter(const std::vector<FieldDef>& defs);
    void reposition(int64_t row);  // after the view changed: clamp, read, notify
    void readCurrent();

private:
    void requireBrowse(const char* what);
    void changed(bool filterChanged);

    DataSetState state_ = DataSetState::Inactive;
    std::vector<std::unique_ptr<Field>> fields_;  // by field number
    std::vector<Field*> order_;                   // display order
    std::vector<Value> buf_, saved_;
    int64_t row_ = -1;
    bool bof_ = true, eof_ = true;
    bool modified_ = false;

    std::string filterText_;
    bool filtered_ = false;
    FilterOptions filterOptions_;
    std::unique_ptr<FilterExpr> filterExpr_;

    int disabled_ = 0;
    bool pending_ = false;
    bool pendingLayout_ = false;  // a column change must not arrive as a mere data change
    std::vector<DataSetListener*> listeners_;
};

} // namespace trv
