// The command tree: nested commands with aliases, local and persistent
// flags, argument rules, help and usage texts, suggestions for a mistyped
// command, a version flag, and shell completion. Everything runs on the main
// thread before any command starts a background task.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"

namespace quillet::cli {

class Command;

// A command's run operation. A returned error goes through the failure path
// of Execute; commands that report their own failures return success.
using RunFn = std::function<orvane::errors::Result<void>(Command& cmd, const std::vector<std::string>& args)>;

struct ArgRule {
  enum Kind { kAny, kExactly, kNone };
  Kind kind = kAny;
  int n = 0;
  static ArgRule Any() { return {}; }
  static ArgRule Exactly(int n) { return {kExactly, n}; }
  static ArgRule None() { return {kNone, 0}; }
};

struct Flag {
  enum Type { kBool, kString, kInt };
  std::string name;
  char shorthand = 0;
  Type type = kBool;
  std::string help;
  bool persistent = false;
  // The value, as parsed or defaulted.
  bool b = false;
  std::string s;
  long long i = 0;
  std::string default_text;  // how the default is shown in help; "" for none
  bool changed = false;

  // Puts the value back to its default.
  void Reset();

 private:
  friend class Command;
  bool def_b_ = false;
  std::string def_s_;
  long long def_i_ = 0;
};

class Command {
 public:
  // use: the name and, where the command takes one, an argument placeholder
  // ("config <client>").
  Command(std::string use, std::string short_help);

  Command& Long(std::string text) { long_ = std::move(text); return *this; }
  Command& Aliases(std::vector<std::string> names) { aliases_ = std::move(names); return *this; }
  Command& Args(ArgRule rule) { rule_ = rule; return *this; }
  Command& ValidArgs(std::vector<std::string> words) { valid_args_ = std::move(words); return *this; }
  Command& Run(RunFn fn) { run_ = std::move(fn); return *this; }
  Command& Hidden() { hidden_ = true; return *this; }
  // Hands every word after the command to the run operation unparsed.
  Command& RawArgs() { raw_args_ = true; return *this; }

  // Adds a subcommand and returns it.
  Command& Add(std::unique_ptr<Command> child);
  Command& Add(std::string use, std::string short_help);
  // Adds the subcommands that add(*this) adds, but only when they are first
  // needed: when one of words (their names and aliases) is looked up, or when
  // the whole list of subcommands is read (help, usage, suggestions,
  // completion, Children). They take the place among the subcommands that
  // they would have taken had add been called here, so that nothing shows
  // the difference but the work not done for a command line that needs
  // none of them.
  void AddLater(std::vector<std::string> words, std::function<void(Command&)> add);

  Flag& BoolFlag(std::string name, bool def, std::string help);
  Flag& StringFlag(std::string name, std::string def, std::string help);
  Flag& IntFlag(std::string name, long long def, std::string help);
  // Persistent flags are also flags of every command below this one.
  Flag& PersistentBoolFlag(std::string name, bool def, std::string help);
  Flag& PersistentStringFlag(std::string name, std::string def, std::string help);

  // The value of a flag of this command or a persistent flag above it.
  bool GetBool(std::string_view name) const;
  const std::string& GetString(std::string_view name) const;
  long long GetInt(std::string_view name) const;
  bool Changed(std::string_view name) const;
  Flag* FindFlag(std::string_view name);
  const Flag* FindFlag(std::string_view name) const;

  std::string Name() const;
  // "quillet settings set"
  std::string CommandPath() const;
  // The usage line: the parent path, the use text, "[flags]" when flagged.
  std::string UseLine() const;
  // Usage: line, aliases, subcommands, flags, global flags.
  std::string UsageString() const;
  // The long help (else the short help), a blank line, the usage.
  std::string HelpString() const;

  const std::string& Short() const { return short_; }
  bool Runnable() const { return static_cast<bool>(run_); }
  bool IsHidden() const { return hidden_; }
  Command* Parent() const { return parent_; }
  Command& Root();
  const std::vector<std::unique_ptr<Command>>& Children() const {
    addAllLater();
    return children_;
  }
  const std::vector<std::string>& ValidArgList() const { return valid_args_; }
  const std::vector<std::string>& AliasList() const { return aliases_; }
  const ArgRule& Rule() const { return rule_; }

  // Root only: the --version/-v flag and the text it prints
  // ("quillet " + version + "\n").
  void SetVersion(std::string version) { version_ = std::move(version); }
  // Root only: runs after the arguments have been checked, before any
  // command's run operation.
  void SetPersistentPreRun(std::function<void(Command&)> fn) { pre_run_ = std::move(fn); }
  // Root only: prints help for a command; default: HelpString on stdout.
  void SetHelpFunc(std::function<void(Command&)> fn) { help_fn_ = std::move(fn); }
  void ShowHelp();

  // The command the words lead to, or null.
  Command* FindChild(std::string_view word) const;

 private:
  friend orvane::errors::Result<void> Execute(Command& root, const std::vector<std::string>& args);
  friend class Runner;

  Flag& addFlag(Flag f, bool persistent);
  // Flags in the order help lists them: by name.
  std::vector<const Flag*> localFlags() const;
  std::vector<const Flag*> inheritedFlags() const;
  bool hasAvailableSubcommands() const;
  bool hasSubcommands() const { return !children_.empty() || !later_.empty(); }
  // Runs the AddLater operations whose words hold word, or all of them.
  void addLater(std::string_view word) const;
  void addAllLater() const;
  void runLater(size_t i) const;

  std::string use_, short_, long_;
  std::vector<std::string> aliases_;
  ArgRule rule_;
  std::vector<std::string> valid_args_;
  RunFn run_;
  bool hidden_ = false;
  bool raw_args_ = false;
  Command* parent_ = nullptr;
  // The subcommands built so far, in the order of their places; those of
  // AddLater are built on first use, from const lookups too, hence mutable.
  struct Later {
    std::vector<std::string> words;
    std::function<void(Command&)> add;
    size_t place;
  };
  mutable std::vector<std::unique_ptr<Command>> children_;
  mutable std::vector<Later> later_;
  size_t place_ = 0;          // this command's place among its parent's
  size_t next_place_ = 0;     // the place of the next subcommand added
  mutable std::optional<size_t> adding_place_;  // the place of the AddLater running
  std::vector<std::unique_ptr<Flag>> flags_;
  std::string version_;
  std::function<void(Command&)> pre_run_;
  std::function<void(Command&)> help_fn_;
};

// Runs the tree on the program's arguments (without the program name), adding
// the `help`, `completion` and hidden completion-query commands to the root.
// Help, usage and the version go to standard output; "Error: " with the
// message and the failing command's usage (or a hint, for an unknown
// command) go to standard error. Returns the error for the caller to report
// and turn into exit status 1; success covers help and version too.
orvane::errors::Result<void> Execute(Command& root, const std::vector<std::string>& args);

// The kind of Execute's error for a word that names no command of the root.
// Its message is the program's own text laid out on lines (the suggestions),
// the word quoted and escaped, so it may be printed as it stands.
extern const orvane::errors::Kind kUnknownCommand;

}  // namespace quillet::cli
