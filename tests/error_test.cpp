// The failure check: one log line in one of two formats, then the error.
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "db/session.h"
#include "support.h"

namespace {

using tarnwick::Error;
using tarnwick::db::FailCheck;
using tarnwick_test::SyslogLines;

// Cutting __FILE__ at the first "tests/" keeps the expected text independent of the directory the
// tree was compiled in. A path without that part would make substr() throw std::out_of_range.
std::string Prefix(int line) {
  return std::string(__FILE__).substr(std::string(__FILE__).find("tests/")) + ":" +
         std::to_string(line) + " (" + std::to_string(::getpid()) + ", " +
         std::to_string(::geteuid()) + ") Failed [";
}

TEST(FailCheck, WithoutErrnoLogsThePlainLineAndLeavesErrnoZero) {
  tarnwick_test::ClearSyslog();
  // Set after ClearSyslog(), because FailCheck picks its format by errno and a call in between
  // could leave a value there.
  errno = 0;
  // The same variable goes to FailCheck and to Prefix, so the check still holds if the offset no
  // longer hits the call.
  const int line = __LINE__ + 2;
  try {
    FailCheck(__FILE__, line, "Count(x) == kMax", Error::kBookmarkLimit);
    FAIL() << "no exception";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), Error::kBookmarkLimit);
    EXPECT_EQ(errno, 0);
    // An ASSERT, since the next checks index the first entry.
    ASSERT_EQ(SyslogLines().size(), 1u);
    EXPECT_EQ(SyslogLines()[0].priority, LOG_ERR);
    EXPECT_EQ(SyslogLines()[0].text,
              Prefix(line) + "Count(x) == kMax], reason: " + std::string(e.what()));
  }
}

TEST(FailCheck, WithErrnoAddsTheSystemTextAndClearsErrno) {
  tarnwick_test::ClearSyslog();
  errno = ENOENT;
  const int line = __LINE__ + 2;
  try {
    FailCheck(__FILE__, line, "!session_.Good()", Error::kSessionNotUsable);
    // The handler below names std::runtime_error, so this test also needs Error to be derived from
    // it.
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(errno, 0);
    ASSERT_EQ(SyslogLines().size(), 1u);
    EXPECT_EQ(SyslogLines()[0].priority, LOG_ERR);
    EXPECT_EQ(SyslogLines()[0].text, Prefix(line) +
                                         "!session_.Good()], reason: " + std::string(e.what()) +
                                         " [err: " + std::strerror(ENOENT) + "]");
  }
}

TEST(FailCheck, SameCodeAndReasonGiveTheSameMessage) {
  tarnwick_test::ClearSyslog();
  errno = 0;  // else only the first line would carry its text
  std::vector<std::string> messages;
  for (int i = 0; i < 2; ++i) {
    try {
      FailCheck(__FILE__, 1, "c", Error::kInvalidRecord, "record is not valid");
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), Error::kInvalidRecord);
      messages.push_back(e.what());
    }
  }
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], messages[1]);
  EXPECT_NE(messages[0].find("record is not valid"), std::string::npos);
  ASSERT_EQ(SyslogLines().size(), 2u);
  // Equal only because file, line, process and user are the same in both rounds.
  EXPECT_EQ(SyslogLines()[0].text, SyslogLines()[1].text);
}

TEST(Error, EveryCodeHasItsOwnStableMessage) {
  std::set<std::string> seen;
  for (Error::ErrorCode code : {Error::kInvalidRecord, Error::kSessionNotUsable,
                                Error::kBookmarkLimit, Error::kBookmarkNameTaken}) {
    const Error error(code);
    const char* text = error.what();
    EXPECT_EQ(error.code(), code);
    // Both sides are const char*, so this compares addresses, not text.
    EXPECT_EQ(text, error.what()) << "what() composes nothing at call time";
    // insert() reports false for a text already seen under another code.
    EXPECT_TRUE(seen.insert(text).second) << text;
    const Error copy = error;
    EXPECT_STREQ(copy.what(), text);
  }
  // Pins the numbers, so an enumerator inserted ahead of these two fails here.
  EXPECT_EQ(static_cast<int>(Error::kInvalidRecord), 1100);
  EXPECT_EQ(static_cast<int>(Error::kBookmarkNameTaken), 1103);
}

}  // namespace
