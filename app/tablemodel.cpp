#include "tablemodel.h"

#include "engine/dataset.h"

namespace {
constexpr int Chunk = 512;
}

TableModel::TableModel(trv::DataSet* ds, QObject* parent) : QAbstractTableModel(parent), ds_(ds) {
    while (rows_ < Chunk && ds_->hasRow(rows_)) ++rows_;
}

int TableModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rows_; }

int TableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ds_->fieldCount(); }

QVariant TableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::TextAlignmentRole)) return {};
    const trv::Field& f = ds_->field(index.column());
    if (role == Qt::TextAlignmentRole)
        return trv::isNumericType(f.dataType()) || f.dataType() == trv::FieldType::Date
                   ? QVariant(int(Qt::AlignRight | Qt::AlignVCenter))
                   : QVariant();
    if (cachedRow_ != index.row()) {
        try {
            ds_->readRow(index.row(), cache_);
            cachedRow_ = index.row();
        } catch (const std::exception&) {
            return {};
        }
    }
    return QString::fromStdString(cache_[f.fieldNo()].toText());
}

QVariant TableModel::headerData(int section, Qt::Orientation o, int role) const {
    if (role != Qt::DisplayRole) return {};
    if (o == Qt::Vertical) return section + 1;
    return QString::fromStdString(ds_->field(section).displayLabel());
}

bool TableModel::canFetchMore(const QModelIndex& parent) const { return !parent.isValid() && ds_->hasRow(rows_); }

void TableModel::fetchMore(const QModelIndex&) {
    int n = 0;
    while (n < Chunk && ds_->hasRow(rows_ + n)) ++n;
    if (!n) return;
    beginInsertRows({}, rows_, rows_ + n - 1);
    rows_ += n;
    endInsertRows();
}
