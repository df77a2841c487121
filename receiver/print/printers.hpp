// The printer list: the CUPS scheduler's own queues (no instances, no printers merely
// discovered on the network), at most 200, with the default queue marked.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pellacrest::receiver {

inline constexpr std::size_t kMaxPrinters = 200;

struct PrinterInfo {
  std::string name;
  std::string display_name;  // "displayName": the same name
  bool is_default = false;   // "isDefault"
  bool operator==(const PrinterInfo&) const = default;
};

// Members "name", "displayName", "isDefault" in that order.
nlohmann::ordered_json printer_info_to_json(const PrinterInfo& printer);
nlohmann::ordered_json printer_list_to_json(const std::vector<PrinterInfo>& printers);

// Empty when there is no scheduler (answers within a few seconds) or it refuses to list, and
// when the runtime whose blocking job it is stops meanwhile.
std::vector<PrinterInfo> list_printers();

}  // namespace pellacrest::receiver
