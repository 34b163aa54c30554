// BaseRecord: the abstract row of every table, and the one SOCI conversion
// that binds any record to a statement.
//
// Reading a row calls the record's soci_FromBase with the row's values; no
// check is made. Writing a record (inserts only) calls soci_ToBase and then
// refuses, with code 1100, a record that set a non-ok indicator or is not
// IsValid(): its values never reach the database. Updates take their
// assignments from BindUpdateField and are not checked.
//
// The library's records describe their columns once (a static Columns(),
// see pelldbquery::Column); their conversions below come from it, and the
// tables read and insert them through it without SOCI's rows and values.
// Only an object of exactly such a type goes that way: a type derived from
// a record is read and written through its own virtual operations.
//
// Records are plain values: copy them freely; they share nothing.
#ifndef TARNWICK_DB_RECORD_BASE_H_
#define TARNWICK_DB_RECORD_BASE_H_

#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "../platform/pelldbquery.h"
#include "../platform/soci.h"
#include "columns.h"
#include "export.h"
#include "session.h"

namespace tarnwick {
namespace db {

class TARNWICK_DB_EXPORT BaseRecord : public pelldbquery::Updatable,
                                      public pelldbquery::Insertable {
 public:
  // Adds one assignment per updatable field to `query`.
  void BindUpdateField(pelldbquery::UpdateQuery& query) const override = 0;
  ~BaseRecord() override;
  // The columns an insert of the record fills, in order.
  std::vector<std::string> GetInsertFields() const override = 0;
  // Whether the record may be written as a row.
  virtual bool IsValid() const = 0;
  // Sets the fields from a row's named values.
  virtual void soci_FromBase(const soci::values& v) = 0;
  // Puts the fields into named values and sets the record's indicator.
  virtual void soci_ToBase(soci::values& v, soci::indicator& ind) const = 0;

 protected:
  BaseRecord() = default;
  BaseRecord(const BaseRecord&) = default;
  BaseRecord& operator=(const BaseRecord&) = default;
};

// Whether R describes its own columns (a static Columns()); a type
// derived from such a record does not, since the description is R's.
template <typename R, typename = void>
struct HasColumns : std::false_type {};
template <typename R>
struct HasColumns<R, std::void_t<decltype(R::Columns())>>
    : std::is_same<decltype(R::Columns()), const pelldbquery::Columns<R>&> {};

// The row id ("id") is the database's: read, never written.
inline bool Written(const char* column) { return std::strcmp(column, column::kID) != 0; }

// soci_FromBase from R's columns: each read by name, NULL as the type's
// default, in the description's order.
template <typename R>
void ReadColumns(R& rec, const soci::values& v) {
  for (const pelldbquery::Column<R>& c : R::Columns()) {
    switch (c.field.index()) {
      case 0: rec.*std::get<0>(c.field) = v.get<int>(c.name, 0); break;
      // SOCI's unsigned conversion: a 64-bit value, range-checked.
      case 1: rec.*std::get<1>(c.field) = v.get<unsigned int>(c.name, 0u); break;
      case 2: rec.*std::get<2>(c.field) = v.get<long long>(c.name, 0LL); break;
      case 3: rec.*std::get<3>(c.field) = v.get<std::string>(c.name, std::string()); break;
      default: std::get<4>(c.field).read(rec, v.get<std::string>(c.name, std::string())); break;
    }
  }
}

// The values an insert of `rec` binds, in the order of InsertColumns<R>();
// `ind` is i_null when a text cannot be written.
template <typename R>
pelldbquery::ValueList WriteColumns(const R& rec, soci::indicator& ind) {
  pelldbquery::ValueList values;
  values.reserve(R::Columns().size());
  ind = soci::i_ok;
  for (const pelldbquery::Column<R>& c : R::Columns()) {
    if (!Written(c.name)) continue;
    switch (c.field.index()) {
      case 0: values.emplace_back(rec.*std::get<0>(c.field)); break;
      case 1: values.emplace_back(pelldbquery::Bound(rec.*std::get<1>(c.field))); break;
      case 2: values.emplace_back(rec.*std::get<2>(c.field)); break;
      case 3: values.emplace_back(rec.*std::get<3>(c.field)); break;
      default: {
        std::string text = std::get<4>(c.field).write(rec);
        if (text.empty()) ind = soci::i_null;
        values.emplace_back(std::move(text));
        break;
      }
    }
  }
  return values;
}

template <typename R>
std::vector<std::string> InsertColumns() {
  std::vector<std::string> names;
  for (const pelldbquery::Column<R>& c : R::Columns()) {
    if (Written(c.name)) names.emplace_back(c.name);
  }
  return names;
}

// The value of column `name` among WriteColumns' values.
template <typename R>
pelldbquery::Value& WrittenValue(pelldbquery::ValueList& values, const char* name) {
  std::size_t i = 0;
  for (const pelldbquery::Column<R>& c : R::Columns()) {
    if (!Written(c.name)) continue;
    if (std::strcmp(c.name, name) == 0) break;
    ++i;
  }
  return values.at(i);
}

// soci_ToBase from R's columns: the values by name.
template <typename R>
void WriteColumns(const R& rec, soci::values& v, soci::indicator& ind) {
  pelldbquery::ValueList values = WriteColumns(rec, ind);
  std::size_t i = 0;
  for (const pelldbquery::Column<R>& c : R::Columns()) {
    if (!Written(c.name)) continue;
    std::visit([&](auto& value) { v.set(c.name, std::move(value), soci::i_ok); }, values[i++]);
  }
}

// Refuses, as the conversion does, a record that cannot be written.
template <typename R>
void CheckWritable(const R& object, soci::indicator ind) {
  if (ind != soci::i_ok || !object.IsValid()) {
    FailCheck(__FILE__, __LINE__, "(ind != i_ok || !object.IsValid())", Error::kInvalidRecord,
              "record is not valid");
  }
}

// What the conversion gives an insert of `rec`, from R's columns: the
// values in the order of InsertColumns<R>(), or code 1100.
template <typename R>
void WriteChecked(const R& rec, pelldbquery::ValueList& values) {
  soci::indicator ind = soci::i_ok;
  values = WriteColumns(rec, ind);
  CheckWritable(rec, ind);
}

}  // namespace db
}  // namespace tarnwick

namespace soci {

template <typename T>
struct type_conversion<T, std::enable_if_t<std::is_base_of<tarnwick::db::BaseRecord, T>::value>> {
  typedef values base_type;

  static void from_base(const values& v, indicator /*ind*/, T& object) { object.soci_FromBase(v); }

  static void to_base(const T& object, values& v, indicator& ind) {
    object.soci_ToBase(v, ind);
    tarnwick::db::CheckWritable(object, ind);
  }
};

}  // namespace soci

#endif  // TARNWICK_DB_RECORD_BASE_H_
