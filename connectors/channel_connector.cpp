#include "connectors/channel_connector.hpp"

#include <boost/asio/awaitable.hpp>

namespace pellacrest::connectors {

EmailConnector::EmailConnector(ConnectorConfig config, ImapIdleSlot::Clock clock)
    : config_(std::move(config)), slot_(std::move(clock)) {}

core::Task<std::expected<CheckReport, ConnectorError>> EmailConnector::check() {
  co_return co_await email_connector_check(config_);
}

core::Task<std::expected<SyncBatch, ConnectorError>> EmailConnector::sync(std::optional<std::string> cursor) {
  co_return co_await imap_sync_pass(config_, slot_, std::move(cursor));
}

core::Task<std::expected<SendReceipt, ConnectorError>> EmailConnector::send(OutgoingEmail email) {
  co_return co_await email_connector_send(config_, email);
}

core::Task<std::expected<SyncBatch, ConnectorError>> email_connector_sync(EmailConnector& connector,
                                                                          std::optional<std::string> cursor) {
  co_return co_await connector.sync(std::move(cursor));
}

}  // namespace pellacrest::connectors
