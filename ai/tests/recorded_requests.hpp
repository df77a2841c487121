// Reading what the AI stand-ins recorded: one JSON object a request, headers as [name, value].
#pragma once

#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "connectors/tests/smtp_peer.hpp"
#include "core/ascii.hpp"

namespace pellacrest::ai::testing {

inline std::vector<nlohmann::ordered_json> read_recorded_requests(const std::string& jsonl_path) {
  std::vector<nlohmann::ordered_json> out;
  std::istringstream in(connectors::testing::read_file(jsonl_path));
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::ordered_json::parse(line));
  return out;
}

// The first header of that name, compared without case.
inline std::optional<std::string> recorded_header(const nlohmann::ordered_json& request, std::string_view name) {
  for (const auto& h : request["headers"]) {
    if (core::iequals_ascii(h[0].get<std::string>(), name)) return h[1].get<std::string>();
  }
  return std::nullopt;
}

}  // namespace pellacrest::ai::testing
