// tarnwickdb bookmark: add, list, delete, export, import.
#include "db/bookmark.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>

#include "db/columns.h"
#include "db/json.h"
#include "tool.h"

namespace tarnwick_tool {

namespace {

namespace db = tarnwick::db;
using pelldbquery::Condition;

// Which part of `rec` breaks the library's rule (Bookmark::IsValid, which
// decides), with the field and its bound.
std::string WhyNotValid(const db::Bookmark& rec) {
  const std::size_t name = rec.GetName().size();
  const std::size_t keyword = rec.GetKeyword().size();
  const std::size_t written = db::json::ToString(rec.GetCriteria()).size();
  auto bound = [](const std::string& field, std::size_t max, std::size_t size) {
    return "a bookmark " + field + " holds at most " + std::to_string(max) +
           " bytes; this one has " + std::to_string(size);
  };
  if (name == 0) return "a bookmark name is never empty";
  if (name > db::Bookmark::kMaxNameBytes) return bound("name", db::Bookmark::kMaxNameBytes, name);
  if (keyword > db::Bookmark::kMaxKeywordBytes) {
    return bound("keyword", db::Bookmark::kMaxKeywordBytes, keyword);
  }
  if (keyword == 0 && rec.GetCriteria().empty()) {
    return "a bookmark needs a keyword, or criteria that are not empty";
  }
  if (written > db::Bookmark::kMaxCriteriaBytes) {
    return "bookmark criteria hold at most " + std::to_string(db::Bookmark::kMaxCriteriaBytes) +
           " bytes as JSON text; these have " + std::to_string(written);
  }
  return "the bookmark is not valid";
}

int Add(const Context& ctx, unsigned int uid, const std::string& name, const std::string& keyword,
        const std::string& criteria_text) {
  Json::Value criteria(Json::arrayValue);
  if (const int refused = RefuseToWrite(ctx, "bookmark add")) return refused;
  // The argument's check has read it once; never store anything else.
  if (!criteria_text.empty() && !db::json::FromString(criteria, criteria_text)) {
    return Report(ctx, "criteria cannot be read: " + Printable(criteria_text), kUsage);
  }
  // The library stores deeper criteria than the tool can wrap.
  if (Depth(criteria) > kMaxCriteriaDepth) {
    return Report(ctx,
                  "bookmark criteria nest at most " + std::to_string(kMaxCriteriaDepth) +
                      " levels deep, so that an export can hold them in its list; these nest " +
                      std::to_string(Depth(criteria)),
                  kUsage);
  }
  db::Bookmark rec;
  rec.SetUID(uid).SetName(name).SetKeyword(keyword).SetCriteria(criteria);
  if (!rec.IsValid()) return Report(ctx, WhyNotValid(rec), kUsage);
  db::BookmarkTable table;
  if (!table.AddEntry(rec)) return Failed(ctx, "bookmark add", table.LastError());
  Json::Value value(Json::objectValue);
  value["uid"] = uid;
  value["name"] = name;
  value["keyword"] = keyword;
  value["criteria"] = criteria;
  return Print(ctx, value, [](const Json::Value& v) {
    return "added bookmark \"" + Printable(v["name"].asString()) + "\" for user " +
           std::to_string(v["uid"].asUInt()) + '\n';
  });
}

// Gives each name of `list` that is not UTF-8 its repaired form, unique in
// the list: the names that are UTF-8 keep theirs, the others follow in the
// list's order. Returns how many it repaired.
int RepairNames(Json::Value& list) {
  std::set<std::string> taken;
  for (const Json::Value& entry : list) {
    const std::string name = entry["name"].asString();
    if (db::json::ValidUtf8(name) == name) taken.insert(name);
  }
  int repaired = 0;
  for (Json::Value& entry : list) {
    const std::string name = entry["name"].asString();
    const std::string base = db::json::ValidUtf8(name);
    if (base == name) continue;
    std::string unique = base;
    for (int n = 2; taken.count(unique) != 0; ++n) unique = base + " (" + std::to_string(n) + ")";
    taken.insert(unique);
    entry["name"] = unique;
    ++repaired;
  }
  return repaired;
}

// The list as GetEntry gives it: JSON with --json and for export, one line
// per bookmark otherwise.
int List(const Context& ctx, unsigned int uid, bool as_json) {
  db::BookmarkTable table;
  Json::Value list(Json::arrayValue);
  try {
    if (!table.GetEntry(uid, list)) return Failed(ctx, "bookmark list", table.LastError());
  } catch (const tarnwick::Error& e) {
    if (e.code() != tarnwick::Error::kInvalidRecord) throw;
    return Report(ctx,
                  "error 1100: " + std::string(e.what()) +
                      " (a stored bookmark cannot be read; `tarnwickdb check` names it)",
                  kBrokenRule, static_cast<int>(e.code()));
  }
  // JSON text is UTF-8: a stored name that is not is written repaired,
  // and made unique as criteria member names are (" (2)", ...), so that an
  // import gets every bookmark back. Text escapes the stored bytes instead.
  const int repaired = as_json ? RepairNames(list) : 0;
  if (as_json) {
    for (Json::Value& entry : list) entry["uid"] = uid;
  }
  Context out = ctx;
  out.json = as_json;
  const int exit = Print(out, list, [uid](const Json::Value& v) {
    if (v.empty()) return "user " + std::to_string(uid) + " has no bookmarks\n";
    std::string text;
    for (const Json::Value& entry : v) {
      text += '"' + Printable(entry["name"].asString()) + "\"  keyword \"" +
              Printable(entry["keyword"].asString()) + "\"  criteria " +
              db::json::ToString(entry["criteria"]) + '\n';
    }
    return text;
  });
  if (exit == kOk && repaired > 0) {
    std::cerr << "tarnwickdb: " << repaired
              << (repaired == 1 ? " stored bookmark name was" : " stored bookmark names were")
              << " not UTF-8 and " << (repaired == 1 ? "is" : "are")
              << " written repaired (U+FFFD, with \" (2)\", ... where names met); an import "
                 "stores them under those names\n";
  }
  return exit;
}

// Counts and deletes in one transaction, so the count is what was deleted.
int Delete(const Context& ctx, unsigned int uid, const std::string& name, bool all) {
  if (const int refused = RefuseToWrite(ctx, "bookmark delete")) return refused;
  db::BookmarkTable table;
  pelldbquery::Transaction transaction(db::DBSession::Instance().session_);
  if (!transaction.Begin()) return Failed(ctx, "bookmark delete", transaction.GetError());
  const Condition which =
      all ? Condition::Equal(db::column::kUID, uid)
          : Condition::Equal(db::column::kUID, uid) && Condition::Equal(db::column::kName, name);
  const int count = table.Count(which);
  if (!table.LastError().empty() || !table.DelEntry(uid, all ? std::string() : name) ||
      !transaction.Commit()) {
    const std::string error =
        table.LastError().empty() ? transaction.GetError() : table.LastError();
    return Failed(ctx, "bookmark delete", error);
  }
  Json::Value value(Json::objectValue);
  value["uid"] = uid;
  if (!all) value["name"] = name;
  value["deleted"] = count;
  return Print(ctx, value, [](const Json::Value& v) {
    const std::string user = std::to_string(v["uid"].asUInt());
    const int deleted = v["deleted"].asInt();
    if (!v.isMember("name")) {
      return "deleted " + std::to_string(deleted) + (deleted == 1 ? " bookmark" : " bookmarks") +
             " of user " + user + '\n';
    }
    const std::string name = "\"" + Printable(v["name"].asString()) + "\"";
    return deleted == 0 ? "user " + user + " has no bookmark " + name + '\n'
                        : "deleted bookmark " + name + " of user " + user + '\n';
  });
}

// The texts of the elements of `text`, strict JSON (json::IsStrict); false
// when its root is not a list.
bool SplitList(const std::string& text, std::vector<std::string>& elements) {
  std::size_t at = text.find_first_not_of(" \t\r\n");
  if (at == std::string::npos || text[at] != '[') return false;
  int depth = 0;
  bool in_string = false;
  std::size_t start = at + 1;
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    } else if (depth == 0 && (c == ',' || c == ']')) {  // at the list's own level
      const std::string element = text.substr(start, i - start);
      if (element.find_first_not_of(" \t\r\n") != std::string::npos) elements.push_back(element);
      start = i + 1;
      if (c == ']') break;
    }
  }
  return true;
}

