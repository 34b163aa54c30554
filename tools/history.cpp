// tarnwickdb history: record, latest, oldest, list.
#include <ctime>
#include <iostream>
#include <memory>
#include <vector>

#include "db/columns.h"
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

std::string EntryText(const db::SearchHistory& rec) {
  char when[32] = "?";
  const std::time_t t = static_cast<std::time_t>(rec.create_time_);
  std::tm tm{};
  if (::gmtime_r(&t, &tm) != nullptr)
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return "#" + std::to_string(rec.id_) + "  " + when + "  " + Printable(rec.keyword_);
}

int Record(const Context& ctx, unsigned int uid, const std::string& keyword, int max,
           long long time) {
  if (const int refused = RefuseNewerSchema(ctx, "history record")) return refused;
  db::SearchHistory rec;
  rec.uid_ = uid;
  rec.keyword_ = keyword;
  rec.create_time_ = time;
  if (!rec.IsValid()) return Report(ctx, "a search needs a keyword of 1 to 1024 bytes", kUsage);
  db::SearchHistoryTable table;
  if (!table.UpdateWithTime(rec, max)) return Failed(ctx, "history record", table.LastError());
  if (ctx.json) {
    // The entry as stored: a fold keeps the id of the entry it replaced.
    db::SearchHistory stored;
    if (!table.SelectOne(stored, Condition::Equal(db::column::kUID, uid) &&
                                     Condition::Equal(db::column::kKeyword, keyword))) {
      return Failed(ctx, "history record", table.LastError());
    }
    PrintJson(EntryJson(stored));
  } else {
    std::cout << "recorded \"" << Printable(keyword) << "\" for user " << uid << '\n';
  }
  return kOk;
}

int Edge(const Context& ctx, unsigned int uid, bool latest) {
  db::SearchHistoryTable table;
  db::SearchHistory rec;
  const bool ok = latest ? table.GetLastestRecord(rec, uid) : table.GetOldestRecord(rec, uid);
  if (!ok) return Failed(ctx, latest ? "history latest" : "history oldest", table.LastError());
  const bool found = rec.uid_ != 0;
  if (ctx.json) {
    PrintJson(found ? EntryJson(rec) : Json::Value());
  } else if (found) {
    std::cout << EntryText(rec) << '\n';
  } else {
    std::cout << "user " << uid << " has no search history\n";
  }
  return kOk;
}

int List(const Context& ctx, unsigned int uid) {
  db::SearchHistoryTable table;
  std::vector<db::SearchHistory> entries;
  db::SelectOption newest_first;
  newest_first.order_by = db::column::kCreateTime;
  newest_first.ascending = false;
  if (!table.Select(entries, Condition::Equal(db::column::kUID, uid), newest_first)) {
    return Failed(ctx, "history list", table.LastError());
  }
  if (ctx.json) {
    Json::Value list(Json::arrayValue);
    for (const db::SearchHistory& rec : entries) list.append(EntryJson(rec));
    PrintJson(list);
  } else if (entries.empty()) {
    std::cout << "user " << uid << " has no search history\n";
  } else {
    for (const db::SearchHistory& rec : entries) std::cout << EntryText(rec) << '\n';
  }
  return kOk;
}

}  // namespace

void AddHistoryCommands(CLI::App& app, Context& ctx) {
  struct Args {
    std::string uid;
    std::string keyword;
    std::string max = "100";
    std::string time;
  };
  auto args = std::make_shared<Args>();
  CLI::App* history = app.add_subcommand("history", "A user's search history");
  history->require_subcommand(1, 1);

  CLI::App* record =
      ForUser(history, "record", "Record a search under the history's rules", args->uid);
  record->add_option("KEYWORD", args->keyword, "Searched keyword")->required()->check(kUtf8Check);
  record->add_option("--max", args->max, "Bound of the user's history")
      ->check(kMaxCheck)
      ->capture_default_str();
  record
      ->add_option("--time", args->time,
                   "Time of the search, in seconds since the epoch (default: now)")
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
  ForUser(history, "list", "Print the user's entries, newest first", args->uid)
      ->callback(
          [&ctx, args] { ctx.command = [&ctx, args] { return List(ctx, Uid(args->uid)); }; });
}

}  // namespace tarnwick_tool
