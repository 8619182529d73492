#include "tablemodel.h"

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
    endResetModel();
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
    endResetModel();
}

void TableModel::dataSetEvent(trv::DataSet&, trv::DataEvent e) {
    switch (e) {
    case trv::DataEvent::Destroyed:
        beginResetModel();
        ds_ = nullptr;
        rows_ = 0;
        cachedRow_ = -1;
        endResetModel();
        break;
    case trv::DataEvent::Opened:
    case trv::DataEvent::Closed:
    case trv::DataEvent::LayoutChanged:
        if (!inSetData_) reload(false);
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
    return parent.isValid() || !ds_ || !ds_->active() ? 0 : ds_->fieldCount();
}

QVariant TableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || !ds_ || index.row() >= rows_ || index.column() >= columnCount()) return {};
    const trv::Field& f = ds_->field(index.column());
    if (role == Qt::TextAlignmentRole)
        return trv::isNumericType(f.dataType()) || f.dataType() == trv::FieldType::Date
                   ? QVariant(int(Qt::AlignRight | Qt::AlignVCenter))
                   : QVariant();
    if (role != Qt::DisplayRole && role != Qt::EditRole) return {};
    if (cachedRow_ != index.row()) {
        try {
            ds_->readRow(index.row(), cache_);
            cachedRow_ = index.row();
        } catch (const std::exception&) {
            return {};
        }
    }
    if (size_t(f.fieldNo()) >= cache_.size()) return {};
    return QString::fromStdString(cache_[f.fieldNo()].toText());
}

Qt::ItemFlags TableModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags fl = QAbstractTableModel::flags(index);
    if (index.isValid() && ds_ && !readOnly_ && ds_->canModify() && !trv::isBlobType(ds_->field(index.column()).dataType()))
        fl |= Qt::ItemIsEditable;
    return fl;
}

bool TableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (role != Qt::EditRole || !(flags(index) & Qt::ItemIsEditable)) return false;
    trv::DataSet& ds = *ds_;
    trv::Field& f = ds.field(index.column());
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
    if (section < 0 || section >= ds_->fieldCount()) return {};
    return QString::fromStdString(ds_->field(section).displayLabel());
}

bool TableModel::canFetchMore(const QModelIndex& parent) const {
    return !parent.isValid() && ds_ && ds_->active() && ds_->hasRow(rows_);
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
