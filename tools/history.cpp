// tarnwickdb history: record, latest, oldest, list, suggest, prune.
#include <charconv>
#include <ctime>
#include <iostream>
#include <limits>
#include <memory>
#include <vector>

#include "db/columns.h"
#include "db/json.h"
#include "db/search_history.h"
#include "tool.h"

namespace tarnwick_tool {

namespace {

namespace db = tarnwick::db;
using pelldbquery::Condition;

// EntryText and the message in Record read these keys back, so a renamed key must change there
// too.
Json::Value EntryJson(const db::SearchHistory& rec) {
  Json::Value value(Json::objectValue);
  value["id"] = rec.id_;
  value["uid"] = rec.uid_;
  value["keyword"] = rec.keyword_;
  // The cast to JsonCpp's own 64-bit type selects one constructor, whichever integer type the
  // field has.
  value["create_time"] = static_cast<Json::Int64>(rec.create_time_);
  return value;
}

// One line of text for an entry as EntryJson gives it.
std::string EntryText(const Json::Value& entry) {
  // The question mark stays when gmtime_r fails because the year does not fit an int, which a
  // --time near the top of its range can cause. The buffer has room for a ten-digit year: 29
  // characters and the terminator.
  char when[32] = "?";
  const std::time_t t = static_cast<std::time_t>(entry["create_time"].asInt64());
  std::tm tm{};
  if (::gmtime_r(&t, &tm) != nullptr)
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &tm);
  // Id 7 with time 90 and keyword cats prints as "#7  1970-01-01 00:01:30 UTC  cats". Printable
  // keeps a keyword that holds a newline on its one line.
  return "#" + std::to_string(entry["id"].asInt()) + "  " + when + "  " +
         Printable(entry["keyword"].asString()) + '\n';
}

// Writes the search, then reads it back and prints what the table now holds rather than what was
// asked for.
int Record(const Context& ctx, unsigned int uid, const std::string& keyword, int max,
           long long time) {
  // A nonzero result is the exit code of a refusal and ends the command before the table is
  // touched; 0 lets it go on.
  if (const int refused = RefuseToWrite(ctx, "history record")) return refused;
  db::SearchHistory rec;
  rec.uid_ = uid;
  rec.keyword_ = keyword;
  rec.create_time_ = time;
  // Nothing has been written at this point, so a bad record is a usage error and not a failed
  // operation.
  if (!rec.IsValid()) return Report(ctx, "a search needs a keyword of 1 to 1024 bytes", kUsage);
  db::SearchHistoryTable table;
  if (!table.UpdateWithTime(rec, max)) return Failed(ctx, "history record", table.LastError());
  // The entry as stored: a fold keeps the id of the entry it replaced.
  db::SearchHistory stored;
  // The lookup goes by user and keyword because this function never sets an id on rec.
  if (!table.SelectOne(stored, Condition::Equal(db::column::kUID, uid) &&
                                   Condition::Equal(db::column::kKeyword, keyword))) {
    return Failed(ctx, "history record", table.LastError());
  }
  return Print(ctx, EntryJson(stored), [](const Json::Value& v) {
    return "recorded \"" + Printable(v["keyword"].asString()) + "\" for user " +
           std::to_string(v["uid"].asUInt()) + '\n';
  });
}

// A user without history is not an error: JSON output is null, text output says so, and the exit
// code is 0. The test relies on rec.uid_ staying 0 when no entry was found.
int Edge(const Context& ctx, unsigned int uid, bool latest) {
  db::SearchHistoryTable table;
  db::SearchHistory rec;
  const bool ok = latest ? table.GetLastestRecord(rec, uid) : table.GetOldestRecord(rec, uid);
  if (!ok) return Failed(ctx, latest ? "history latest" : "history oldest", table.LastError());
  return Print(ctx, rec.uid_ != 0 ? EntryJson(rec) : Json::Value(), [uid](const Json::Value& v) {
    return v.isNull() ? "user " + std::to_string(uid) + " has no search history\n" : EntryText(v);
  });
}

// Streams the newest `max` entries, one row in memory at a time: a user's
// history may hold far more rows than its bound (older data, an import).
// So each entry is printed as it is read, as Print would print it.
int List(const Context& ctx, unsigned int uid, int max) {
  db::SearchHistoryTable table;
  const Condition user = Condition::Equal(db::column::kUID, uid);
  // The total is needed only for the closing note. A count alone cannot tell an error from an
  // empty history, so LastError is checked before going on.
  const int all = table.Count(user);
  if (!table.LastError().empty()) return Failed(ctx, "history list", table.LastError());
  db::SearchHistory rec;
  pelldbquery::SelectQuery query(db::DBSession::Instance().session_,
                                 db::SearchHistoryTable::kTableName);
  // Descending order together with the limit selects the newest entries. Each Fetch refills the
  // same rec, so a row must be printed before the next one is read.
  query.Where(user)
      .OrderBy(db::column::kCreateTime, pelldbquery::SelectBase::kDescending)
      .Limit(max)
      .Into(rec);
  if (!query.ExecuteWithoutPreFetch()) return Failed(ctx, "history list", query.GetError());
  int shown = 0;
  // The array is put together by hand because Print would need the whole list as one value. It is
  // opened only after the query has started, so an earlier failure leaves stdout empty.
  if (ctx.json) std::cout << '[';
  while (query.Fetch()) {
    if (ctx.json) {
      std::cout << (shown > 0 ? "," : "") << db::json::ToString(EntryJson(rec));
    } else {
      std::cout << EntryText(EntryJson(rec));
    }
    ++shown;
  }
  // The bracket is closed before the error check, so stdout holds a complete array even if reading
  // stopped halfway. The error on stderr and the exit code then tell that the list is cut short.
  if (ctx.json) std::cout << "]\n";
  if (!query.GetError().empty()) return Failed(ctx, "history list", query.GetError());
  if (!ctx.json && shown == 0) std::cout << "user " << uid << " has no search history\n";
  // With 250 entries and a --max of 100 this says 100 of 250. It goes to stderr so that the JSON
  // on stdout can still be parsed.
  if (shown < all) {
    std::cerr << "tarnwickdb: showed the newest " << shown << " of " << all
              << " entries (--max to show more)\n";
  }
  return kOk;
}

// Matching, order and limit are left to the table. No match is a success that prints [] as JSON
// and nothing as text. The time is stored under "time", not "create_time", so these entries cannot
// be passed to EntryText.
int Suggest(const Context& ctx, unsigned int uid, const std::string& prefix, int limit) {
  db::SearchHistoryTable table;
  std::vector<db::SearchHistory> found;
  if (!table.Suggest(found, uid, prefix, limit)) {
    return Failed(ctx, "history suggest", table.LastError());
  }
  Json::Value list(Json::arrayValue);
  for (const db::SearchHistory& rec : found) {
    Json::Value entry(Json::objectValue);
    entry["keyword"] = rec.keyword_;
    entry["time"] = static_cast<Json::Int64>(rec.create_time_);
    entry["id"] = rec.id_;
    list.append(entry);
  }
  return Print(ctx, list, [](const Json::Value& v) {
    std::string text;
    for (const Json::Value& entry : v) text += Printable(entry["keyword"].asString()) + '\n';
    return text;
  });
}

// An age as a count and a unit: 90d, 12h, 30m, 45s, 2w.
bool ParseAge(const std::string& text, long long& seconds) {
  // The shortest age is one digit and a unit. Testing the first character also refuses -5d, whose
  // sign from_chars would accept.
  if (text.size() < 2 || text[0] < '0' || text[0] > '9') return false;
  long long unit = 0;
  // A plain number ends in a digit and so falls to the default, which lets ParseBefore go on to
  // read it as epoch seconds.
  switch (text.back()) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    case 'd': unit = 86400; break;
    case 'w': unit = 7 * 86400; break;
    default: return false;
  }
  long long count = 0;
  // The range ends just before the unit letter and must be used up, so 1h30m is refused: parsing
  // stops at the h.
  const char* end = text.data() + text.size() - 1;
  const auto [stop, error] = std::from_chars(text.data(), end, count);
  if (error != std::errc() || stop != end) return false;
  // Dividing the limit first avoids an overflow in the product below. In weeks, the largest count
  // that passes is 15250284452471.
  if (count > std::numeric_limits<long long>::max() / unit) return false;
  seconds = count * unit;
  return true;
}

