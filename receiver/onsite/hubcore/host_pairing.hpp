// Host-phone pairing: the owner's phone pairs with this desktop through a signed link and a code
// both sides compare; the desktop is the host, the phone its guest. The controller keeps the
// shown state and the pending link; the pair secret is stored through ReceiverPairingStore.
// Every call runs under the receiver lock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/secret.hpp"
#include "receiver/onsite_seams.hpp"

namespace pellacrest::receiver {

// The receiver's store as the pairing sees it.
class ReceiverPairingStore {
 public:
  explicit ReceiverPairingStore(ReceiverStore& store) : store_(store) {}
  std::optional<std::string> paired_mode() const;
  // None when there is none or the secrets are locked.
  std::optional<StoredPairSecret> pair_secret() const;
  // None removes it; "secrets_locked" while locked, or the secrets file's write code.
  std::expected<void, std::string> save_pair(std::optional<StoredPairSecret> pair);
  // Paired mode "personal" without the business fields, written; the configuration's write code.
  std::expected<void, std::string> set_personal();

 private:
  ReceiverStore& store_;
};

struct HostPairPending {
  std::string link;
  std::string pair_id;
  core::SecretBytes secret;
  std::int64_t link_expires_at = 0;
};

inline constexpr std::string_view kHostPairPath = "/app/join?mine=1";
inline constexpr std::int64_t kHostPairLinkSeconds = 900;

class HostPairController final : public HostPhonePairing {
 public:
  explicit HostPairController(std::int64_t display_window_ms = 600000) : window_ms_(display_window_ms) {}

  PairingState pairing() const override { return state_; }
  bool has_pending() const override { return pending_.has_value(); }
  void load(ReceiverStore& store) override;
  HostActions start(ReceiverStore& store, const StoredIdentity& identity, std::string_view web_origin,
                    std::int64_t now_ms) override;
  HostActions answer(ReceiverStore& store, const StoredIdentity& identity, std::string_view web_origin,
                     std::int64_t now_ms, bool matches) override;
  HostActions cancel(ReceiverStore& store) override;
  HostActions resume(ReceiverStore& store, const StoredIdentity& identity, std::string_view web_origin,
                     std::int64_t now_ms) override;
  HostActions on_event(ReceiverStore& store, const StoredIdentity& identity, std::string_view web_origin,
                       std::int64_t now_ms, std::string_view event, const nlohmann::ordered_json& data) override;

 private:
  HostActions start_with(ReceiverPairingStore& store, const StoredIdentity& identity, std::string_view web_origin,
                         std::int64_t now_ms, std::string pair_id, core::SecretBytes secret);
  HostActions cancel_pending(ReceiverPairingStore& store);
  std::expected<void, std::string> refresh_link(const StoredIdentity& identity, std::string_view web_origin,
                                                std::int64_t now_ms);
  PairingState showing(std::int64_t now_ms) const;

  PairingState state_;
  std::optional<HostPairPending> pending_;
  std::int64_t window_ms_;
  // The person's yes to the compared code, with the device the compare named (may be empty).
  std::optional<std::string> confirmed_device_;
};

}  // namespace pellacrest::receiver
