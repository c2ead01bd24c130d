/*
 * Keeps each answer in a map under a fresh random id and takes the entry out on the first lookup
 * that finds it, before deciding whether the asking page may have the text.
 */
#include "apps/desktop/shell/gtk/held_answers.h"

#include <algorithm>
#include <iterator>

#include "pkg/uuid/uuid.h"

namespace desktop::gtk {

orvane::errors::Result<std::string> HeldAnswers::Hold(std::string text, uint64_t page) {
  std::string uuid = TRY(orvane::uuid::NewV4());
  std::string id;
  // The UUID's 36 characters lose their four hyphens, which leaves 32.
  std::copy_if(uuid.begin(), uuid.end(), std::back_inserter(id), [](char c) { return c != '-'; });
  held_.emplace(id, Held{std::move(text), page});
  return id;
}

std::optional<std::string> HeldAnswers::Take(std::string_view id, uint64_t page) {
  auto it = held_.find(id);
  if (it == held_.end()) return std::nullopt;
  // Moved out first, since erasing the entry destroys its text.
  Held held = std::move(it->second);
  held_.erase(it);
  if (held.page != page) return std::nullopt;
  return std::move(held.text);
}

bool HeldAnswers::Drop(std::string_view id) {
  auto it = held_.find(id);
  if (it == held_.end()) return false;
  held_.erase(it);
  return true;
}

bool HeldAnswers::KeepOnly(uint64_t page) {
  return std::erase_if(held_, [page](const auto& entry) { return entry.second.page != page; }) > 0;
}

}  // namespace desktop::gtk
