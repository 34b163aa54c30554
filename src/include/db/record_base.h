// BaseRecord: the abstract row of every table, and the one SOCI conversion
// that binds any record to a statement.
//
// Reading a row calls the record's soci_FromBase with the row's values; no
// check is made. Writing a record (inserts only) calls soci_ToBase and then
// refuses, with code 1100, a record that set a non-ok indicator or is not
// IsValid(): its values never reach the database. Updates take their
// assignments from BindUpdateField and are not checked.
//
// Records are plain values: copy them freely; they share nothing.
#ifndef TARNWICK_DB_RECORD_BASE_H_
#define TARNWICK_DB_RECORD_BASE_H_

#include <string>
#include <type_traits>
#include <vector>

#include "../platform/pelldbquery.h"
#include "../platform/soci.h"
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

}  // namespace db
}  // namespace tarnwick

namespace soci {

template <typename T>
struct type_conversion<T, std::enable_if_t<std::is_base_of<tarnwick::db::BaseRecord, T>::value>> {
  typedef values base_type;

  static void from_base(const values& v, indicator /*ind*/, T& object) { object.soci_FromBase(v); }

  static void to_base(const T& object, values& v, indicator& ind) {
    object.soci_ToBase(v, ind);
    if (ind != i_ok || !object.IsValid()) {
      tarnwick::db::FailCheck(__FILE__, __LINE__, "(ind != i_ok || !object.IsValid())",
                              tarnwick::Error::kInvalidRecord, "record is not valid");
    }
  }
};

}  // namespace soci

#endif  // TARNWICK_DB_RECORD_BASE_H_
