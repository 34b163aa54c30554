// libtarnwickpref: the parts of the package's common library that
// libtarnwickdb relies on.
#include "platform/error.h"
#include "platform/mutex.h"

namespace tarnwick {
namespace {

// Returns string literals, so the pointer stays valid. A value that matches no case reaches the
// final return instead of yielding null.
const char* CodeText(Error::ErrorCode code) {
  switch (code) {
    case Error::kInvalidRecord: return "invalid record";
    case Error::kSessionNotUsable: return "database session is not usable";
    case Error::kBookmarkLimit: return "bookmark limit reached";
    case Error::kBookmarkNameTaken: return "bookmark name already exists";
  }
  return "unknown error";
}

}  // namespace

Error::Error(ErrorCode code)
    : std::runtime_error(CodeText(code)), code_(code), message_(CodeText(code)) {}

// Only message_ carries the reason; what() stays the code's fixed text. kInvalidRecord with
// "empty" gives "invalid record: empty" in message_.
Error::Error(ErrorCode code, const std::string& reason)
    : std::runtime_error(CodeText(code)),
      code_(code),
      message_(std::string(CodeText(code)) + ": " + reason) {}

Mutex::Mutex() = default;
Mutex::~Mutex() = default;
// Standard lock guards such as std::unique_lock call these members by exactly these lower-case
// names.
void Mutex::lock() { mutex_.lock(); }
bool Mutex::try_lock() { return mutex_.try_lock(); }
void Mutex::unlock() { mutex_.unlock(); }

}  // namespace tarnwick
