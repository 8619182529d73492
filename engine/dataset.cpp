#include "dataset.h"

#include <algorithm>

#include "error.h"

namespace trv {

// ---------------------------------------------------------------- Field

Field::Field(DataSet& ds, int fieldNo, FieldDef def) : ds_(&ds), fieldNo_(fieldNo), def_(std::move(def)), tag_(fieldNo) {}

void Field::setDisplayLabel(std::string label) {
    label_ = std::move(label);
    ds_->notify(DataEvent::LayoutChanged);
}

void Field::setVisible(bool v) {
    if (visible_ == v) return;
    visible_ = v;
    ds_->notify(DataEvent::LayoutChanged);
}

int Field::index() const {
    const auto& o = ds_->fields();
    return int(std::find(o.begin(), o.end(), this) - o.begin());
}

void Field::setIndex(int position) { ds_->moveField(*this, position); }

Value Field::value() const { return ds_->currentValue(fieldNo_); }

void Field::setValue(const Value& v) { ds_->setCurrentValue(fieldNo_, coerce(v)); }

void Field::setAsString(const std::string& s) { setValue(Value::text(s)); }

void Field::setAsDateTime(const DateTime& dt) {
    if (def_.type == FieldType::Date) setValue(Value::date(dt.date));
    else if (def_.type == FieldType::Time) setValue(Value::time(dt.time));
    else setValue(Value::dateTime(dt));
}

namespace {

bool blankText(const Value& v) {
    if (v.kind() != Value::Kind::String) return false;
    return v.asString().find_first_not_of(" \t") == std::string::npos;
}

std::string trimmedText(const Value& v) {
    std::string s = v.toText();
    auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

} // namespace

Value Field::coerce(const Value& v) const {
    if (v.isNull()) return v;
    try {
        switch (def_.type) {
        case FieldType::String:
        case FieldType::Memo:
        case FieldType::FmtMemo:
            return v.kind() == Value::Kind::String ? v : Value::text(v.toText());
        case FieldType::SmallInt:
        case FieldType::Integer:
        case FieldType::Word:
        case FieldType::AutoInc: {
            if (blankText(v)) return Value::null();
            int64_t i = v.toInt();
            int64_t lo = INT32_MIN, hi = INT32_MAX;
            if (def_.type == FieldType::SmallInt) lo = -32768, hi = 32767;
            if (def_.type == FieldType::Word) lo = 0, hi = 65535;
            if (i < lo || i > hi) throw EngineError(std::to_string(i) + " is out of range", EngineError::InvalidValue);
            return Value::integer(i);
        }
        case FieldType::Float:
        case FieldType::Currency:
        case FieldType::BCD: {
            switch (v.kind()) {
            case Value::Kind::Int:
            case Value::Kind::Float:
            case Value::Kind::Decimal:
                return v;
            default: {
                if (blankText(v)) return Value::null();
                std::string t = trimmedText(v);
                double d;
                if (!parseDouble(t, d)) throw EngineError("'" + t + "' is not a valid number", EngineError::InvalidValue);
                if (t.front() == '+') t.erase(0, 1);
                return Value::decimal(t);
            }
            }
        }
        case FieldType::Boolean:
            if (blankText(v)) return Value::null();
            return Value::boolean(v.toBool());
        case FieldType::Date:
            if (blankText(v)) return Value::null();
            return Value::date(v.toDate());
        case FieldType::Time:
            if (blankText(v)) return Value::null();
            return Value::time(v.toTime());
        case FieldType::DateTime:
            if (blankText(v)) return Value::null();
            return Value::dateTime(v.toDateTime());
        default:
            if (v.kind() == Value::Kind::Bytes) return v;
            if (v.kind() == Value::Kind::String) {
                const auto& s = v.asString();
                return Value::bytes(Bytes(s.begin(), s.end()));
            }
            throw EngineError("binary value expected", EngineError::InvalidValue);
        }
    } catch (const EngineError& e) {
        throw EngineError("Field " + def_.name + ": " + e.what(), EngineError::InvalidValue);
    }
}

// ---------------------------------------------------------------- DataSet

DataSet::DataSet() = default;
DataSet::~DataSet() {
    auto copy = listeners_;
    for (auto* l : copy) l->dataSetEvent(*this, DataEvent::Destroyed);
}

void DataSet::open() {
    if (active()) return;
    openSource();
    try {
        fields_.clear();
        order_.clear();
        auto defs = sourceFields();
        for (size_t i = 0; i < defs.size(); ++i) {
            fields_.push_back(std::make_unique<Field>(*this, int(i), defs[i]));
            order_.push_back(fields_.back().get());
        }
        filterExpr_.reset();
        if (filtered_) compileFilter(defs);
        rebuildView();
    } catch (...) {
        closeSource();
        fields_.clear();
        order_.clear();
        filterExpr_.reset();
        throw;
    }
    state_ = DataSetState::Browse;
    modified_ = false;
    row_ = -1;
    if (viewHasRow(0)) {
        row_ = 0;
        bof_ = true;
        eof_ = false;
        readCurrent();
    } else {
        bof_ = eof_ = true;
        readCurrent();
    }
    notify(DataEvent::Opened);
}

void DataSet::close() {
    if (!active()) return;
    state_ = DataSetState::Inactive;
    closeSource();
    fields_.clear();
    order_.clear();
    buf_.clear();
    saved_.clear();
    filterExpr_.reset();
    row_ = -1;
    bof_ = eof_ = true;
    modified_ = false;
    notify(DataEvent::Closed);
}

void DataSet::refresh() {
    if (!active()) return;
    checkBrowseMode();
    Bookmark b = bookmark();
    rebuildView();
    int64_t r = b.valid() ? viewFindId(b.id) : -1;
    reposition(r >= 0 ? r : row_);
    notify(DataEvent::DataChanged);
}

void DataSet::readCurrent() {
    if (row_ >= 0) {
        viewRead(row_, buf_);
    } else {
        buf_.assign(fields_.size(), Value());
    }
}

void DataSet::reposition(int64_t row) {
    if (row < 0) row = 0;
    if (!viewHasRow(row)) row = viewRowCount() - 1;
    row_ = row;
    bof_ = row_ <= 0;
    eof_ = row_ < 0;
    readCurrent();
}

void DataSet::requireBrowse(const char* what) {
    if (!active()) throw EngineError(std::string("Cannot ") + what + ": the dataset is not open");
}

void DataSet::first() {
    requireBrowse("move");
    checkBrowseMode();
    row_ = viewHasRow(0) ? 0 : -1;
    bof_ = true;
    eof_ = row_ < 0;
    readCurrent();
    notify(DataEvent::Scrolled);
}

void DataSet::last() {
    requireBrowse("move");
    checkBrowseMode();
    row_ = viewRowCount() - 1;
    eof_ = true;
    bof_ = row_ < 0;
    readCurrent();
    notify(DataEvent::Scrolled);
}

void DataSet::next() {
    requireBrowse("move");
    checkBrowseMode();
    if (row_ >= 0 && viewHasRow(row_ + 1)) {
        ++row_;
        bof_ = eof_ = false;
        readCurrent();
    } else {
        eof_ = true;
    }
    notify(DataEvent::Scrolled);
}

void DataSet::prior() {
    requireBrowse("move");
    checkBrowseMode();
    if (row_ > 0) {
        --row_;
        bof_ = eof_ = false;
        readCurrent();
    } else {
        bof_ = true;
    }
    notify(DataEvent::Scrolled);
}

int64_t DataSet::moveBy(int64_t distance) {
    requireBrowse("move");
    checkBrowseMode();
    if (row_ < 0) {
        bof_ = eof_ = true;
        return 0;
    }
    int64_t target = row_ + distance;
    if (target < 0) {
        target = 0;
        bof_ = true;
    } else if (!viewHasRow(target)) {
        target = viewRowCount() - 1;
        eof_ = true;
    } else {
        bof_ = eof_ = false;
    }
    int64_t moved = target - row_;
    row_ = target;
    readCurrent();
    notify(DataEvent::Scrolled);
    return moved;
}

bool DataSet::moveTo(int64_t row) {
    requireBrowse("move");
    checkBrowseMode();
    if (row < 0 || !viewHasRow(row)) return false;
    row_ = row;
    bof_ = eof_ = false;
    readCurrent();
    notify(DataEvent::Scrolled);
    return true;
}

bool DataSet::isEmpty() { return !active() || !viewHasRow(0); }

int64_t DataSet::recordCount() { return active() ? viewRowCount() : 0; }

Bookmark DataSet::bookmark() const {
    if (!active() || row_ < 0 || state_ == DataSetState::Insert) return {};
    return Bookmark{const_cast<DataSet*>(this)->viewRowId(row_)};
}

bool DataSet::bookmarkValid(const Bookmark& b) { return active() && b.valid() && viewFindId(b.id) >= 0; }

void DataSet::gotoBookmark(const Bookmark& b) {
    requireBrowse("move");
    checkBrowseMode();
    int64_t r = b.valid() ? viewFindId(b.id) : -1;
    if (r < 0) throw EngineError("Record not found", EngineError::NotFound);
    row_ = r;
    bof_ = eof_ = false;
    readCurrent();
    notify(DataEvent::Scrolled);
}

bool DataSet::hasRow(int64_t row) { return active() && row >= 0 && viewHasRow(row); }

void DataSet::readRow(int64_t row, std::vector<Value>& values) {
    if (!hasRow(row)) throw EngineError("Row " + std::to_string(row + 1) + " does not exist", EngineError::NotFound);
    if (row == row_ && state_ != DataSetState::Insert) {
        values = buf_;
        return;
    }
    viewRead(row, values);
}

Value DataSet::rowValue(int64_t row, const Field& field) {
    std::vector<Value> v;
    readRow(row, v);
    return v[field.fieldNo()];
}

// ---------------------------------------------------------------- editing

void DataSet::edit() {
    requireBrowse("edit");
    if (state_ == DataSetState::Edit || state_ == DataSetState::Insert) return;
    if (!canModify()) throw EngineError("Cannot modify a read-only dataset", EngineError::ReadOnly);
    if (row_ < 0) {
        append();
        return;
    }
    readCurrent();  // another process may have changed the record since it was read
    saved_ = buf_;
    modified_ = false;
    state_ = DataSetState::Edit;
    notify(DataEvent::StateChanged);
}

void DataSet::append() {
    requireBrowse("append");
    checkBrowseMode();
    if (!canModify()) throw EngineError("Cannot modify a read-only dataset", EngineError::ReadOnly);
    saved_ = buf_;
    buf_.assign(fields_.size(), Value());
    modified_ = false;
    state_ = DataSetState::Insert;
    notify(DataEvent::StateChanged);
}

void DataSet::insert() { append(); }

void DataSet::post() {
    if (state_ == DataSetState::Edit) {
        if (modified_) {
            int64_t r = viewUpdate(row_, buf_);
            state_ = DataSetState::Browse;
            modified_ = false;
            if (r >= 0) {
                row_ = r;
                readCurrent();
            } else {
                reposition(row_);
            }
            notify(DataEvent::DataChanged);
        } else {
            state_ = DataSetState::Browse;
        }
        notify(DataEvent::StateChanged);
    } else if (state_ == DataSetState::Insert) {
        int64_t r = viewAppend(buf_);
        state_ = DataSetState::Browse;
        modified_ = false;
        if (r >= 0) {
            row_ = r;
            bof_ = eof_ = false;
            readCurrent();
        } else {
            reposition(row_);
        }
        notify(DataEvent::DataChanged);
        notify(DataEvent::StateChanged);
    }
}

void DataSet::cancel() {
    if (state_ != DataSetState::Edit && state_ != DataSetState::Insert) return;
    buf_ = saved_;
    state_ = DataSetState::Browse;
    modified_ = false;
    if (row_ >= 0 && row_ < recordCount()) readCurrent();
    notify(DataEvent::StateChanged);
    notify(DataEvent::Scrolled);
}

void DataSet::deleteRecord() {
    requireBrowse("delete");
    if (state_ == DataSetState::Insert) {
        cancel();
        return;
    }
    if (!canModify()) throw EngineError("Cannot modify a read-only dataset", EngineError::ReadOnly);
    if (row_ < 0) throw EngineError("Cannot delete: the dataset is empty");
    viewDelete(row_);
    state_ = DataSetState::Browse;
    modified_ = false;
    reposition(row_);
    notify(DataEvent::DataChanged);
}

void DataSet::checkBrowseMode() {
    if (state_ == DataSetState::Edit || state_ == DataSetState::Insert) {
        if (modified_) post();
        else cancel();
    }
}

int64_t DataSet::viewUpdate(int64_t, const std::vector<Value>&) {
    throw EngineError("Cannot modify a read-only dataset", EngineError::ReadOnly);
}
int64_t DataSet::viewAppend(const std::vector<Value>&) {
    throw EngineError("Cannot modify a read-only dataset", EngineError::ReadOnly);
}
void DataSet::viewDelete(int64_t) { throw EngineError("Cannot modify a read-only dataset", EngineError::ReadOnly); }

const Value& DataSet::currentValue(int fieldNo) const {
    static const Value none;
    return fieldNo >= 0 && size_t(fieldNo) < buf_.size() ? buf_[fieldNo] : none;
}

void DataSet::setCurrentValue(int fieldNo, Value v) {
    if (state_ != DataSetState::Edit && state_ != DataSetState::Insert)
        throw EngineError("Dataset not in edit or insert mode");
    buf_.at(fieldNo) = std::move(v);
    modified_ = true;
    notify(DataEvent::RecordChanged);
}

// ---------------------------------------------------------------- fields

Field& DataSet::field(int i) const {
    if (i < 0 || size_t(i) >= order_.size()) throw EngineError("Field index out of range: " + std::to_string(i));
    return *order_[i];
}

Field* DataSet::findField(const std::string& name) const {
    for (Field* f : order_)
        if (iequals(f->name(), name)) return f;
    return nullptr;
}

Field& DataSet::fieldByName(const std::string& name) const {
    if (Field* f = findField(name)) return *f;
    throw EngineError("Field '" + name + "' not found", EngineError::NotFound);
}

void DataSet::moveField(Field& f, int position) {
    auto it = std::find(order_.begin(), order_.end(), &f);
    if (it == order_.end()) return;
    order_.erase(it);
    position = std::clamp(position, 0, int(order_.size()));
    order_.insert(order_.begin() + position, &f);
    notify(DataEvent::LayoutChanged);
}

// ---------------------------------------------------------------- filter

void DataSet::compileFilter(const std::vector<FieldDef>& defs) {
    filterExpr_.reset();
    if (!filtered_) return;
    if (filterText_.find_first_not_of(" \t\r\n") == std::string::npos) return;
    filterExpr_ = std::make_unique<FilterExpr>(FilterExpr::compile(filterText_, defs, filterOptions_));
}

void DataSet::changed(bool) {
    if (!active()) return;
    checkBrowseMode();
    std::vector<FieldDef> defs;
    for (const auto& f : fields_) defs.push_back(f->def());
    compileFilter(defs);  // a bad expression throws before the view changes
    rebuildView();
    reposition(0);
    bof_ = true;
    notify(DataEvent::DataChanged);
}

void DataSet::setFilterText(const std::string& text) {
    if (text == filterText_) return;
    std::string old = filterText_;
    filterText_ = text;
    if (!filtered_) return;
    try {
        changed(true);
    } catch (...) {
        filterText_ = old;
        throw;
    }
}

void DataSet::setFiltered(bool f) {
    if (f == filtered_) return;
    filtered_ = f;
    try {
        changed(true);
    } catch (...) {
        filtered_ = !f;
        throw;
    }
}

void DataSet::setFilterOptions(const FilterOptions& o) {
    filterOptions_ = o;
    if (filtered_) changed(true);
}

// ---------------------------------------------------------------- listeners

void DataSet::disableControls() { ++disabled_; }

void DataSet::enableControls() {
    if (disabled_ > 0 && --disabled_ == 0 && pending_) {
        pending_ = false;
        if (pendingLayout_) {
            pendingLayout_ = false;
            notify(DataEvent::LayoutChanged);
        }
        notify(DataEvent::DataChanged);
    }
}

void DataSet::addListener(DataSetListener* l) {
    if (std::find(listeners_.begin(), listeners_.end(), l) == listeners_.end()) listeners_.push_back(l);
}

void DataSet::removeListener(DataSetListener* l) { std::erase(listeners_, l); }

void DataSet::notify(DataEvent e) {
    if (disabled_ > 0) {
        pending_ = true;
        pendingLayout_ |= e == DataEvent::LayoutChanged;
        return;
    }
    auto copy = listeners_;
    for (auto* l : copy)
        if (std::find(listeners_.begin(), listeners_.end(), l) != listeners_.end()) l->dataSetEvent(*this, e);
}

} // namespace trv
