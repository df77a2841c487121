/*
 * Fills in the hub configuration and keeps the presence table that travels inside it. Table keys
 * go through a hash seeded at random for each default-built table. Each access takes the table's
 * mutex, and readers get copies, so no caller holds a reference into the map.
 */
#include "core/hub_config.hpp"

#include <array>
#include <cstring>

#include "core/random.hpp"

namespace pellacrest::core {

SeededStringHash::SeededStringHash() {
  std::array<std::uint8_t, 16> seed{};
  random_fill(seed);
  std::memcpy(&k0_, seed.data(), 8);
  std::memcpy(&k1_, seed.data() + 8, 8);
}

std::size_t SeededStringHash::operator()(std::string_view key) const noexcept {
  // FNV-1a over the key, started from the seed and finished with a seeded mix.
  std::uint64_t h = 0xcbf29ce484222325ULL ^ k0_;
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  h ^= k1_;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return static_cast<std::size_t>(h);
}

// HubConfig::create returns its local by value, which needs this constructor because a mutex
// cannot be moved. The new table starts with its own unlocked mutex.
PresenceTable::PresenceTable(PresenceTable&& other) noexcept {
  std::lock_guard lock(other.mutex_);
  // The map's hasher moves along with its seed, so the entries stay findable.
  records_ = std::move(other.records_);
}

void PresenceTable::put(std::string key, PresenceRecord record) {
  std::lock_guard lock(mutex_);
  records_.insert_or_assign(std::move(key), std::move(record));
}

std::vector<PresenceRecord> PresenceTable::snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<PresenceRecord> out;
  out.reserve(records_.size());
  for (const auto& [key, record] : records_) out.push_back(record);
  return out;
}

bool PresenceTable::empty() const {
  std::lock_guard lock(mutex_);
  return records_.empty();
}

HubConfig HubConfig::create(std::string_view workspace_id, std::string_view device_id,
                            std::uint8_t device_role) {
  HubConfig c;
  c.workspace_id = std::string(workspace_id);
  c.device_id = std::string(device_id);
  c.device_role = device_role;
  return c;
}

}  // namespace pellacrest::core
