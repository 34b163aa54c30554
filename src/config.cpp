#include "db/config.h"

#include "db/columns.h"

namespace tarnwick {
namespace db {

using column::kVersion;

void Config::BindUpdateField(pelldbquery::UpdateQuery& query) const {
  query.SetFactory<int>(kVersion, version_);
}

Config::~Config() = default;

std::vector<std::string> Config::GetInsertFields() const { return InsertColumns<Config>(); }

const pelldbquery::Columns<Config>& Config::Columns() {
  static const pelldbquery::Columns<Config> columns = {{kVersion, &Config::version_}};
  return columns;
}

namespace {
// Described when the library is loaded: a fork() while another thread made
// the function-local static would leave the child waiting for good on its
// guard.
[[maybe_unused]] const pelldbquery::Columns<Config>& columns_at_load = Config::Columns();
}  // namespace

bool Config::IsValid() const { return version_ >= 0; }

void Config::soci_FromBase(const soci::values& v) { ReadColumns(*this, v); }

void Config::soci_ToBase(soci::values& v, soci::indicator& ind) const {
  WriteColumns(*this, v, ind);
}

template class TableBase<Config>;

ConfigTable::~ConfigTable() = default;

namespace {
// Read on every start and by every check: prepared once per connection.
const pelldbquery::Plan kAll("SELECT * FROM ", "");
}  // namespace

int ConfigTable::GetVersion() {
  Config config;
  pelldbquery::PlannedQuery query(db_session_->session_, kAll, table_name_);
  if (!ReadOne(query, config)) return 0;
  return config.version_;
}

}  // namespace db
}  // namespace tarnwick
