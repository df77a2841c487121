// The hub's view of one channel account's connector, and the e-mail connector behind it: the
// account's configuration plus the idle IMAP connection its sync passes share. Every operation
// answers a lazy task; nothing runs until the caller awaits it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "connectors/connector_config.hpp"
#include "connectors/connector_error.hpp"
#include "connectors/imap/sync_pass.hpp"
#include "connectors/smtp/send_session.hpp"
#include "core/runtime.hpp"

namespace pellacrest::connectors {

class ChannelConnector {
 public:
  virtual ~ChannelConnector() = default;
  virtual std::uint32_t channel_kind() const = 0;
  virtual std::string channel_account_id() const = 0;
  virtual core::Task<std::expected<CheckReport, ConnectorError>> check() = 0;
  // cursor: the stored cursor text, absent for a new account.
  virtual core::Task<std::expected<SyncBatch, ConnectorError>> sync(std::optional<std::string> cursor) = 0;
  // The same pass, its messages handed to `take` in chunks of at most kSyncChunkMessages as they
  // come; the batch answered holds none. Unless a connector does better, the chunks are cut
  // from its whole batch once the pass is done.
  virtual core::Task<std::expected<SyncBatch, ConnectorError>> sync_chunked(std::optional<std::string> cursor,
                                                                           SyncChunkSink take);
  virtual core::Task<std::expected<SendReceipt, ConnectorError>> send(OutgoingEmail email) = 0;
};

// The connector must outlive the tasks it hands out.
class EmailConnector final : public ChannelConnector {
 public:
  explicit EmailConnector(ConnectorConfig config, ImapIdleSlot::Clock clock = {});

  const ConnectorConfig& config() const { return config_; }

  std::uint32_t channel_kind() const override { return 0; }
  std::string channel_account_id() const override { return config_.imap.channel_account_id; }
  // IMAP, then SMTP; never touches the idle connection, so it may run beside a pass.
  core::Task<std::expected<CheckReport, ConnectorError>> check() override;
  // One imap_sync_pass; passes of this connector wait for each other.
  core::Task<std::expected<SyncBatch, ConnectorError>> sync(std::optional<std::string> cursor) override;
  // Hands each chunk on while the pass fetches the next.
  core::Task<std::expected<SyncBatch, ConnectorError>> sync_chunked(std::optional<std::string> cursor,
                                                                   SyncChunkSink take) override;
  core::Task<std::expected<SendReceipt, ConnectorError>> send(OutgoingEmail email) override;

 private:
  ConnectorConfig config_;
  ImapIdleSlot slot_;
};

// The sync operation of an e-mail connector: its pass, passed back unchanged.
core::Task<std::expected<SyncBatch, ConnectorError>> email_connector_sync(EmailConnector& connector,
                                                                          std::optional<std::string> cursor);

}  // namespace pellacrest::connectors
