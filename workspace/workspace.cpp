#include "workspace.h"

#include "packtable.h"

#include "engine/session.h"
#include "engine/sql/query.h"
#include "engine/table.h"

TableObject::TableObject(trv::Session& session, QObject* parent)
    : QObject(parent), table_(std::make_unique<Tpacktbl>(session)) {}

trv::Table& TableObject::table() { return *table_; }

TableObject::~TableObject() {
    // Windows owned by the dataset go first, while it still exists.
    qDeleteAll(children());
    table_.reset();
}

QueryObject::QueryObject(trv::Session& session, QObject* parent)
    : QObject(parent), query_(std::make_unique<trv::Query>(session)) {}

QueryObject::~QueryObject() {
    qDeleteAll(children());
    query_.reset();
}

Workspace::Workspace(trv::Session& session, QObject* parent) : QObject(parent), session_(session) {
    ResetDataSets();
}

Workspace::~Workspace() {
    current_ = nullptr;
    delete table_;
    delete query_;
}

trv::Table& Workspace::CurrentTable() const { return table_->table(); }

trv::Query& Workspace::CurrentQuery() const { return query_->query(); }

QObject* Workspace::currentDataSetObject() const {
    if (query_ && current_ == &query_->query()) return query_;
    return table_;
}

void Workspace::ResetDataSets() {
    current_ = nullptr;
    delete table_;
    delete query_;
    table_ = new TableObject(session_, this);
    query_ = new QueryObject(session_, this);
    query_->query().setRequestLive(!ReadOnlyData);
    CurrentViewFile.clear();
    current_ = &table_->table();
    FieldSettings.fill(FieldSetting{});
    emit dataSetsReset();
}

const FieldSetting& Workspace::settingFor(int tag) const {
    static const FieldSetting none;
    return tag >= 0 && size_t(tag) < FieldSettings.size() ? FieldSettings[size_t(tag)] : none;
}

FieldSetting* Workspace::settingAt(int tag) {
    return tag >= 0 && size_t(tag) < FieldSettings.size() ? &FieldSettings[size_t(tag)] : nullptr;
}

QString Workspace::GetDriverType(const QString& alias) const {
    if (alias.isEmpty() || !current_ || !current_->active()) return "STANDARD";
    try {
        return QString::fromStdString(session_.describeDatabase(alias.toStdString()).driverType).left(32).toUpper();
    } catch (const std::exception&) {
        return "STANDARD";
    }
}
