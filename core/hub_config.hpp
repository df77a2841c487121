// The configuration the hub runtime is built from: made when the hub opens and again when its
// pipeline is rebuilt, then moved into the hub builder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pellacrest::core {

// String hasher keyed with a random seed per instance, so table layouts cannot be predicted
// from outside input.
class SeededStringHash {
 public:
  SeededStringHash();
  std::size_t operator()(std::string_view key) const noexcept;

 private:
  std::uint64_t k0_;
  std::uint64_t k1_;
};

struct HubConfig {
  std::string workspace_id;
  std::string device_id;
  std::uint64_t presence_lease_ms = 30000;
  // Meaning settled by the hub runtime; created as zero.
  std::uint16_t reserved_u16 = 0;
  // Keyed by device id; what the entries hold is settled by the hub runtime, created empty.
  std::unordered_map<std::string, std::string, SeededStringHash> table;
  std::uint8_t device_role = 0;

  static HubConfig create(std::string_view workspace_id, std::string_view device_id,
                          std::uint8_t device_role);
};

}  // namespace pellacrest::core
