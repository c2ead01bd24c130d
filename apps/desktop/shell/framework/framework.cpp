/*
 * Guards one type-keyed map with a mutex, so of two racing puts for the same type at most one
 * inserts and returns true.
 */
#include "apps/desktop/shell/framework/framework.h"

namespace desktop::framework {

bool StateStore::put(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(mu_);
  return values_.try_emplace(type, std::move(value)).second;
}

std::shared_ptr<void> StateStore::find(std::type_index type) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(type);
  return it == values_.end() ? nullptr : it->second;
}

}  // namespace desktop::framework
