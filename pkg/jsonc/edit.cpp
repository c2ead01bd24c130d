// Edits by splicing. New members follow the layout of the members beside
// them; a removal takes out exactly what an addition put in: the member's
// line break and indentation, the member, and the comma that separated it.
#include <algorithm>
#include <numeric>

#include "pkg/jsonc/grammar.h"
#include "pkg/jsonc/jsonc.h"
#include "pkg/jsonwriter/jsonwriter.h"

namespace orvane::jsonc {
namespace {

using errors::Fail;
using errors::Result;

bool isBlank(char c) { return IsBlank(static_cast<unsigned char>(c)); }
bool isIndent(char c) { return c == ' ' || c == '\t'; }
bool isBreak(char c) { return c == '\n' || c == '\r'; }

// How the members of one object are laid out.
struct Layout {
  bool multiline = true;    // one member a line
  std::string newline = "\n";
  std::string indent;       // of a member's line
  std::string unit = "  ";  // one level deeper
  std::string separator;    // on one line: what stands between a comma and the next key
  std::string colon = ": ";
};

// The blanks and tabs that begin the line holding pos.
std::string_view lineIndent(std::string_view t, size_t pos) {
  size_t start = pos;
  while (start > 0 && !isBreak(t[start - 1])) --start;
  size_t end = start;
  while (end < t.size() && isIndent(t[end])) ++end;
  return t.substr(start, end - start);
}

// Where a member's lead begins: the blanks before its key and, when the key
// begins its line, the line break before them.
size_t leadStart(std::string_view t, size_t key) {
  size_t p = key;
  while (p > 0 && isIndent(t[p - 1])) --p;
  if (p > 0 && t[p - 1] == '\n') --p;
  if (p > 0 && t[p - 1] == '\r') --p;
  return p;
}

// Past the blanks and the comments that follow pos on its own line.
size_t endOfLine(std::string_view t, size_t pos) {
  for (;;) {
    while (pos < t.size() && isIndent(t[pos])) ++pos;
    if (t.substr(pos, 2) == "//") {
      size_t br = t.find_first_of("\r\n", pos);
      return br == std::string_view::npos ? t.size() : br;
    }
    if (t.substr(pos, 2) != "/*") return pos;
    size_t close = t.find("*/", pos + 2);
    if (close == std::string_view::npos || t.substr(pos, close - pos).find_first_of("\r\n") != std::string_view::npos)
      return pos;
    pos = close + 2;
  }
}

// The layout of the object at `object`; an object without members takes its
// parent's, one level deeper than its own line (or the writer's, at the top).
Layout layoutOf(std::string_view t, Span object, const std::vector<Member>& members, const Layout* parent) {
  const std::string_view base = lineIndent(t, object.begin);
  Layout l;
  if (members.empty()) {
    if (parent != nullptr) l = *parent;
    else if (t.find("\r\n") != std::string_view::npos) l.newline = "\r\n";
    l.indent = std::string(base) + l.unit;
    return l;
  }
  const Member& ref = members.back();
  const size_t from = members.size() == 1 ? object.begin + 1 : members[members.size() - 2].comma + 1;
  const std::string_view lead = t.substr(from, ref.key.begin - from);
  const std::string_view between = t.substr(ref.key.end, ref.value.begin - ref.key.end);
  const bool plain_colon = std::ranges::all_of(between, [](char c) { return isIndent(c) || c == ':'; });
  l.multiline = lead.find_first_of("\r\n") != std::string_view::npos;
  if (l.multiline) {
    l.indent = lineIndent(t, ref.key.begin);
    size_t br = t.find_last_of('\n', ref.key.begin);
    l.newline = br != std::string_view::npos && br > 0 && t[br - 1] == '\r' ? "\r\n" : "\n";
    if (l.indent.size() > base.size() && l.indent.starts_with(base)) l.unit = l.indent.substr(base.size());
    l.colon = plain_colon ? std::string(between) : ": ";
  } else {
    l.colon = plain_colon ? std::string(between) : ":";
    size_t p = ref.key.begin;
    while (p > from && isIndent(t[p - 1])) --p;
    l.separator = members.size() > 1 ? std::string(t.substr(p, ref.key.begin - p))
                                     : (l.colon.find(' ') != std::string::npos ? " " : "");
  }
  return l;
}

// The writer's text of the value, indented for a member at the layout.
Result<std::string> render(const nlohmann::json& value, const Layout& l) {
  if (!l.multiline) return json::Marshal(value, json::Style::kCompact);
  const std::string written = TRY(json::Marshal(value, json::Style::kIndented));
  std::string out;
  out.reserve(written.size() + written.size() / 4);
  for (size_t i = 0; i < written.size();) {
    if (written[i] != '\n') {
      out += written[i++];
      continue;
    }
    size_t spaces = 0;
    for (++i; i < written.size() && written[i] == ' '; ++i) ++spaces;
    out += l.newline;
    out += l.indent;
    for (size_t level = 0; level < spaces / 2; ++level) out += l.unit;
  }
  return out;
}

Result<std::string> memberText(const NewMember& m, const Layout& l) {
  return json::QuoteString(m.name) + l.colon + TRY(render(m.value, l));
}

// Adds the members after the object's last one, or into the empty object.
Result<void> append(Patch& patch, std::string_view t, Span object, const std::vector<Member>& members,
                    const Layout& l, std::span<const NewMember> added) {
  if (added.empty()) return {};
  const std::string lead = l.multiline ? l.newline + l.indent : l.separator;
  std::vector<std::string> texts;
  for (const NewMember& m : added) texts.push_back(TRY(memberText(m, l)));
  std::string joined;
  if (!members.empty()) {
    const Member& last = members.back();
    if (last.comma != kNone) {
      for (const std::string& text : texts) joined += lead + text + ",";
      const size_t at = endOfLine(t, last.comma + 1);
      patch.Replace({at, at}, std::move(joined));
      return {};
    }
    for (size_t i = 0; i < texts.size(); ++i) joined += (i ? "," : "") + lead + texts[i];
    patch.Replace({last.value.end, last.value.end}, ",");
    const size_t at = endOfLine(t, last.value.end);
    patch.Replace({at, at}, std::move(joined));
    return {};
  }
  const Span inner{object.begin + 1, object.end - 1};
  const bool blank = std::all_of(t.begin() + inner.begin, t.begin() + inner.end, isBlank);
  if (!blank) {
    // Comments inside: the members go first, before them.
    for (size_t i = 0; i < texts.size(); ++i) joined += (i ? "," : "") + lead + texts[i];
    patch.Replace({inner.begin, inner.begin}, std::move(joined));
    return {};
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    if (l.multiline) joined += (i ? "," : "") + l.newline + l.indent + texts[i];
    else joined += (i ? "," + l.separator : "") + texts[i];
  }
  if (l.multiline) joined += l.newline + std::string(lineIndent(t, object.begin));
  patch.Replace(inner, std::move(joined));
  return {};
}

// Removes the members marked, each with its lead and its comma; for a last
// member without a comma of its own, the comma before it goes instead.
void remove(Patch& patch, std::string_view t, const std::vector<Member>& members, const std::vector<bool>& removed) {
  for (size_t i = 0; i < members.size(); ++i) {
    if (!removed[i]) continue;
    const Member& m = members[i];
    const size_t start = leadStart(t, m.key.begin);
    if (m.comma != kNone) {
      patch.Replace({start, m.comma + 1}, "");
      continue;
    }
    patch.Replace({start, m.value.end}, "");
    for (size_t j = i; j > 0; --j)
      if (!removed[j - 1]) {
        patch.Replace({members[j - 1].comma, members[j - 1].comma + 1}, "");
        break;
      }
  }
}

// True when the object holds nothing but its members, white space, colons
// and commas.
bool onlyMembers(std::string_view t, Span object, const std::vector<Member>& members) {
  auto plain = [&](size_t from, size_t to, char sep) {
    for (size_t i = from; i < to; ++i)
      if (!isBlank(t[i]) && t[i] != sep) return false;
    return true;
  };
  size_t at = object.begin + 1;
  for (const Member& m : members) {
    if (!plain(at, m.key.begin, ',') || !plain(m.key.end, m.value.begin, ':')) return false;
    at = m.value.end;
  }
  return plain(at, object.end - 1, ',');
}

Layout rootLayout(const Document& doc) { return layoutOf(doc.text, doc.root, doc.members, nullptr); }

// The layout for replacing the value of one member of an object laid out as l.
Layout at(const Layout& l, std::string_view t, const Member& m) {
  Layout here = l;
  if (here.multiline) here.indent = lineIndent(t, m.key.begin);
  return here;
}

}  // namespace

void Patch::Replace(Span span, std::string text) { changes_.push_back({span, std::move(text)}); }

std::vector<std::string_view> Patch::Pieces() const {
  std::vector<size_t> order(changes_.size());
  std::iota(order.begin(), order.end(), 0);
  std::ranges::stable_sort(order, {}, [&](size_t i) { return changes_[i].span.begin; });
  std::vector<std::string_view> pieces;
  pieces.reserve(2 * changes_.size() + 1);
  size_t done = 0;
  for (size_t i : order) {
    const Change& c = changes_[i];
    if (c.span.begin > done) pieces.push_back(original_.substr(done, c.span.begin - done));
    if (!c.text.empty()) pieces.push_back(c.text);
    done = std::max(done, c.span.end);
  }
  if (done < original_.size()) pieces.push_back(original_.substr(done));
  return pieces;
}

std::string Patch::Text() const {
  std::string out;
  for (std::string_view piece : Pieces()) out += piece;
  return out;
}

Result<Patch> SetMembers(const Document& doc, std::string_view key, std::span<const NewMember> members) {
  if (!doc.IsObject()) return Fail("not a JSON object");
  const std::string_view t = doc.text;
  Patch patch(t);
  if (members.empty()) return patch;
  const Layout root = rootLayout(doc);
  nlohmann::json object = nlohmann::json::object();
  for (const NewMember& m : members) object[m.name] = m.value;

  const Member* top = doc.Find(key);
  if (top == nullptr) {
    const NewMember whole{std::string(key), std::move(object)};
    TRY(append(patch, t, doc.root, doc.members, root, {&whole, 1}));
    return patch;
  }
  if (t[top->value.begin] != '{') {
    patch.Replace(top->value, TRY(render(object, at(root, t, *top))));
    return patch;
  }
  const std::vector<Member> existing = TRY(Members(doc, top->value));
  const Layout inner = layoutOf(t, top->value, existing, &root);
  std::vector<NewMember> added;
  for (const auto& [name, value] : object.items()) {
    if (const Member* m = FindMember(existing, name)) patch.Replace(m->value, TRY(render(value, at(inner, t, *m))));
    else added.push_back({name, value});
  }
  TRY(append(patch, t, top->value, existing, inner, added));
  return patch;
}

Result<Patch> RemoveMembers(const Document& doc, std::string_view key, std::span<const size_t> indices,
                            bool drop_emptied) {
  if (!doc.IsObject()) return Fail("not a JSON object");
  const std::string_view t = doc.text;
  Patch patch(t);
  const Member* top = doc.Find(key);
  if (top == nullptr || t[top->value.begin] != '{' || indices.empty()) return patch;
  const std::vector<Member> members = TRY(Members(doc, top->value));
  std::vector<bool> removed(members.size(), false);
  size_t count = 0;
  for (size_t i : indices)
    if (i < members.size() && !removed[i]) {
      removed[i] = true;
      ++count;
    }
  if (count == 0) return patch;
  if (count == members.size()) {
    if (drop_emptied && doc.members.size() > 1) {
      std::vector<bool> top_removed(doc.members.size(), false);
      top_removed[static_cast<size_t>(top - doc.members.data())] = true;
      remove(patch, t, doc.members, top_removed);
      return patch;
    }
    if (onlyMembers(t, top->value, members)) {
      patch.Replace({top->value.begin + 1, top->value.end - 1}, "");
      return patch;
    }
  }
  remove(patch, t, members, removed);
  return patch;
}

}  // namespace orvane::jsonc
