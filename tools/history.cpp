// tarnwickdb history: record, latest, oldest, list.
#include <ctime>
#include <iostream>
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

Json::Value EntryJson(const db::SearchHistory& rec) {
  Json::Value value(Json::objectValue);
  value["id"] = rec.id_;
  value["uid"] = rec.uid_;
  value["keyword"] = rec.keyword_;
  value["create_time"] = static_cast<Json::Int64>(rec.create_time_);
  return value;
}

// One line of text for an entry as EntryJson gives it.
std::string EntryText(const Json::Value& entry) {
  char when[32] = "?";
  const std::time_t t = static_cast<std::time_t>(entry["create_time"].asInt64());
  std::tm tm{};
  if (::gmtime_r(&t, &tm) != nullptr)
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return "#" + std::to_string(entry["id"].asInt()) + "  " + when + "  " +
         Printable(entry["keyword"].asString()) + '\n';
}

int Record(const Context& ctx, unsigned int uid, const std::string& keyword, int max,
           long long time) {
  if (const int refused = RefuseToWrite(ctx, "history record")) return refused;
  db::SearchHistory rec;
  rec.uid_ = uid;
  rec.keyword_ = keyword;
  rec.create_time_ = time;
  if (!rec.IsValid()) return Report(ctx, "a search needs a keyword of 1 to 1024 bytes", kUsage);
  db::SearchHistoryTable table;
  if (!table.UpdateWithTime(rec, max)) return Failed(ctx, "history record", table.LastError());
  // The entry as stored: a fold keeps the id of the entry it replaced.
  db::SearchHistory stored;
  if (!table.SelectOne(stored, Condition::Equal(db::column::kUID, uid) &&
                                   Condition::Equal(db::column::kKeyword, keyword))) {
    return Failed(ctx, "history record", table.LastError());
  }
  return Print(ctx, EntryJson(stored), [](const Json::Value& v) {
    return "recorded \"" + Printable(v["keyword"].asString()) + "\" for user " +
           std::to_string(v["uid"].asUInt()) + '\n';
  });
}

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
  const int all = table.Count(user);
  if (!table.LastError().empty()) return Failed(ctx, "history list", table.LastError());
  db::SearchHistory rec;
  pelldbquery::SelectQuery query(db::DBSession::Instance().session_,
                                 db::SearchHistoryTable::kTableName);
  query.Where(user)
      .OrderBy(db::column::kCreateTime, pelldbquery::SelectBase::kDescending)
      .Limit(max)
      .Into(rec);
  if (!query.ExecuteWithoutPreFetch()) return Failed(ctx, "history list", query.GetError());
  int shown = 0;
  if (ctx.json) std::cout << '[';
  while (query.Fetch()) {
    if (ctx.json) {
      std::cout << (shown > 0 ? "," : "") << db::json::ToString(EntryJson(rec));
    } else {
      std::cout << EntryText(EntryJson(rec));
    }
    ++shown;
  }
  if (ctx.json) std::cout << "]\n";
  if (!query.GetError().empty()) return Failed(ctx, "history list", query.GetError());
  if (!ctx.json && shown == 0) std::cout << "user " << uid << " has no search history\n";
  if (shown < all) {
    std::cerr << "tarnwickdb: showed the newest " << shown << " of " << all
              << " entries (--max to show more)\n";
  }
  return kOk;
}

}  // namespace

void AddHistoryCommands(CLI::App& app, Context& ctx) {
  struct Args {
    std::string uid;
    std::string keyword;
    std::string max = "100";
    std::string list_max = "100";
    std::string time;
  };
  auto args = std::make_shared<Args>();
  CLI::App* history = app.add_subcommand("history", "A user's search history");
  history->require_subcommand(1, 1);

  CLI::App* record = MayTrustSchema(
      ForUser(history, "record", "Record a search under the history's rules", args->uid), ctx);
  record->add_option("KEYWORD", args->keyword, "Searched keyword")
      ->required()
      ->check(kUtf8Check)
      ->check(SizeCheck("keyword", db::SearchHistory::kMaxKeywordBytes, false));
  record->add_option("--max", args->max, "Bound of the user's history")
      ->check(kMaxCheck)
      ->capture_default_str();
  record->add_option("--time", args->time, "Time of the search in epoch seconds (default: now)")
      ->check(kTimeCheck);
  record->callback([&ctx, args] {
    ctx.command = [&ctx, args] {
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
  list->add_option("--max", args->list_max, "Show at most this many")
      ->check(kMaxCheck)
      ->capture_default_str();
  list->callback([&ctx, args] {
    ctx.command = [&ctx, args] {
      return List(ctx, Uid(args->uid), static_cast<int>(Number(args->list_max)));
    };
  });
}

}  // namespace tarnwick_tool
