// Config and ConfigTable: the database's schema version.
#ifndef TARNWICK_DB_CONFIG_H_
#define TARNWICK_DB_CONFIG_H_

#include <string>
#include <vector>

#include "export.h"
#include "record_base.h"
#include "table_base.h"

namespace tarnwick {
namespace db {

// The configuration row: the schema version. A value; copy freely.
class TARNWICK_DB_EXPORT Config : public BaseRecord {
 public:
  void BindUpdateField(pelldbquery::UpdateQuery& query) const override;
  ~Config() override;
  std::vector<std::string> GetInsertFields() const override;
  // "version", to version_.
  static const pelldbquery::Columns<Config>& Columns();
  // True when version_ is 0 or greater.
  bool IsValid() const override;
  void soci_FromBase(const soci::values& v) override;
  void soci_ToBase(soci::values& v, soci::indicator& ind) const override;

  int version_ = 0;
};

extern template class TARNWICK_DB_EXPORT TableBase<Config>;

// The configuration table ("config").
class TARNWICK_DB_EXPORT ConfigTable : public TableBase<Config> {
 public:
  static constexpr const char* kTableName = "config";

  ConfigTable() : TableBase<Config>(kTableName) {}
  ~ConfigTable() override;

  // The stored schema version: the first row's "version", 0 when the table
  // has no row or the value is NULL, and 0 when the statement fails (then
  // LastError() says why). Negative versions are returned as stored.
  int GetVersion();
};

}  // namespace db
}  // namespace tarnwick

#endif  // TARNWICK_DB_CONFIG_H_
