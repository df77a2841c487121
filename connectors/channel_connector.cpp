/*
 * Runs the e-mail connector's operations by handing its configuration to the IMAP, SMTP and check
 * routines, and cuts whole batches into chunks for connectors without a chunked sync of their own.
 * Both e-mail sync forms give the same slot_ to imap_sync_pass, so their passes share its state;
 * check and send get the configuration alone.
 */
#include "connectors/channel_connector.hpp"

#include <algorithm>
#include <iterator>

#include <boost/asio/awaitable.hpp>

namespace pellacrest::connectors {

EmailConnector::EmailConnector(ConnectorConfig config, ImapIdleSlot::Clock clock)
    : config_(std::move(config)), slot_(std::move(clock)) {}

core::Task<std::expected<CheckReport, ConnectorError>> EmailConnector::check() {
  co_return co_await email_connector_check(config_);
}

core::Task<std::expected<SyncBatch, ConnectorError>> ChannelConnector::sync_chunked(std::optional<std::string> cursor,
                                                                                    SyncChunkSink take) {
  auto batch = co_await sync(std::move(cursor));
  // A failed pass answers its error before take is ever called.
  if (!batch) co_return batch;
  std::vector<FetchedMessage> all = std::move(batch->messages);
  batch->messages.clear();
  for (std::size_t at = 0; at < all.size(); at += kSyncChunkMessages) {
    const auto from = all.begin() + static_cast<std::ptrdiff_t>(at);
    // The last chunk stops at the end of the list: were kSyncChunkMessages 4, ten messages would
    // go out as 4, 4 and 2.
    const auto to = all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), at + kSyncChunkMessages));
    // A false answer from take ends the loop, and the batch is still answered as a success.
    if (!co_await take(std::vector<FetchedMessage>(std::make_move_iterator(from), std::make_move_iterator(to)))) break;
  }
  co_return batch;
}

core::Task<std::expected<SyncBatch, ConnectorError>> EmailConnector::sync(std::optional<std::string> cursor) {
  co_return co_await imap_sync_pass(config_, slot_, std::move(cursor));
}

core::Task<std::expected<SyncBatch, ConnectorError>> EmailConnector::sync_chunked(std::optional<std::string> cursor,
                                                                                  SyncChunkSink take) {
  co_return co_await imap_sync_pass(config_, slot_, std::move(cursor), std::move(take));
}

core::Task<std::expected<SendReceipt, ConnectorError>> EmailConnector::send(OutgoingEmail email) {
  co_return co_await email_connector_send(config_, email);
}

core::Task<std::expected<SyncBatch, ConnectorError>> email_connector_sync(EmailConnector& connector,
                                                                          std::optional<std::string> cursor) {
  co_return co_await connector.sync(std::move(cursor));
}

}  // namespace pellacrest::connectors
