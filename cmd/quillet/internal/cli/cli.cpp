/*
 * Parses a command line against a tree of commands, runs the command it leads to, and builds help,
 * usage, suggestions and completions from the same tree. Execute hands the root to a Runner, which
 * adds the default commands, resets the flags, descends by command words, parses what is left,
 * then shows help or the version, or checks the arguments and runs the command. Parsed values live
 * in the tree's own Flag objects, where run operations look them up by name. Subcommands may wait
 * in later_ until needed, so code that lists children_ in full must first call addAllLater.
 */
#include "cmd/quillet/internal/cli/cli.h"

#include <algorithm>
#include <charconv>

#include "cmd/quillet/internal/output/output.h"
#include "pkg/strfmt/strfmt.h"

namespace quillet::cli {

const orvane::errors::Kind kUnknownCommand{"unknown command"};

using orvane::errors::Error;
using orvane::errors::Fail;
using orvane::errors::Result;
using orvane::strfmt::Quote;
using orvane::strfmt::Sprintf;

namespace {

// Lower bound for the name column in the "Available Commands" list; a longer name widens the
// column for the whole list.
constexpr size_t kMinNamePadding = 11;

std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.pop_back();
  return s;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Edit distance kept in a single row: before pass i, row[j] is the distance from the first i-1
// characters of a to the first j of b. A swap of two neighbours costs 2, so "stauts" is 2 away
// from "status".
size_t levenshtein(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // diag holds the previous pass's value one column to the left, which row[j - 1] no longer has
    // once it is overwritten; up saves the next one before row[j] changes.
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is only defined for values of unsigned char (and EOF), so a negative char must be
  // converted first.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The flag usage table: "  -h, --help   help for x", aligned on the longest
// name column, with non-zero defaults after the help text.
std::string flagUsages(const std::vector<const Flag*>& flags) {
  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  for (const Flag* f : flags) {
    // Both forms put "--" in the seventh column, so long names line up whether or not a flag has a
    // shorthand.
    std::string left = f->shorthand ? Sprintf("  -%s, --%s", std::string(1, f->shorthand), f->name)
                                    : "      --" + f->name;
    if (f->type == Flag::kString) left += " string";
    if (f->type == Flag::kInt) left += " int";
    width = std::max(width, left.size());
    std::string right = f->help;
    if (!f->default_text.empty()) right += " (default " + f->default_text + ")";
    lines.emplace_back(std::move(left), std::move(right));
  }
  std::string out;
  // Padding needs the final width, hence the second pass. With a longest left part of 21
  // characters, a 12-character "  -h, --help" gets 21 - 12 + 3 = 12 spaces.
  for (auto& [left, right] : lines) out += left + std::string(width - left.size() + 3, ' ') + right + "\n";
  return out;
}

// Stores value in the field that matches the flag's type. On a bad value it returns before
// touching the flag, so both the old value and changed stay as they were. shown is the flag as the
// user typed it, such as "-o" or "--output", and is used only in the message.
Result<void> setFlag(Flag& f, std::string_view shown, std::string_view value) {
  auto invalid = [&](std::string_view why) {
    return Fail(Sprintf("invalid argument %q for %q flag: %s", std::string(value), std::string(shown), why));
  };
  switch (f.type) {
    case Flag::kBool: {
      static const char* yes[] = {"1", "t", "T", "true", "TRUE", "True"};
      static const char* no[] = {"0", "f", "F", "false", "FALSE", "False"};
      if (std::find(std::begin(yes), std::end(yes), value) != std::end(yes)) f.b = true;
      else if (std::find(std::begin(no), std::end(no), value) != std::end(no)) f.b = false;
      else return invalid(Sprintf("parsing %q: invalid syntax", std::string(value)));
      break;
    }
    case Flag::kString:
      f.s = std::string(value);
      break;
    case Flag::kInt: {
      long long v = 0;
      std::string_view digits = value;
      // std::from_chars does not accept a leading plus sign, so "+5" is parsed as "5".
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      // Checked before the range: ptr stops after the last digit even on overflow, so a number
      // that is too long and has trailing letters is a syntax error, and only a pure number can be
      // out of range.
      if (digits.empty() || ec == std::errc::invalid_argument || ptr != digits.data() + digits.size())
        return invalid(Sprintf("parsing %q: invalid syntax", std::string(value)));
      if (ec == std::errc::result_out_of_range)
        return invalid(Sprintf("parsing %q: value out of range", std::string(value)));
      f.i = v;
      break;
    }
  }
  // Set on any successful parse, even when the given value equals the default.
  f.changed = true;
  return {};
}

Flag makeFlag(std::string name, Flag::Type type, std::string help) {
  Flag f;
  f.name = std::move(name);
  f.type = type;
  f.help = std::move(help);
  return f;
}

// The array slice passes the words after the program name up to and including the one under the
// cursor, which is what Runner::complete expects. IFS is a newline because __complete prints one
// candidate per line. With "-o default" the shell falls back to its own completion when no
// candidate comes back.
const char* kBashCompletion = R"(# bash completion for quillet
_quillet_complete() {
    local IFS=$'\n'
    COMPREPLY=($("${COMP_WORDS[0]}" __complete "${COMP_WORDS[@]:1:COMP_CWORD}" 2>/dev/null))
}
complete -o default -F _quillet_complete quillet
)";

}  // namespace

// Gives each command its own local help flag, so run can ask any command for "help" without a
// search up the tree. Name() reads use_, which the initializer list has already filled.
Command::Command(std::string use, std::string short_help) : use_(std::move(use)), short_(std::move(short_help)) {
  Flag help;
  help.name = "help";
  help.shorthand = 'h';
  help.help = "help for " + Name();
  addFlag(std::move(help), false);
}

// Takes ownership and returns a reference that stays valid as more commands are added, since the
// vector moves only the pointers. With A added at place 0, an AddLater at 1 and B at 2, commands
// built later by that AddLater all get place 1 and land between A and B.
Command& Command::Add(std::unique_ptr<Command> child) {
  child->parent_ = this;
  child->place_ = adding_place_ ? *adding_place_ : next_place_++;
  // After the subcommands of lower or equal places: in the order of Add
  // within one place.
  auto at = std::upper_bound(children_.begin(), children_.end(), child->place_,
                             [](size_t place, const auto& c) { return place < c->place_; });
  return **children_.insert(at, std::move(child));
}

void Command::AddLater(std::vector<std::string> words, std::function<void(Command&)> add) {
  // The place is reserved now, while add itself runs at some later lookup.
  later_.push_back({std::move(words), std::move(add), next_place_++});
}

void Command::runLater(size_t i) const {
  // The entry is moved out and erased before add runs, so a lookup made inside add cannot start it
  // a second time, and add may itself change later_.
  Later later = std::move(later_[i]);
  later_.erase(later_.begin() + static_cast<std::ptrdiff_t>(i));
  auto& self = const_cast<Command&>(*this);
  // The outer place is kept and restored because add may trigger another pending entry of this
  // same command while it runs.
  std::optional<size_t> outer = adding_place_;
  adding_place_ = later.place;
  later.add(self);
  adding_place_ = outer;
}

void Command::addLater(std::string_view word) const {
  // runLater erases entry i, which shifts the next one into its slot, so i advances only when
  // nothing ran. Every entry that lists the word is run, not just the first.
  for (size_t i = 0; i < later_.size();) {
    const auto& words = later_[i].words;
    if (std::find(words.begin(), words.end(), word) != words.end()) runLater(i);
    else ++i;
  }
}

void Command::addAllLater() const {
  while (!later_.empty()) runLater(0);
}

Command& Command::Add(std::string use, std::string short_help) {
  return Add(std::make_unique<Command>(std::move(use), std::move(short_help)));
}

// Also clears changed, so that Changed reports only what the current run has set.
void Flag::Reset() {
  b = def_b_;
  s = def_s_;
  i = def_i_;
  changed = false;
}

// Records the value the flag holds at this moment as its default, so a default has to be set
// before this call. The flag lives on the heap, and the returned reference survives later
// additions; callers use it to set the shorthand afterwards.
Flag& Command::addFlag(Flag f, bool persistent) {
  f.persistent = persistent;
  f.def_b_ = f.b;
  f.def_s_ = f.s;
  f.def_i_ = f.i;
  flags_.push_back(std::make_unique<Flag>(std::move(f)));
  return *flags_.back();
}

Flag& Command::BoolFlag(std::string name, bool def, std::string help) {
  Flag f = makeFlag(std::move(name), Flag::kBool, std::move(help));
  f.b = def;
  f.default_text = def ? "true" : "";
  return addFlag(std::move(f), false);
}

Flag& Command::StringFlag(std::string name, std::string def, std::string help) {
  Flag f = makeFlag(std::move(name), Flag::kString, std::move(help));
  // Must come before def is moved into f.s below.
  f.default_text = def.empty() ? "" : Quote(def);
  f.s = std::move(def);
  return addFlag(std::move(f), false);
}

Flag& Command::IntFlag(std::string name, long long def, std::string help) {
  Flag f = makeFlag(std::move(name), Flag::kInt, std::move(help));
  f.i = def;
  f.default_text = def == 0 ? "" : std::to_string(def);
  return addFlag(std::move(f), false);
}

// Registers a local flag and then marks it. That is enough, because lookups from commands below
// read persistent at the time of the search.
Flag& Command::PersistentBoolFlag(std::string name, bool def, std::string help) {
  Flag& f = BoolFlag(std::move(name), def, std::move(help));
  f.persistent = true;
  return f;
}

Flag& Command::PersistentStringFlag(std::string name, std::string def, std::string help) {
  Flag& f = StringFlag(std::move(name), std::move(def), std::move(help));
  f.persistent = true;
  return f;
}

// Looks for a long name without dashes. The command's own flags win over inherited ones, and a
// nearer ancestor wins over a farther one; flags of ancestors that are not persistent stay
// invisible. Returns null when nothing matches.
const Flag* Command::FindFlag(std::string_view name) const {
  for (const auto& f : flags_)
    if (f->name == name) return f.get();
  for (const Command* p = parent_; p != nullptr; p = p->parent_)
    for (const auto& f : p->flags_)
      if (f->persistent && f->name == name) return f.get();
  return nullptr;
}

Flag* Command::FindFlag(std::string_view name) {
  return const_cast<Flag*>(static_cast<const Command*>(this)->FindFlag(name));
}

// A name that matches no flag reads as false, just like an unset flag, so a misspelt name gives no
// error here.
bool Command::GetBool(std::string_view name) const {
  const Flag* f = FindFlag(name);
  return f != nullptr && f->b;
}

const std::string& Command::GetString(std::string_view name) const {
  // The function returns a reference, so the fallback for an unknown name needs an object that
  // outlives the call.
  static const std::string empty;
  const Flag* f = FindFlag(name);
  return f != nullptr ? f->s : empty;
}

long long Command::GetInt(std::string_view name) const {
  const Flag* f = FindFlag(name);
  return f != nullptr ? f->i : 0;
}

bool Command::Changed(std::string_view name) const {
  const Flag* f = FindFlag(name);
  return f != nullptr && f->changed;
}

// Without a space, find returns npos and substr keeps the whole text: "config <client>" gives
// "config", "status" gives "status".
std::string Command::Name() const { return use_.substr(0, use_.find(' ')); }

std::string Command::CommandPath() const {
  return parent_ != nullptr ? parent_->CommandPath() + " " + Name() : Name();
}

std::string Command::UseLine() const {
  std::string line = parent_ != nullptr ? parent_->CommandPath() + " " + use_ : use_;
  // A use text that already holds "[flags]" keeps it where it stands instead of getting a second
  // one at the end.
  if (line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

Command* Command::FindChild(std::string_view word) const {
  // Pending commands that list this word have to exist before the search below. Hidden commands
  // are found too, and the first child in place order that matches by name or alias wins.
  addLater(word);
  for (const auto& c : children_) {
    if (c->Name() == word) return c.get();
    for (const auto& a : c->aliases_)
      if (a == word) return c.get();
  }
  return nullptr;
}

bool Command::hasAvailableSubcommands() const {
  // Whether a pending command is hidden is not known until it is built, so all of them are built
  // here. UsageString and complete rely on this when they then read children_ directly.
  addAllLater();
  return std::any_of(children_.begin(), children_.end(), [](const auto& c) { return !c->hidden_; });
}

std::vector<const Flag*> Command::localFlags() const {
  std::vector<const Flag*> out;
  for (const auto& f : flags_) out.push_back(f.get());
  std::sort(out.begin(), out.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  return out;
}

std::vector<const Flag*> Command::inheritedFlags() const {
  std::vector<const Flag*> out;
  // The FindFlag test drops a flag shadowed by one of the same name on this command or a nearer
  // ancestor, so each name is listed once, with the flag that parsing would set.
  for (const Command* p = parent_; p != nullptr; p = p->parent_)
    for (const auto& f : p->flags_)
      if (f->persistent && FindFlag(f->name) == f.get()) out.push_back(f.get());
  std::sort(out.begin(), out.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  return out;
}

std::string Command::UsageString() const {
  std::string s = "Usage:";
  bool subs = hasAvailableSubcommands();
  if (Runnable()) s += "\n  " + UseLine();
  if (subs) s += "\n  " + CommandPath() + " [command]";
  if (!aliases_.empty()) s += "\n\nAliases:\n  " + Name() + ", " + join(aliases_, ", ");
  if (subs) {
    std::vector<const Command*> shown;
    // With the minimum of 11, "help" gets 7 spaces of padding plus the one separating space.
    size_t pad = kMinNamePadding;
    for (const auto& c : children_) {
      if (c->hidden_) continue;
      shown.push_back(c.get());
      pad = std::max(pad, c->Name().size());
    }
    std::sort(shown.begin(), shown.end(), [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
    s += "\n\nAvailable Commands:";
    for (const Command* c : shown) {
      std::string name = c->Name();
      s += "\n  " + name + std::string(pad - name.size(), ' ') + " " + c->short_;
    }
  }
  // Trimming removes the table's last newline, so that each section adds its own blank line in
  // front and none doubles up.
  if (auto local = localFlags(); !local.empty()) s += "\n\nFlags:\n" + trimRight(flagUsages(local));
  if (auto inherited = inheritedFlags(); !inherited.empty())
    s += "\n\nGlobal Flags:\n" + trimRight(flagUsages(inherited));
  if (subs) s += "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  return s + "\n";
}

std::string Command::HelpString() const {
  std::string s;
  std::string text = trimRight(long_.empty() ? short_ : long_);
  if (!text.empty()) s = text + "\n\n";
  // A command that neither runs nor has subcommands shows only its text. hasSubcommands counts
  // pending entries without building them.
  if (Runnable() || hasSubcommands()) s += UsageString();
  return s;
}

void Command::ShowHelp() {
  // The help function is taken from the root, so one set on a subcommand has no effect.
  Command& root = Root();
  if (root.help_fn_) root.help_fn_(*this);
  else output::WriteOut(HelpString());
}

// One run of the tree over a command line.
class Runner {
 public:
  explicit Runner(Command& root) : root_(root) {}

  // The order of the steps decides which outcome wins: an unknown command is reported before bad
  // flags, bad flags before help, and help before the argument check, so "--help" works on a
  // command whose arguments are missing.
  Result<void> run(const std::vector<std::string>& args) {
    addDefaults();
    resetFlags(root_);
    // A copy, because find removes the command words from it.
    std::vector<std::string> rest = args;
    Command* cmd = find(rest);
    // Raw commands skip flag parsing, help, the argument check and the pre-run hook, and their
    // error is returned without a message or usage being printed here.
    if (cmd->raw_args_) return cmd->run_(*cmd, rest);
    // Only the root treats a leftover word as a mistyped command. Below it the word stays a
    // positional argument, and checkArgs decides whether it is accepted.
    if (cmd == &root_ && root_.hasSubcommands()) {
      if (auto word = firstWord(*cmd, rest)) {
        Error e(kUnknownCommand, unknownCommand(rest[*word]));
        output::WriteErr("Error: " + e.Message() + "\n");
        output::WriteErr("Run '" + root_.CommandPath() + " --help' for usage.\n");
        return Fail(std::move(e));
      }
    }
    auto positional = parseFlags(*cmd, rest);
    if (!positional) return fail(*cmd, positional.error());
    if (cmd->GetBool("help")) {
      cmd->ShowHelp();
      return {};
    }
    if (cmd == &root_ && !root_.version_.empty() && cmd->GetBool("version")) {
      output::WriteOut(root_.Name() + " " + root_.version_ + "\n");
      return {};
    }
    // A command that only groups others shows its help and counts as success.
    if (!cmd->Runnable()) {
      cmd->ShowHelp();
      return {};
    }
    if (auto ok = checkArgs(*cmd, *positional); !ok) return fail(*cmd, ok.error());
    if (root_.pre_run_) root_.pre_run_(*cmd);
    if (auto ok = cmd->run_(*cmd, *positional); !ok) return fail(*cmd, ok.error());
    return {};
  }

 private:
  // Flag values persist in the tree between runs, so each run starts from the defaults. Pending
  // commands are not built for this, as their flags begin at their defaults anyway.
  static void resetFlags(Command& cmd) {
    for (auto& f : cmd.flags_) f->Reset();
    for (auto& c : cmd.children_) resetFlags(*c);
  }

  Result<void> fail(Command& cmd, const Error& e) {
    output::PrintErr("Error: %s\n", e.Message());
    output::WriteErr(cmd.UsageString() + "\n");
    return Fail(e);
  }

  // The default commands outlive this run: they capture the root, never the
  // runner.
  void addDefaults() {
    // Each default is added only when the tree has none by that name. That lets a program supply
    // its own and keeps a second Execute on the same root from adding duplicates.
    if (!root_.version_.empty() && root_.FindFlag("version") == nullptr) {
      Flag& v = root_.BoolFlag("version", false, "version for " + root_.Name());
      v.shorthand = 'v';
    }
    if (root_.FindChild("help") == nullptr) {
      root_.Add("help [command]", "Help about any command")
          .Long("Help provides help for any command in the application.\nSimply type " + root_.Name() +
                " help [path to command] for full details.")
          .Run([root = &root_](Command&, const std::vector<std::string>& words) -> Result<void> {
            Command* c = root;
            // With no words the loop does nothing and the root's help is shown. An unknown word
            // ends the walk with a message and the root's usage on standard error, yet the result
            // is still success.
            for (const auto& w : words) {
              c = c->FindChild(w);
              if (c == nullptr) {
                std::vector<std::string> quoted;
                for (const auto& q : words) quoted.push_back("`" + q + "`");
                output::WriteErr("Unknown help topic [" + join(quoted, " ") + "]\n");
                output::WriteErr(root->UsageString());
                return {};
              }
            }
            c->ShowHelp();
            return {};
          });
    }
    if (root_.FindChild("completion") == nullptr) {
      Command& completion = root_.Add("completion", "Generate the autocompletion script for the specified shell");
      completion.Long("Generate the autocompletion script for " + root_.Name() +
                      " for the specified shell.\nSee each sub-command's help for details on how to use the "
                      "generated script.\n");
      completion.Add("bash", "Generate the autocompletion script for bash")
          .Long("Generate the autocompletion script for the bash shell.\n\nTo load completions in your current "
                "shell session:\n\n\tsource <(" + root_.Name() +
                " completion bash)\n\nTo load completions for every new session, write the script to your "
                "bash-completion directory, for example:\n\n\t" + root_.Name() + " completion bash > "
                "~/.local/share/bash-completion/completions/" + root_.Name() + "\n")
          .Args(ArgRule::None())
          .Run([](Command&, const std::vector<std::string>&) -> Result<void> {
            output::WriteOut(kBashCompletion);
            return {};
          });
      // RawArgs matters here: a half-typed flag such as "--ou" must arrive as a plain word, where
      // parseFlags would reject it as unknown.
      root_.Add("__complete [words...]", "Print the completions of the last word")
          .Hidden()
          .RawArgs()
          .Run([root = &root_](Command&, const std::vector<std::string>& words) -> Result<void> {
            std::string out;
            for (const auto& c : Runner(*root).complete(words)) out += c + "\n";
            output::WriteOut(out);
            return {};
          });
    }
  }

  // True when the word is a flag of cmd that takes the next word as its value.
  static bool takesValue(const Command& cmd, std::string_view word) {
    // "--output=json" carries its value inside the word, so the next word is free.
    if (word.find('=') != std::string_view::npos) return false;
    const Flag* f = nullptr;
    if (word.starts_with("--")) {
      f = cmd.FindFlag(word.substr(2));
    } else if (word.size() == 2) {
      for (const Command* c = &cmd; c != nullptr && f == nullptr; c = c->parent_)
        for (const auto& fl : c->flags_)
          if (fl->shorthand == word[1] && (c == &cmd || fl->persistent)) f = fl.get();
    }
    // An unknown flag counts as taking no value; rejecting it is left to parseFlags.
    return f != nullptr && f->type != Flag::kBool;
  }

  // The index of the first word in args that is not a flag or a flag's value.
  static std::optional<size_t> firstWord(const Command& cmd, const std::vector<std::string>& args) {
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      // Words after "--" are arguments and are not considered as command names.
      if (a == "--") return std::nullopt;
      // A single "-" is an ordinary word, not a flag.
      if (a.size() > 1 && a[0] == '-') {
        // Steps over the value, so that in "--output json status", with output a string flag, the
        // result is 2 and not 1.
        if (takesValue(cmd, a)) ++i;
        continue;
      }
      return i;
    }
    return std::nullopt;
  }

  // Descends through the command words, removing them from args.
  Command* find(std::vector<std::string>& args) {
    Command* cmd = &root_;
    // Stops at a raw command so that the words after it are not taken as subcommands.
    while (!cmd->raw_args_) {
      // Flags are judged by the command reached so far, so the search is repeated from the start
      // after each step down.
      auto i = firstWord(*cmd, args);
      if (!i) break;
      Command* child = cmd->FindChild(args[*i]);
      if (child == nullptr) break;
      // Removes only the command word. Flags typed before it stay in args and are parsed by the
      // final command, which accepts them if they are its own or persistent above it: "--verbose
      // settings set x" leaves "--verbose x" for set.
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(*i));
      cmd = child;
    }
    return cmd;
  }

  std::string unknownCommand(const std::string& word) {
    std::string msg =
        Sprintf("unknown command %s for %q", orvane::strfmt::Escape(Quote(word)), root_.CommandPath());
    std::vector<std::string> suggestions;
    std::string typed = lower(word);
    // A suggestion may be a command that is still pending, so the whole list is built first.
    root_.addAllLater();
    for (const auto& c : root_.children_) {
      if (c->hidden_) continue;
      std::string name = lower(c->Name());
      // The prefix test catches words too short for the distance limit: "comp" is 6 edits from
      // "completion" but begins it. An empty word begins every name and so suggests all visible
      // commands.
      if (levenshtein(typed, name) <= 2 || name.starts_with(typed)) suggestions.push_back(c->Name());
    }
    if (!suggestions.empty()) {
      msg += "\n\nDid you mean this?\n";
      for (const auto& s : suggestions) msg += "\t" + s + "\n";
    }
    return msg;
  }

  // Returns the words that are neither flags nor their values, in order; flags and arguments may
  // be mixed. Values are stored in the tree as they are read, so after an error the flags before
  // the bad one remain set until the next run resets them.
  static Result<std::vector<std::string>> parseFlags(Command& cmd, const std::vector<std::string>& args) {
    std::vector<std::string> positional;
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (a == "--") {
        positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
        break;
      }
      if (a.starts_with("--")) {
        std::string body = a.substr(2);
        // Only the first "=" splits: "--set=a=b" has the name "set" and the value "a=b". Without
        // one, substr up to npos is the whole name.
        size_t eq = body.find('=');
        std::string name = body.substr(0, eq);
        Flag* f = cmd.FindFlag(name);
        if (f == nullptr) return Fail("unknown flag: --" + name);
        if (eq != std::string::npos) {
          TRY(setFlag(*f, "--" + name, body.substr(eq + 1)));
        } else if (f->type == Flag::kBool) {
          // A bare boolean flag does not take the next word, so turning it off needs the form
          // "--name=false".
          TRY(setFlag(*f, "--" + name, "true"));
        } else if (i + 1 < args.size()) {
          // The next word is taken as the value whatever it looks like, even if it begins with a
          // dash.
          TRY(setFlag(*f, "--" + name, args[++i]));
        } else {
          return Fail("flag needs an argument: --" + name);
        }
        continue;
      }
      if (a.size() > 1 && a[0] == '-') {
        // Walks a cluster of shorthands. In "-vofile", with v boolean and o a string, v is set to
        // true and the walk goes on; o then takes "file" and ends it. In "-vo file" nothing
        // follows o, so it takes the next word.
        for (size_t k = 1; k < a.size(); ++k) {
          char c = a[k];
          Flag* f = nullptr;
          // Same order as FindFlag: the command's own shorthands first, then persistent ones of
          // each ancestor, nearest first.
          for (Command* owner = &cmd; owner != nullptr && f == nullptr; owner = owner->parent_)
            for (auto& fl : owner->flags_)
              if (fl->shorthand == c && (owner == &cmd || fl->persistent)) f = fl.get();
          if (f == nullptr) return Fail(Sprintf("unknown shorthand flag: '%s' in %s", std::string(1, c), a));
          std::string shown = "-" + std::string(1, c);
          // Tested before the type, so "-v=false" works for a boolean; "-o=" gives an empty value.
          if (k + 1 < a.size() && a[k + 1] == '=') {
            TRY(setFlag(*f, shown, a.substr(k + 2)));
            break;
          }
          if (f->type == Flag::kBool) {
            TRY(setFlag(*f, shown, "true"));
            continue;
          }
          if (k + 1 < a.size()) {
            TRY(setFlag(*f, shown, a.substr(k + 1)));
          } else if (i + 1 < args.size()) {
            TRY(setFlag(*f, shown, args[++i]));
          } else {
            return Fail(Sprintf("flag needs an argument: '%s' in %s", std::string(1, c), a));
          }
          break;
        }
        continue;
      }
      positional.push_back(a);
    }
    return positional;
  }

  static Result<void> checkArgs(const Command& cmd, const std::vector<std::string>& args) {
    switch (cmd.rule_.kind) {
      case ArgRule::kAny:
        return {};
      case ArgRule::kExactly:
        if (static_cast<int>(args.size()) != cmd.rule_.n)
          return Fail(Sprintf("accepts %d arg(s), received %d", cmd.rule_.n, args.size()));
        return {};
      case ArgRule::kNone:
        // For a command that takes no arguments, an extra word is most likely a mistyped
        // subcommand, so the first one is reported in that way.
        if (!args.empty()) return Fail(Sprintf("unknown command %q for %q", args[0], cmd.CommandPath()));
        return {};
    }
    return {};
  }

  // The completions of the last word, given the words before it.
  std::vector<std::string> complete(const std::vector<std::string>& words) {
    std::string partial = words.empty() ? "" : words.back();
    Command* cmd = &root_;
    int positional = 0;
    bool value_next = false;
    bool flags_ended = false;
    // Replays the finished words to learn the state at the cursor, leaving out the last one, which
    // is still being typed. Writing the test as i + 1 keeps it correct for an empty list, where
    // size() - 1 would wrap around.
    for (size_t i = 0; i + 1 < words.size(); ++i) {
      const std::string& w = words[i];
      if (value_next) {
        value_next = false;
        continue;
      }
      if (!flags_ended && w == "--") {
        flags_ended = true;
        continue;
      }
      if (!flags_ended && w.size() > 1 && w[0] == '-') {
        value_next = takesValue(*cmd, w);
        continue;
      }
      // Command names are recognised only before the first argument, as in find, which stops at
      // the first word that is not a command.
      if (positional == 0 && !flags_ended) {
        if (Command* child = cmd->FindChild(w)) {
          cmd = child;
          continue;
        }
      }
      ++positional;
    }
    std::vector<std::string> out;
    // The cursor stands on a flag's value, for which the tree has no candidates.
    if (value_next) return out;
    auto offer = [&](const std::string& candidate) {
      if (candidate.starts_with(partial)) out.push_back(candidate);
    };
    if (!flags_ended && partial.starts_with("-")) {
      for (const Flag* f : cmd->localFlags()) offer("--" + f->name);
      for (const Flag* f : cmd->inheritedFlags()) offer("--" + f->name);
      return out;
    }
    // Where visible subcommands exist, only their names are offered, not the command's valid
    // arguments.
    if (positional == 0 && cmd->hasAvailableSubcommands()) {
      std::vector<std::string> names;
      for (const auto& c : cmd->children_)
        if (!c->hidden_) names.push_back(c->Name());
      std::sort(names.begin(), names.end());
      for (const auto& n : names) offer(n);
      return out;
    }
    // Under an exact count, words are offered only while one is still wanted: with n = 1 and one
    // argument already typed, nothing more is suggested.
    if (cmd->rule_.kind != ArgRule::kExactly || positional < cmd->rule_.n)
      for (const auto& v : cmd->valid_args_) offer(v);
    return out;
  }

  // Held by reference, so the tree must outlive the Runner, and flag values remain readable in it
  // after the run.
  Command& root_;
};

Result<void> Execute(Command& root, const std::vector<std::string>& args) { return Runner(root).run(args); }

}  // namespace quillet::cli
