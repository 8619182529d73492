#pragma once
#include <QAbstractTableModel>
#include <vector>

#include "engine/value.h"

namespace trv { class DataSet; }

// A grid model over a dataset's random-access rows. It grows in chunks as the
// view scrolls (canFetchMore/fetchMore), so opening a table of millions of
// records reads only what is on screen, and it keeps one row cached.
class TableModel : public QAbstractTableModel {
public:
    explicit TableModel(trv::DataSet* ds, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation o, int role) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

private:
    trv::DataSet* ds_;
    int rows_ = 0;
    mutable int cachedRow_ = -1;
    mutable std::vector<trv::Value> cache_;
};
