#include "tablemodel.h"

#include <algorithm>
#include <climits>

#include "engine/table.h"
#include "platform/dialogs.h"

TableModel::TableModel(QObject* parent) : QAbstractTableModel(parent) {}

TableModel::TableModel(trv::DataSet* ds, QObject* parent) : QAbstractTableModel(parent) { setDataSet(ds); }

TableModel::~TableModel() {
    if (ds_) ds_->removeListener(this);
}

void TableModel::setDataSet(trv::DataSet* ds) {
    if (ds == ds_) return;
    beginResetModel();
    if (ds_) ds_->removeListener(this);
    ds_ = ds;
    if (ds_) ds_->addListener(this);
    cachedRow_ = -1;
    rows_ = countRows(Chunk);
    rebuildColumns();
    endResetModel();
}

void TableModel::rebuildColumns() {
    cols_.clear();
    if (!ds_ || !ds_->active()) return;
    for (trv::Field* f : ds_->fields())
        if (f->visible()) cols_.push_back(f);
}

trv::Field* TableModel::fieldAt(int column) const {
    return column >= 0 && size_t(column) < cols_.size() ? cols_[size_t(column)] : nullptr;
}

int TableModel::columnOf(const trv::Field* f) const {
    for (size_t i = 0; i < cols_.size(); ++i)
        if (cols_[i] == f) return int(i);
    return -1;
}

void TableModel::setReadOnly(bool r) {
    if (r == readOnly_) return;
    readOnly_ = r;
    if (rows_ > 0 && columnCount() > 0) emit dataChanged(index(0, 0), index(rows_ - 1, columnCount() - 1));
}

int TableModel::countRows(int atMost) const {
    if (!ds_ || !ds_->active()) return 0;
    // hasRow(n - 1) settles whether all n exist; probe the last first.
    if (atMost > 0 && ds_->hasRow(atMost - 1)) return atMost;
    int n = 0;
    while (n < atMost && ds_->hasRow(n)) ++n;
    return n;
}

void TableModel::reload(bool keepLoaded) {
    cachedRow_ = -1;
    int n = countRows(keepLoaded ? std::max(rows_, int(Chunk)) : Chunk);
    if (keepLoaded && n == rows_) {
        if (rows_ > 0 && columnCount() > 0) emit dataChanged(index(0, 0), index(rows_ - 1, columnCount() - 1));
        return;
    }
    beginResetModel();
    rows_ = n;
    rebuildColumns();
    endResetModel();
}

void TableModel::dataSetEvent(trv::DataSet&, trv::DataEvent e) {
    switch (e) {
    case trv::DataEvent::Destroyed:
        beginResetModel();
        ds_ = nullptr;
        rows_ = 0;
        cachedRow_ = -1;
        cols_.clear();
        endResetModel();
        break;
    case trv::DataEvent::Opened:
    case trv::DataEvent::Closed:
        if (!inSetData_) reload(false);
        break;
    case trv::DataEvent::LayoutChanged:
        // Only the columns changed: the rows loaded so far stay loaded.
        if (inSetData_) break;
        beginResetModel();
        rebuildColumns();
        endResetModel();
        break;
    case trv::DataEvent::DataChanged:
        if (!inSetData_) reload(true);
        break;
    default:
        break;
    }
}

int TableModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rows_; }

int TableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() || !ds_ || !ds_->active() ? 0 : int(cols_.size());
}

bool TableModel::loadRow(int row) const {
    if (cachedRow_ == row) return true;
    try {
        ds_->readRow(row, cache_);
        ++decoded_;
        cachedRow_ = row;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

const trv::Value* TableModel::cellValue(const QModelIndex& index) const {
    const trv::Field* f = index.isValid() && index.row() < rows_ ? fieldAt(index.column()) : nullptr;
    if (!f || !ds_ || !loadRow(index.row()) || size_t(f->fieldNo()) >= cache_.size()) return nullptr;
    return &cache_[size_t(f->fieldNo())];
}

QVariant TableModel::data(const QModelIndex& index, int role) const {
    const trv::Field* f = index.isValid() && ds_ && index.row() < rows_ ? fieldAt(index.column()) : nullptr;
    if (!f) return {};
    if (role == Qt::TextAlignmentRole)
        return trv::isNumericType(f->dataType()) || f->dataType() == trv::FieldType::Date
                   ? QVariant(int(Qt::AlignRight | Qt::AlignVCenter))
                   : QVariant();
    if (role != Qt::DisplayRole && role != Qt::EditRole) return {};
    const trv::Value* v = cellValue(index);
    if (!v) return {};
    try {
        return QString::fromStdString(v->toText());
    } catch (const std::exception&) {
        return {};
    }
}

Qt::ItemFlags TableModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags fl = QAbstractTableModel::flags(index);
    const trv::Field* f = index.isValid() ? fieldAt(index.column()) : nullptr;
    if (f && !readOnly_ && ds_->canModify() && !trv::isBlobType(f->dataType())) fl |= Qt::ItemIsEditable;
    return fl;
}

bool TableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (role != Qt::EditRole || !(flags(index) & Qt::ItemIsEditable)) return false;
    trv::DataSet& ds = *ds_;
    trv::Field& f = *fieldAt(index.column());
    const std::string text = value.toString().toStdString();
    if (data(index, Qt::EditRole).toString().toStdString() == text) return true;
    inSetData_ = true;
    try {
        ds.checkBrowseMode();
        if (!ds.moveTo(index.row())) throw std::runtime_error("The record is no longer there");
        ds.edit();
        if (text.empty())
            f.clear();
        else
            f.setAsString(text);
        ds.post();
    } catch (const std::exception& e) {
        if (ds.state() == trv::DataSetState::Edit || ds.state() == trv::DataSetState::Insert) ds.cancel();
        inSetData_ = false;
        platform::showError(nullptr, QString::fromUtf8(e.what()));
        return false;
    }
    inSetData_ = false;
    // The edit may have moved the record (an index order) or taken it out of a filter.
    reload(true);
    return true;
}

QVariant TableModel::headerData(int section, Qt::Orientation o, int role) const {
    if (role != Qt::DisplayRole || !ds_ || !ds_->active()) return {};
    if (o == Qt::Vertical) return section + 1;
    const trv::Field* f = fieldAt(section);
    return f ? QString::fromStdString(f->displayLabel()) : QVariant();
}

bool TableModel::canFetchMore(const QModelIndex& parent) const {
    return !parent.isValid() && ds_ && ds_->active() && ds_->hasRow(rows_);
}

void TableModel::fetchAll() {
    if (!ds_ || !ds_->active()) return;
    const int64_t total = std::min<int64_t>(ds_->recordCount(), INT32_MAX);
    if (total <= rows_) return;
    beginInsertRows({}, rows_, int(total) - 1);
    rows_ = int(total);
    endInsertRows();
}

void TableModel::fetchMore(const QModelIndex&) {
    if (!ds_ || !ds_->active()) return;
    int n = 0;
    while (n < Chunk && ds_->hasRow(rows_ + n)) ++n;
    if (!n) return;
    beginInsertRows({}, rows_, rows_ + n - 1);
    rows_ += n;
    endInsertRows();
}
