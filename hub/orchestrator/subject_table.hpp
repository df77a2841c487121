// The repeated-subject table: per sender and subject shape, up to three distinct messages seen,
// so the ingest can treat a sender who keeps sending "the same subject with new numbers" like
// automated mail. Shared by every ingest batch of a hub runtime, behind its own mutex.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/hub_config.hpp"
#include "core/poison_mutex.hpp"

namespace pellacrest::hub {

class SubjectTable {
 public:
  // Reaching the bound empties the table whole rather than tracking ages.
  static constexpr std::size_t kMaxKeys = 20000;
  static constexpr std::size_t kFullAt = 3;

  SubjectTable() = default;
  SubjectTable(const SubjectTable&) = delete;
  SubjectTable& operator=(const SubjectTable&) = delete;

  std::size_t size();

 private:
  friend void hub_distinct_mark(SubjectTable&, std::string_view, std::string_view);
  friend bool hub_distinct_mark_full(SubjectTable&, std::string_view);
  using Map = std::unordered_map<std::string, std::vector<std::string>, core::SeededStringHash,
                                 std::equal_to<>>;
  core::PoisonMutex<Map> map_;
};

// Adds value to key's list unless the list holds it or is full; a new key arriving at the
// bound empties the table first.
void hub_distinct_mark(SubjectTable& table, std::string_view key, std::string_view value);
// True once key has three distinct values.
bool hub_distinct_mark_full(SubjectTable& table, std::string_view key);

}  // namespace pellacrest::hub
