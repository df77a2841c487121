// For JSON answers written member by member: an optional value, or null when there is none.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

namespace pellacrest::core {

template <class V>
nlohmann::ordered_json json_or_null(const std::optional<V>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace pellacrest::core
