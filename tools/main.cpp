// tarnwickdb: inspects, checks and repairs the per-user state in a package
// database, through the library's own table classes.
//
// Exit codes: 0 success; 1 an operation failed or check found problems;
// 2 bad usage or input (nothing is changed); 3 a broken rule
// (tarnwick::Error, with its code).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "db/json.h"
#include "db/session.h"
#include "tool.h"

namespace tarnwick_tool {
namespace {

namespace db = tarnwick::db;

// The database file: --db, then TARNWICK_DB, then the library's default.
struct DbChoice {
  std::string path;
  const char* source;
};

DbChoice ChooseDb(const CLI::Option& flag, const std::string& option) {
  if (flag.count() > 0) return {option, "--db"};
  const char* env = std::getenv("TARNWICK_DB");
  if (env != nullptr) return {env, "TARNWICK_DB"};
  return {db::DBSession::DefaultPath(), "the built-in default"};
}

// What to do about a database file that cannot be opened.
const char* OpenHint(pelldbquery::Session::Failure failure) {
  using Failure = pelldbquery::Session::Failure;
  switch (failure) {
    case Failure::kMissing: return "`tarnwickdb init` creates it";
    case Failure::kNotADatabase:
      return "it is not a database: restore it from a backup, or move it away and run "
             "`tarnwickdb init`";
    case Failure::kNotAFile: return "name the database file itself with --db or TARNWICK_DB";
    case Failure::kLocked: return "another process holds it locked; try again once it is done";
    case Failure::kPermission: return "run as a user who may read and write it and its folder";
    case Failure::kNone:
    case Failure::kOther: break;
  }
  return "see the system log";
}

// The edit distance of two words, for suggesting a command.
std::size_t Distance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// " (did you mean 'bookmark'?)" for a word at most two edits from one of
// `names`; empty otherwise.
std::string Nearest(const std::string& word, const std::vector<std::string>& names) {
  std::string best;
  std::size_t distance = 3;
  for (const std::string& name : names) {
    const std::size_t d = Distance(word, name);
    if (d < distance) {
      distance = d;
      best = name;
    }
  }
  return best.empty() ? std::string() : " (did you mean '" + best + "'?)";
}

// For a word meant as one of `level`'s commands.
std::string Suggestion(const CLI::App& level, const std::string& word) {
  std::vector<std::string> names;
  for (const CLI::App* sub : level.get_subcommands({})) names.push_back(sub->get_name());
  return Nearest(word, names);
}

// For a word meant as an option of `level` or of the top.
std::string OptionSuggestion(const CLI::App& level, const CLI::App& top, const std::string& word) {
  std::vector<std::string> names;
  for (const CLI::App* app : {&level, &top}) {
    for (const CLI::Option* option : app->get_options()) {
      for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
    }
  }
  return Nearest(word, names);
}

// Help in the tool's words: positionals without a type, options with
// what they take, and the global options on every command's page.
void TidyHelp(CLI::App& app, const std::string& global) {
  for (CLI::Option* option : app.get_options()) {
    if (option->get_positional()) {
      option->type_name("");
    } else if (option->get_name() == "--max") {
      option->type_name("N");
    } else if (option->get_name() == "--time") {
      option->type_name("SECONDS");
    } else if (option->get_name() == "--db") {
      option->type_name("FILE");
    }
  }
  for (CLI::App* sub : app.get_subcommands({})) {
    sub->footer(global);
    TidyHelp(*sub, global);
  }
}

// CLI11's words for an error, in the tool's.
std::string InOwnWords(std::string text) {
  const std::string at_most = ": At Most 1 required but received ";
  const std::size_t at = text.find(at_most);
  if (at != std::string::npos) return text.substr(0, at) + " may be given only once";
  return text;
}

// CLI11 says "A subcommand is required" for a word it does not know; name
// the word instead, with the commands it was looked up among.
std::string UsageText(const CLI::App& app, const CLI::ParseError& e) {
  const CLI::App* parent = &app;
  std::string path;
  for (;;) {
    const auto chosen = parent->get_subcommands();
    if (chosen.empty()) break;
    parent = chosen.front();
    path += parent->get_name() + " ";
  }
  // An option that no level takes, named with the nearest one.
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    for (const CLI::App* level : {parent, &app}) {
      for (const std::string& word : level->remaining()) {
        if (word.rfind("--", 0) == 0 && word.size() > 2) {
          const std::string option = word.substr(0, word.find('='));
          // The command's own option, given before the command's name:
          // only the global options go anywhere on the line.
          if (parent != &app && parent->get_option_no_throw(option) != nullptr) {
            path.pop_back();
            return "'" + Printable(option) + "' is an option of '" + path +
                   "': give it after the command";
          }
          return "unknown option '" + Printable(option) + "'" +
                 OptionSuggestion(*parent, app, option);
        }
      }
    }
  }
  // Words a subcommand does not take fall through to the top.
  if (parent->get_subcommands({}).empty()) return InOwnWords(e.what());
  for (const CLI::App* level : {parent, &app}) {
    for (const std::string& word : level->remaining()) {
      if (!word.empty() && word[0] != '-')
        return "unknown command '" + path + Printable(word) + "'" + Suggestion(*parent, word);
    }
  }
  if (dynamic_cast<const CLI::RequiredError*>(&e) == nullptr) return InOwnWords(e.what());
  std::string names;
  for (const CLI::App* sub : parent->get_subcommands({})) {
    names += (names.empty() ? "" : ", ") + sub->get_name();
  }
  if (path.empty()) return "a command is required: " + names;
  path.pop_back();
  return "'" + path + "' needs a command: " + names;
}

int Run(int argc, char** argv) {
  Context ctx;
  CLI::App app("Inspects, checks and repairs the per-user state of the Tarnwick search package.",
               "tarnwickdb");
  std::string db_option;
  CLI::Option* db_flag =
      app.add_option("--db", db_option, "Database file (default: $TARNWICK_DB, else built-in)");
  app.add_flag("--json", ctx.json, "Print JSON, and errors as JSON on stderr");
  app.get_formatter()->column_width(24);
  // Known before the parse, which prints the version as it meets it.
  bool json = false;
  for (int i = 1; i < argc; ++i) json = json || std::strcmp(argv[i], "--json") == 0;
  app.set_version_flag("--version", [json] {
    if (json) {
      Json::Value value(Json::objectValue);
      value["tool"] = TARNWICK_VERSION;
      value["schema_version"] = ReferenceSchemaVersion();
      return tarnwick::db::json::ToString(value);
    }
    return std::string("tarnwickdb " TARNWICK_VERSION " (schema version ") +
           std::to_string(ReferenceSchemaVersion()) + ")";
  });
  app.footer([&] {
    const DbChoice db = ChooseDb(*db_flag, db_option);
    // Paragraphs apart, for the manual page.
    return "Database: " + db.path + " (" + db.source +
           ")\n\nExit codes: 0 done; 1 an operation failed or check found problems;\n"
           "2 bad usage or input; 3 a broken rule (its code is printed).";
  });
  app.require_subcommand(1, 1);
  app.fallthrough();  // --db and --json may follow the subcommand
  AddSupportCommands(app, ctx);
  AddHistoryCommands(app, ctx);
  AddBookmarkCommands(app, ctx);
  TidyHelp(app,
           "Global options, anywhere on the line:\n"
           "  --db FILE   the database (default: $TARNWICK_DB, else the built-in one)\n"
           "  --json      print JSON, and errors as JSON on stderr");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    ctx.json = json;
    return Report(ctx, UsageText(app, e) + " (see --help)", kUsage);
  }
  const DbChoice db = ChooseDb(*db_flag, db_option);
  // An empty value (an unset variable in a script) must not select the
  // built-in file, which is the production one in a release build.
  if (db.path.empty()) {
    return Report(ctx, std::string("the database named by ") + db.source + " is empty", kUsage);
  }
  // Never a URI. (Nothing opens a FIFO or a device: the library refuses
  // them as not a database file, 1101, and so do check and backup.)
  db::DBSession::SetDefaultPath(PlainPath(db.path));
  try {
    return ctx.command();
  } catch (const tarnwick::Error& e) {
    std::string text = "error " + std::to_string(static_cast<int>(e.code())) + ": " + e.what();
    if (e.code() == tarnwick::Error::kSessionNotUsable) {
      text += std::string(" (") + OpenHint(db::DBSession::LastFailure());
      // Whoever did not choose the file may not know how to.
      if (db.source == std::string("the built-in default")) {
        text += "; the built-in default was used: choose the file with --db or TARNWICK_DB";
      }
      text += ")";
    }
    return Report(ctx, text, kBrokenRule, static_cast<int>(e.code()));
  } catch (const std::exception& e) {
    // A row the library cannot read, for one.
    return Report(ctx, e.what(), kFailed);
  }
}

}  // namespace
}  // namespace tarnwick_tool

int main(int argc, char** argv) {
  int exit = tarnwick_tool::Run(argc, argv);
  // Output that could not be written is a failure, whatever the command
  // did: a full disk or a closed pipe must not pass for a listing.
  errno = 0;
  const bool written = std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
  const bool closed = std::fclose(stdout) == 0;
  if ((!written || !closed) && exit == tarnwick_tool::kOk) {
    std::fprintf(stderr, "tarnwickdb: cannot write the output: %s\n",
                 errno != 0 ? std::strerror(errno) : "write error");
    exit = tarnwick_tool::kFailed;
  }
  return exit;
}