// TIME of --before: seconds since the epoch, or an age before now. An age
// reaching past the epoch's first second gives 1: nothing is older.
bool ParseBefore(const std::string& text, long long now, long long& time) {
  long long age = 0;
  if (ParseAge(text, age)) {
    // With now at 1000000, 1d is 86400 seconds and gives 913600, while 2w is 1209600 seconds, more
    // than now, and gives 1.
    time = age >= now ? 1 : now - age;
    return true;
  }
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, time);
  // Zero and trailing characters are refused. The output may have been changed even then, as 12x
  // leaves 12 in it, so use time only when the result is true.
  return error == std::errc() && stop == end && time >= 1;
}

// Only the form of the text is judged and the computed time is dropped. Whether an age is accepted
// does not depend on the clock, so text that passes here also parses when the command runs.
const CLI::Validator kBeforeCheck(
    [](const std::string& text) {
      long long time = 0;
      if (ParseBefore(text, static_cast<long long>(std::time(nullptr)), time)) return std::string();
      return "--before takes seconds since the epoch (1 to 9223372036854775807) or an age such "
             "as 90d (s, m, h, d, w), not '" +
             Printable(text) + "'";
    },
    std::string());

// With all set, uid is ignored and the removal covers every user.
int Prune(const Context& ctx, unsigned int uid, bool all, long long before) {
  if (const int refused = RefuseToWrite(ctx, "history prune")) return refused;
  db::SearchHistoryTable table;
  int removed = 0;
  const bool ok =
      all ? table.PruneAllBefore(before, removed) : table.PruneBefore(uid, before, removed);
  if (!ok) return Failed(ctx, "history prune", table.LastError());
  Json::Value result(Json::objectValue);
  result["removed"] = removed;
  result["before"] = static_cast<Json::Int64>(before);
  // A null uid stands for every user. The text function below captures nothing and picks its
  // wording from this field.
  result["uid"] = all ? Json::Value() : Json::Value(uid);
  return Print(ctx, result, [](const Json::Value& v) {
    return "removed " + std::to_string(v["removed"].asInt()) + " searches" +
           (v["uid"].isNull() ? std::string(" of every user")
                              : " of user " + std::to_string(v["uid"].asUInt())) +
           " made before " + std::to_string(v["before"].asInt64()) + '\n';
  });
}

}  // namespace

