// tarnwick::Error: the exception that reports a broken rule of the
// package, with a numeric code. The constructors live in libtarnwickpref;
// the rest is inline so that every module reads the same layout.
//
// An Error is immutable once built: what() is fixed at construction and
// stays valid for the object's life. Safe to share between threads.
#ifndef TARNWICK_PLATFORM_ERROR_H_
#define TARNWICK_PLATFORM_ERROR_H_

#include <cstdint>
#include <stdexcept>
#include <string>

#include "export.h"

namespace tarnwick {

class TARNWICK_PREF_EXPORT Error : public std::runtime_error {
 public:
  enum ErrorCode : std::int32_t {
    kInvalidRecord = 1100,     // a record may not be written, or cannot be read
    kSessionNotUsable = 1101,  // the database session cannot run statements
    kBookmarkLimit = 1102,     // the user already holds the most bookmarks
    kBookmarkNameTaken = 1103  // the user already has a bookmark of that name
  };

  explicit Error(ErrorCode code);
  // The message is the code's own text followed by ": " and `reason`.
  Error(ErrorCode code, const std::string& reason);

  ~Error() override {}
  const char* what() const noexcept override { return message_.c_str(); }

  ErrorCode code() const noexcept { return code_; }

 private:
  ErrorCode code_;
  std::string message_;
};

}  // namespace tarnwick

#endif  // TARNWICK_PLATFORM_ERROR_H_
