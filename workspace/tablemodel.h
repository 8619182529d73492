#pragma once
// The grid's model over a dataset's random-access rows. It grows in chunks as
// the view scrolls (canFetchMore/fetchMore), so opening a table of millions of
// records reads only what is on screen; it keeps one row cached. Its columns
// are the dataset's visible fields in display order. Edits go through the
// dataset's edit/post. It follows the dataset through its listener events and
// lets go of it when the dataset is destroyed.
#include <QAbstractTableModel>
#include <cstdint>
#include <vector>

#include "controls/kxdbgrid.h"

#include "engine/dataset.h"
#include "engine/value.h"

class TableModel : public QAbstractTableModel, public FetchAllModel, private trv::DataSetListener {
public:
    explicit TableModel(QObject* parent = nullptr);
    explicit TableModel(trv::DataSet* ds, QObject* parent = nullptr);
    ~TableModel() override;

    // The dataset shown; null shows nothing.
    void setDataSet(trv::DataSet* ds);
    trv::DataSet* dataSet() const { return ds_; }
    void setReadOnly(bool r);
    bool readOnly() const { return readOnly_; }
    // Rows fetched so far.
    int loadedRows() const { return rows_; }
    // Rows read from the dataset so far (a row's columns cost one read).
    int64_t rowsDecoded() const { return decoded_; }
    // The field shown in a column; null outside the columns.
    trv::Field* fieldAt(int column) const;
    int columnOf(const trv::Field* f) const;  // -1 when not shown
    // A cell's value; null when the row cannot be read.
    const trv::Value* cellValue(const QModelIndex& index) const;
    // Every row at once (Ctrl+End): the dataset counts them as cheaply as it can.
    void fetchAll() override;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation o, int role) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

    static constexpr int Chunk = 512;

private:
    void dataSetEvent(trv::DataSet& ds, trv::DataEvent e) override;
    void reload(bool keepLoaded);
    int countRows(int atMost) const;
    void rebuildColumns();
    bool loadRow(int row) const;

    trv::DataSet* ds_ = nullptr;
    bool readOnly_ = false;
    bool inSetData_ = false;
    int rows_ = 0;
    mutable int cachedRow_ = -1;
    mutable std::vector<trv::Value> cache_;
    mutable int64_t decoded_ = 0;
    std::vector<trv::Field*> cols_;
};