// Declares the commands but runs none. Each callback stores a closure in ctx.command, which Run
// calls after the parse, so ctx must outlive both. The closures share ownership of args, which
// keeps alive the strings that the options write into after this function has returned.
void AddHistoryCommands(CLI::App& app, Context& ctx) {
  // Numbers are kept as text so that the validators see exactly what was typed; Uid and Number
  // convert them when the command runs. The subcommands share one set of values, which works
  // because a single one is chosen per run.
  struct Args {
    std::string uid;
    std::string keyword;
    std::string max = "100";
    std::string list_max = "100";
    std::string time;
    std::string prefix;
    std::string limit = std::to_string(db::SearchHistoryTable::kDefaultSuggestions);
    std::string before;
    bool all = false;
  };
  auto args = std::make_shared<Args>();
  CLI::App* history = app.add_subcommand("history", "A user's search history");
  history->require_subcommand(1, 1);

  // record and prune carry --trust-schema because they are the two commands here that write.
  CLI::App* record = MayTrustSchema(
      ForUser(history, "record", "Record a search under the history's rules", args->uid), ctx);
  // Checking the size here turns an overlong or empty keyword into a usage error before any
  // database is opened.
  record->add_option("KEYWORD", args->keyword, "Searched keyword")
      ->required()
      ->check(kUtf8Check)
      ->check(SizeCheck("keyword", db::SearchHistory::kMaxKeywordBytes, false));
  record->add_option("--max", args->max, "Bound of the user's history")
      ->check(kMaxCheck)
      ->capture_default_str();
  record->add_option("--time", args->time, "Time of the search in epoch seconds (default: now)")
      ->check(kTimeCheck);
  // The work is put off because Run sets the database path only after the whole line is parsed;
  // running it here would use the default file in spite of --db.
  record->callback([&ctx, args] {
    ctx.command = [&ctx, args] {
      // Empty means that --time was not given, since kTimeCheck refuses an empty value. The clock
      // is read when the command runs.
      const long long time =
          args->time.empty() ? static_cast<long long>(std::time(nullptr)) : Number(args->time);
      return Record(ctx, Uid(args->uid), args->keyword, static_cast<int>(Number(args->max)), time);
    };
  });
  ForUser(history, "latest", "Print the user's newest entry", args->uid)->callback([&ctx, args] {
    ctx.command = [&ctx, args] { return Edge(ctx, Uid(args->uid), true); };
  });
  ForUser(history, "oldest", "Print the user's oldest entry", args->uid)->callback([&ctx, args] {
    ctx.command = [&ctx, args] { return Edge(ctx, Uid(args->uid), false); };
  });
  CLI::App* list = ForUser(history, "list", "Print the user's entries, newest first", args->uid);
  // Limits only what is shown; unlike the --max of record, it does not bound the stored history.
  list->add_option("--max", args->list_max, "Show at most this many")
      ->check(kMaxCheck)
      ->capture_default_str();
  list->callback([&ctx, args] {
    ctx.command = [&ctx, args] {
      return List(ctx, Uid(args->uid), static_cast<int>(Number(args->list_max)));
    };
  });

  CLI::App* suggest = ForUser(history, "suggest",
                              "Print the searches that begin with PREFIX, newest first", args->uid);
  // PREFIX must be given, even if as ''. No check is attached, so a prefix that ends inside a
  // multi-byte character also reaches the table.
  suggest->add_option("PREFIX", args->prefix, "Their first bytes, literally ('': any)")->required();
  static const CLI::Validator limit_check = CLI::Validator(
      [](const std::string& text) {
        const std::string max = std::to_string(db::SearchHistoryTable::kMaxSuggestions);
        // Text longer than the maximum's own digits is refused before it is converted, which also
        // rules out extra leading zeros.
        const bool digits = !text.empty() && text.size() <= max.size() &&
                            text.find_first_not_of("0123456789") == std::string::npos;
        if (digits && Number(text) >= 1 && Number(text) <= Number(max)) return std::string();
        return "--limit must be a number from 1 to " + max + ", not '" + Printable(text) + "'";
      },
      std::string());
  suggest->add_option("--limit", args->limit, "Show at most this many")
      ->check(limit_check)
      ->type_name("N")
      ->capture_default_str();
  suggest->callback([&ctx, args] {
    ctx.command = [&ctx, args] {
      return Suggest(ctx, Uid(args->uid), args->prefix, static_cast<int>(Number(args->limit)));
    };
  });

  CLI::App* prune = MayTrustSchema(
      history->add_subcommand("prune", "Remove the searches made before TIME, of one user or all"),
      ctx);
  // UID is optional here, so prune is not built with ForUser, which makes it required.
  CLI::Option* uid = prune->add_option("UID", args->uid, "User id")->check(kUidCheck);
  CLI::Option* all = prune->add_flag("--all", args->all, "Every user's");
  uid->excludes(all);
  prune->add_option("--before", args->before, "Epoch seconds, or an age such as 90d")
      ->required()
      ->type_name("TIME")
      ->check(kBeforeCheck);
  prune->callback([&ctx, args, uid] {
    // excludes rejects a UID together with --all, and this rejects having neither. The exception
    // is a parse error, so Run reports it as bad usage before a database is opened.
    if (uid->count() == 0 && !args->all) throw CLI::ValidationError("UID", "give a UID, or --all");
    ctx.command = [&ctx, args] {
      long long before = 0;
      // The result needs no test because kBeforeCheck has accepted the same text. An age is
      // counted back from this moment, not from the parse.
      ParseBefore(args->before, static_cast<long long>(std::time(nullptr)), before);
      return Prune(ctx, args->all ? 0 : Uid(args->uid), args->all, before);
    };
  });
}

}  // namespace tarnwick_tool
