// The configuration the hub runtime is built from: made when the hub opens and again when its
// pipeline is rebuilt, then moved into the hub builder. It carries this device's identity and
// role and the presence announcements of the hub's other devices, from which the sync leader
// is elected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pellacrest::core {

// String hasher keyed with a random seed per instance, so table layouts cannot be predicted
// from outside input.
class SeededStringHash {
 public:
  using is_transparent = void;
  SeededStringHash();
  std::size_t operator()(std::string_view key) const noexcept;

 private:
  std::uint64_t k0_;
  std::uint64_t k1_;
};

// One device's announcement that it serves the hub until its lease ends.
struct PresenceRecord {
  std::string workspace_id;
  std::string device_id;
  std::uint64_t lease_expires_at_ms = 0;
  std::uint64_t seen_at_ms = 0;
  std::uint8_t role = 0;      // device profile number
  std::uint8_t priority = 0;  // the profile's priority

  bool operator==(const PresenceRecord&) const = default;
};

// The other devices' records, keyed by whoever delivers them (one device may appear under
// several keys), behind their own mutex. Moving is only for building, before it is shared.
class PresenceTable {
 public:
  PresenceTable() = default;
  PresenceTable(PresenceTable&& other) noexcept;
  PresenceTable& operator=(PresenceTable&&) = delete;
  PresenceTable(const PresenceTable&) = delete;

  void put(std::string key, PresenceRecord record);
  // A copy of every record; the lock is held only while copying.
  std::vector<PresenceRecord> snapshot() const;
  bool empty() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, PresenceRecord, SeededStringHash, std::equal_to<>> records_;  // guarded by mutex_
};

struct HubConfig {
  std::string workspace_id;
  std::string device_id;
  std::uint64_t leader_lease_ms = 30000;
  PresenceTable presence;
  std::uint8_t device_role = 0;

  static HubConfig create(std::string_view workspace_id, std::string_view device_id,
                          std::uint8_t device_role);
};

}  // namespace pellacrest::core
