/*
 * Remembers a few distinct values per key in a shared map, so that a later query can tell whether
 * a key has reached its limit; each function holds the map's lock until it returns.
 */
#include "hub/orchestrator/subject_table.hpp"

#include <algorithm>

namespace pellacrest::hub {

std::size_t SubjectTable::size() { return map_.lock_ignoring_poison()->size(); }

void hub_distinct_mark(SubjectTable& table, std::string_view key, std::string_view value) {
  auto map = table.map_.lock_ignoring_poison();
  auto it = map->find(key);
  if (it == map->end()) {
    // Clearing invalidates `it`, which the emplace below replaces, so the 20001st key ends up
    // alone.
    if (map->size() >= SubjectTable::kMaxKeys) map->clear();
    it = map->emplace(std::string(key), std::vector<std::string>{}).first;
  }
  auto& values = it->second;
  if (values.size() < SubjectTable::kFullAt && std::find(values.begin(), values.end(), value) == values.end()) {
    values.emplace_back(value);
  }
}

bool hub_distinct_mark_full(SubjectTable& table, std::string_view key) {
  auto map = table.map_.lock_ignoring_poison();
  if (map->empty()) return false;
  auto it = map->find(key);
  return it != map->end() && it->second.size() >= SubjectTable::kFullAt;
}

}  // namespace pellacrest::hub