// What an import reads at most: 100 bookmarks at their bounds, every byte
// written as a \u escape, fit with room to spare.
constexpr std::size_t kMaxImportBytes = 8u << 20;

// Adds each bookmark of an exported list through AddEntry, so the limit
// and unique names hold; each refusal is reported. 0 when every bookmark
// was added, 1 when any was refused.
int Import(const Context& ctx, unsigned int uid, const std::string& file) {
  if (const int refused = RefuseToWrite(ctx, "bookmark import")) return refused;
  // Read up to the bound, never whole: a user holds at most 100
  // bookmarks, each within its bounds.
  std::string text;
  {
    std::ifstream named;
    if (file != "-") {
      std::error_code ec;
      if (std::filesystem::is_directory(file, ec)) {
        return Report(ctx, "cannot read " + Printable(file) + ": it is a directory", kUsage);
      }
      named.open(file, std::ios::binary);
      if (!named) {
        return Report(ctx, "cannot read " + Printable(file) + ": " + std::strerror(errno), kUsage);
      }
    }
    std::istream& in = file == "-" ? std::cin : named;
    char chunk[65536];
    while (text.size() <= kMaxImportBytes && in.read(chunk, sizeof chunk).gcount() > 0) {
      text.append(chunk, static_cast<std::size_t>(in.gcount()));
    }
    if (text.size() > kMaxImportBytes) {
      return Report(ctx,
                    Printable(file) + " is larger than " + std::to_string(kMaxImportBytes >> 20) +
                        " MiB, more than a user's 100 bookmarks at their bounds take",
                    kUsage);
    }
  }
  // Each element read apart, so that one JsonCpp cannot read (strict JSON
  // with a number beyond a double's range) is refused like any other.
  std::vector<std::string> elements;
  if (!db::json::IsStrict(text) || !SplitList(text, elements)) {
    return Report(ctx, Printable(file) + " is not a JSON list of bookmarks", kUsage);
  }

  db::BookmarkTable table;
  Json::Value refused(Json::arrayValue);
  int added = 0;
  for (Json::ArrayIndex i = 0; i < elements.size(); ++i) {
    Json::Value entry;
    const bool readable = db::json::FromString(entry, elements[i]);
    std::string name;
    std::string why;
    int code = 0;
    const bool named = entry.isObject() && entry["name"].isString();
    const bool shaped = named && entry["keyword"].isString();
    // A refusal names the bookmark whenever it has a name.
    if (named) name = entry["name"].asString();
    if (!readable) {
      why = "holds a number beyond the range of a double (about 1.8e308), which cannot be stored";
    } else if (!shaped) {
      why = "not a bookmark: an object of a name, a keyword and criteria";
    } else {
      db::Bookmark rec;
      rec.SetUID(uid).SetName(name).SetKeyword(entry["keyword"].asString());
      rec.SetCriteria(entry.isMember("criteria") ? entry["criteria"]
                                                 : Json::Value(Json::arrayValue));
      // The rules checked here first, in AddEntry's order, so that a long
      // list of refusals writes no log line each; AddEntry checks them
      // again in its transaction.
      const Condition user = Condition::Equal(db::column::kUID, uid);
      // (The list's own depth bound keeps the criteria within the tool's.)
      if (!rec.IsValid()) {
        why = WhyNotValid(rec);
        code = tarnwick::Error::kInvalidRecord;
      } else if (table.Count(user) >= db::BookmarkTable::kMaxBookmarkNum) {
        code = tarnwick::Error::kBookmarkLimit;
      } else if (table.Count(user && Condition::Equal(db::column::kName, name)) > 0) {
        code = tarnwick::Error::kBookmarkNameTaken;
      }
      if (code != 0) {
        if (why.empty())
          why = tarnwick::Error(static_cast<tarnwick::Error::ErrorCode>(code)).what();
      } else {
        try {
          if (table.AddEntry(rec)) {
            ++added;
            continue;
          }
          why = table.LastError();
        } catch (const tarnwick::Error& e) {
          why = e.what();
          code = static_cast<int>(e.code());
        }
      }
    }
    Json::Value refusal(Json::objectValue);
    refusal["index"] = i;
    refusal["name"] = name;
    refusal["error"] = why;
    if (code != 0) refusal["library_code"] = code;
    refused.append(refusal);
  }

  Json::Value value(Json::objectValue);
  value["uid"] = uid;
  value["imported"] = added;
  value["refused"] = refused;
  const std::size_t total = elements.size();
  const int printed = Print(ctx, value, [total](const Json::Value& v) {
    std::string text;
    for (const Json::Value& refusal : v["refused"]) {
      text += "refused #" + std::to_string(refusal["index"].asUInt()) + " \"" +
              Printable(refusal["name"].asString()) + "\": " + refusal["error"].asString() +
              (refusal.isMember("library_code")
                   ? " (error " + std::to_string(refusal["library_code"].asInt()) + ")"
                   : "") +
              '\n';
    }
    return text + "imported " + std::to_string(v["imported"].asInt()) + " of " +
           std::to_string(total) + " bookmarks for user " + std::to_string(v["uid"].asUInt()) +
           '\n';
  });
  return printed != kOk ? printed : refused.empty() ? kOk : kFailed;
}

}  // namespace

void AddBookmarkCommands(CLI::App& app, Context& ctx) {
  struct Args {
    std::string uid;
    std::string name;
    std::string keyword;
    std::string criteria;
    std::string file;
    bool all = false;
  };
  auto args = std::make_shared<Args>();
  CLI::App* bookmark = app.add_subcommand("bookmark", "A user's bookmarks");
  bookmark->require_subcommand(1, 1);

  CLI::App* add = MayTrustSchema(ForUser(bookmark, "add", "Add a bookmark", args->uid), ctx);
  add->add_option("NAME", args->name, "Bookmark name, unique per user")
      ->required()
      ->check(kUtf8Check)
      ->check(SizeCheck("bookmark name", db::Bookmark::kMaxNameBytes, false));
  add->add_option("KEYWORD", args->keyword, "Saved keyword")
      ->required()
      ->check(kUtf8Check)
      ->check(SizeCheck("bookmark keyword", db::Bookmark::kMaxKeywordBytes, true));
  add->add_option("CRITERIA_JSON", args->criteria, "Saved criteria as JSON (default: [])")
      ->check(kJsonCheck);
  add->callback([&ctx, args] {
    ctx.command = [&ctx, args] {
      return Add(ctx, Uid(args->uid), args->name, args->keyword, args->criteria);
    };
  });

  ForUser(bookmark, "list", "Print the user's bookmarks (JSON with --json)", args->uid)
      ->callback([&ctx, args] {
        ctx.command = [&ctx, args] { return List(ctx, Uid(args->uid), ctx.json); };
      });

  CLI::App* remove = MayTrustSchema(
      ForUser(bookmark, "delete", "Delete one bookmark, or all with --all", args->uid), ctx);
  CLI::Option* name = remove->add_option("NAME", args->name, "Bookmark name")->check(kUtf8Check);
  CLI::Option* all = remove->add_flag("--all", args->all, "Delete every bookmark of the user");
  name->excludes(all);
  remove->callback([&ctx, args, name] {
    if (name->count() == 0 && !args->all)
      throw CLI::ValidationError("NAME", "give a NAME, or --all");
    if (!args->all && args->name.empty()) {
      throw CLI::ValidationError("NAME",
                                 "a bookmark name is never empty (--all deletes every one)");
    }
    ctx.command = [&ctx, args] { return Delete(ctx, Uid(args->uid), args->name, args->all); };
  });

  ForUser(bookmark, "export", "Print the user's bookmarks as a JSON list for import", args->uid)
      ->callback(
          [&ctx, args] { ctx.command = [&ctx, args] { return List(ctx, Uid(args->uid), true); }; });
  CLI::App* import = MayTrustSchema(
      ForUser(bookmark, "import", "Add the bookmarks of an exported list", args->uid), ctx);
  import->add_option("FILE", args->file, "The list, as export prints it ('-': standard input)")
      ->required();
  import->callback([&ctx, args] {
    ctx.command = [&ctx, args] { return Import(ctx, Uid(args->uid), args->file);
};
}  // namespace tarnwick_tool
);
}

}  // namespace tarnwick_tool
