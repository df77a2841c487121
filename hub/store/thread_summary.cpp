#include "hub/store/thread_summary.hpp"

#include <array>
#include <string>

#include <fmt/format.h>


namespace pellacrest::hub {

namespace {

// The summary has row ids: it is filled oldest thread first, a new thread's row goes to the
// end, and rows change in place, so new mail updates rows that lie together at the end instead
// of rows spread over the whole table by their blinded keys (the key is an index of its own).
// last_at is also the time of the newest message (greatest received_at_ms, ties to the greater
// id); outgoing counts the messages with place 'sent' or a meta row with a send state. place is
// the folder the lists show the thread in, a column of its own so the indexes can hold it.
constexpr std::string_view table_sql = R"sql(
CREATE TABLE IF NOT EXISTS thread_summary (
  channel_account_id TEXT NOT NULL,
  thread_id TEXT NOT NULL,
  last_at INTEGER NOT NULL,
  cnt INTEGER NOT NULL,
  unread INTEGER NOT NULL,
  outgoing INTEGER NOT NULL,
  newest_id TEXT NOT NULL,
  newest_place TEXT,
  place TEXT GENERATED ALWAYS AS (CASE WHEN outgoing > 0 THEN 'human_inbox' ELSE
    COALESCE(newest_place, 'human_inbox') END) VIRTUAL,
  PRIMARY KEY (channel_account_id, thread_id)
);
CREATE TABLE IF NOT EXISTS folder_tally (
  channel_account_id TEXT NOT NULL,
  place TEXT NOT NULL,
  threads INTEGER NOT NULL,
  unread INTEGER NOT NULL,
  PRIMARY KEY (channel_account_id, place)
) WITHOUT ROWID;
)sql";

// One index per form of the thread page (account or not, folder or not), each in the page's
// order read backwards, so a page reads its own rows and nothing before them. New mail is the
// newest, so its entries go to each index's right end, where a full page is split off whole
// instead of being spread over its neighbours (fewer pages written per commit). Made after the
// fill.
constexpr std::string_view page_indexes[] = {
    "idx_thread_summary_account_place ON thread_summary (channel_account_id, place, last_at, "
    "thread_id DESC)",
    "idx_thread_summary_account ON thread_summary (channel_account_id, last_at, thread_id DESC)",
    "idx_thread_summary_place ON thread_summary (place, last_at, channel_account_id DESC, thread_id DESC)",
    "idx_thread_summary_recent ON thread_summary (last_at, channel_account_id DESC, thread_id DESC)",
};

// The folder tally as counted from the summary.
constexpr std::string_view tally_fill_sql =
    "INSERT INTO folder_tally (channel_account_id, place, threads, unread) SELECT channel_account_id, "
    "place, COUNT(*), COALESCE(SUM(unread), 0) FROM thread_summary GROUP BY channel_account_id, place;";

// The summary of the threads selected by `where` (over messages m), computed from scratch.
std::string summary_select(std::string_view where) {
  return fmt::format(
      "SELECT m.channel_account_id, m.thread_id, MAX(m.received_at_ms), COUNT(*), "
      "COALESCE(SUM(mm.unread), 0), SUM(m.place IS 'sent' OR mm.send_state IS NOT NULL), "
      "(SELECT n.id FROM messages n WHERE n.channel_account_id = m.channel_account_id AND "
      "n.thread_id = m.thread_id ORDER BY n.received_at_ms DESC, n.id DESC LIMIT 1), "
      "(SELECT n.place FROM messages n WHERE n.channel_account_id = m.channel_account_id AND "
      "n.thread_id = m.thread_id ORDER BY n.received_at_ms DESC, n.id DESC LIMIT 1) "
      "FROM messages m LEFT JOIN message_meta mm ON mm.message_id = m.id WHERE {} "
      "GROUP BY m.channel_account_id, m.thread_id",
      where);
}

constexpr std::string_view insert_columns =
    "INSERT OR REPLACE INTO thread_summary (channel_account_id, thread_id, last_at, cnt, unread, "
    "outgoing, newest_id, newest_place) ";

// Recomputes the one thread (ch, th) given as SQL expressions; extra narrows when it runs.
std::string recompute(std::string_view ch, std::string_view th, std::string_view extra = "true") {
  return fmt::format("{}{};", insert_columns,
                     summary_select(fmt::format("m.channel_account_id = {} AND m.thread_id = {} "
                                                "AND ({})",
                                                ch, th, extra)));
}

// 1 when a message (with its place and id given as SQL) is outgoing, else 0.
std::string outgoing_of(std::string_view place, std::string_view id) {
  return fmt::format(
      "({} IS 'sent' OR EXISTS (SELECT 1 FROM message_meta WHERE message_id = {} AND send_state "
      "IS NOT NULL))",
      place, id);
}

// Adds sign * (the meta row's share) to the thread of the meta row's message, if it is stored.
// The message is looked up once for its thread and place. Most rows have no send state: their
// share leaves outgoing (and so the folder the page indexes hold) alone, and one not unread
// has no share at all.
std::string meta_share(std::string_view row, char sign) {
  const std::string thread = fmt::format(
      "FROM (SELECT channel_account_id, thread_id, place FROM messages WHERE id = {0}.message_id) AS m "
      "WHERE thread_summary.channel_account_id = m.channel_account_id AND thread_summary.thread_id = "
      "m.thread_id",
      row);
  return fmt::format(
      "UPDATE thread_summary SET unread = unread {0} {1}.unread, outgoing = outgoing {0} (m.place IS "
      "NOT 'sent') {2} AND {1}.send_state IS NOT NULL; UPDATE thread_summary SET unread = unread {0} "
      "{1}.unread {2} AND {1}.send_state IS NULL AND {1}.unread != 0;",
      sign, row, thread);
}

constexpr std::string_view same_keys =
    "OLD.id IS NEW.id AND OLD.channel_account_id IS NEW.channel_account_id AND OLD.thread_id IS "
    "NEW.thread_id AND OLD.received_at_ms IS NEW.received_at_ms";

constexpr std::string_view same_thread_old =
    "channel_account_id = OLD.channel_account_id AND thread_id = OLD.thread_id";

struct Trigger {
  std::string_view name;
  std::string sql;
  // The statement that makes it, as the schema then holds it.
  std::string create() const { return fmt::format("CREATE TRIGGER {} {}", name, sql); }
};

// Adds sign * (the summary row's thread and unread messages) to its folder's tally.
std::string tally_share(std::string_view row, char sign) {
  return fmt::format(
      "INSERT INTO folder_tally (channel_account_id, place, threads, unread) VALUES "
      "({1}.channel_account_id, {1}.place, {0}1, {0}{1}.unread) ON CONFLICT (channel_account_id, "
      "place) DO UPDATE SET threads = threads + excluded.threads, unread = unread + excluded.unread;",
      sign, row);
}

std::array<Trigger, 10> triggers() {
  const std::string newer =
      "excluded.last_at > last_at OR (excluded.last_at = last_at AND excluded.newest_id > "
      "newest_id)";
  return {{
      // The message's meta row (if any) read once for its unread and outgoing shares; the WHERE
      // keeps ON CONFLICT from reading as the join's constraint.
      {"thread_summary_message_insert",
       fmt::format(
           "AFTER INSERT ON messages BEGIN INSERT INTO thread_summary (channel_account_id, "
           "thread_id, last_at, cnt, unread, outgoing, newest_id, newest_place) SELECT "
           "NEW.channel_account_id, NEW.thread_id, NEW.received_at_ms, 1, COALESCE(mm.unread, 0), "
           "(NEW.place IS 'sent' OR mm.send_state IS NOT NULL), NEW.id, NEW.place FROM (SELECT 1) "
           "LEFT JOIN message_meta mm ON mm.message_id = NEW.id WHERE true "
           "ON CONFLICT (channel_account_id, thread_id) DO UPDATE SET cnt = cnt + 1, "
           "unread = unread + excluded.unread, outgoing = outgoing + excluded.outgoing, "
           "newest_id = CASE WHEN {0} THEN excluded.newest_id ELSE newest_id END, "
           "newest_place = CASE WHEN {0} THEN excluded.newest_place ELSE newest_place END, "
           "last_at = MAX(last_at, excluded.last_at); END",
           newer)},
      // A new place for the same message: only its outgoing share and maybe the newest place.
      {"thread_summary_message_place",
       fmt::format("AFTER UPDATE OF id, channel_account_id, thread_id, received_at_ms, place ON "
                   "messages WHEN {} AND OLD.place IS NOT NEW.place BEGIN UPDATE thread_summary SET "
                   "outgoing = outgoing - {} + {}, newest_place = CASE WHEN newest_id = NEW.id THEN "
                   "NEW.place ELSE newest_place END WHERE channel_account_id = NEW.channel_account_id "
                   "AND thread_id = NEW.thread_id; END",
                   same_keys, outgoing_of("OLD.place", "OLD.id"),
                   outgoing_of("NEW.place", "NEW.id"))},
      // A message that changes thread, time or id: both threads from scratch (a rare path).
      {"thread_summary_message_move",
       fmt::format("AFTER UPDATE OF id, channel_account_id, thread_id, received_at_ms, place ON "
                   "messages WHEN NOT ({}) BEGIN DELETE FROM thread_summary WHERE {}; {} "
                   "DELETE FROM thread_summary WHERE channel_account_id = NEW.channel_account_id "
                   "AND thread_id = NEW.thread_id; {} END",
                   same_keys, same_thread_old,
                   recompute("OLD.channel_account_id", "OLD.thread_id"),
                   recompute("NEW.channel_account_id", "NEW.thread_id"))},
      // Shrinks the thread; only losing its newest message needs the thread read again, and a
      // thread that is gone has no summary left to correct (the channel reset drops them first).
      {"thread_summary_message_delete",
       fmt::format("AFTER DELETE ON messages BEGIN UPDATE thread_summary SET cnt = cnt - 1, "
                   "unread = unread - COALESCE((SELECT unread FROM message_meta WHERE message_id "
                   "= OLD.id), 0), outgoing = outgoing - {0} WHERE {1} AND newest_id IS NOT "
                   "OLD.id; {2} DELETE FROM thread_summary WHERE {1} AND newest_id = OLD.id; END",
                   outgoing_of("OLD.place", "OLD.id"), same_thread_old,
                   recompute("OLD.channel_account_id", "OLD.thread_id",
                             "EXISTS (SELECT 1 FROM thread_summary WHERE channel_account_id = "
                             "OLD.channel_account_id AND thread_id = OLD.thread_id AND newest_id = "
                             "OLD.id)"))},
      {"thread_summary_meta_insert",
       fmt::format("AFTER INSERT ON message_meta BEGIN {} END", meta_share("NEW", '+'))},
      // Only a change of what the summary counts (a new sealed payload alone changes nothing).
      {"thread_summary_meta_update",
       fmt::format("AFTER UPDATE OF message_id, send_state, unread ON message_meta WHEN OLD.message_id IS NOT "
                   "NEW.message_id OR OLD.send_state IS NOT NEW.send_state OR OLD.unread IS NOT NEW.unread "
                   "BEGIN {} {} END",
                   meta_share("OLD", '-'), meta_share("NEW", '+'))},
      {"thread_summary_meta_delete",
       fmt::format("AFTER DELETE ON message_meta BEGIN {} END", meta_share("OLD", '-'))},
      // The folder counts follow the summary in the same statement, so they are never a scan.
      {"folder_tally_insert",
       fmt::format("AFTER INSERT ON thread_summary BEGIN {} END", tally_share("NEW", '+'))},
      {"folder_tally_update",
       fmt::format("AFTER UPDATE ON thread_summary WHEN OLD.channel_account_id IS NOT NEW.channel_account_id OR "
                   "OLD.place IS NOT NEW.place OR OLD.unread IS NOT NEW.unread BEGIN {} {} END",
                   tally_share("OLD", '-'), tally_share("NEW", '+'))},
      {"folder_tally_delete",
       fmt::format("AFTER DELETE ON thread_summary BEGIN {} END", tally_share("OLD", '-'))},
  }};
}

std::expected<bool, HubError> all_present(core::sqlite::Database& db) {
  const auto all = triggers();
  std::string names = "'folder_tally'";
  for (const Trigger& t : all) names += fmt::format(", '{}'", t.name);
  // A page index counts only in its present form: one an earlier build made in another order
  // is made again. So is a summary an earlier build keyed by thread alone (without row ids).
  std::string indexes;
  for (std::string_view index : page_indexes)
    indexes += fmt::format("{}'CREATE INDEX {}'", indexes.empty() ? "" : ", ", index);
  auto st = db.prepare("SELECT (SELECT COUNT(*) FROM sqlite_master WHERE name IN (" + names +
                       ") OR (type = 'index' AND sql IN (" + indexes +
                       "))) + (SELECT COUNT(*) FROM pragma_table_list WHERE schema = 'main' AND name = "
                       "'thread_summary' AND type = 'table' AND wr = 0)");
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  return *row && st->column_int64(0) == static_cast<std::int64_t>(all.size() + std::size(page_indexes) + 2);
}

// Triggers an earlier build made in another form are made again, in one transaction: they
// keep no data of their own.
std::expected<void, HubError> refresh_triggers(core::sqlite::Database& db) {
  const auto all = triggers();
  bool current = true;
  for (const Trigger& t : all) {
    auto st = db.cached("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?1");
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = (*st)->bind_text(1, t.name); !b) return std::unexpected(std::move(b.error()));
    auto row = (*st)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    current = *row && (*st)->column_text(0) == t.create();
    if (!current) break;
  }
  if (current) return {};
  auto tx = core::sqlite::Transaction::begin(db);
  if (!tx) return std::unexpected(std::move(tx.error()));
  for (const Trigger& t : all) {
    auto ok = db.execute_batch(fmt::format("DROP TRIGGER IF EXISTS {}; {};", t.name, t.create()));
    if (!ok) return ok;
  }
  return tx->commit();
}

}  // namespace

std::expected<void, HubError> thread_summary_rebuild(core::sqlite::Database& db) {
  // Whatever part survived may be stale: the whole cache is made again.
  for (const Trigger& t : triggers()) {
    if (auto ok = db.execute_batch(fmt::format("DROP TRIGGER IF EXISTS {};", t.name)); !ok) return ok;
  }
  if (auto ok = db.execute_batch("DROP TABLE IF EXISTS thread_summary; DROP TABLE IF EXISTS folder_tally;"); !ok)
    return ok;
  if (auto ok = db.execute_batch(table_sql); !ok) return ok;
  // Oldest first, so that the row ids follow last_at.
  if (auto ok = db.execute_batch(fmt::format("{}SELECT * FROM ({}) ORDER BY 3;", insert_columns, summary_select("true")));
      !ok)
    return ok;
  for (std::string_view index : page_indexes) {
    if (auto ok = db.execute_batch(fmt::format("CREATE INDEX IF NOT EXISTS {};", index)); !ok) return ok;
  }
  if (auto ok = db.execute_batch(tally_fill_sql); !ok) return ok;
  for (const Trigger& t : triggers()) {
    if (auto ok = db.execute_batch(t.create() + ";"); !ok) return ok;
  }
  return {};
}

std::expected<bool, HubError> thread_summary_missing(core::sqlite::Database& db) {
  auto present = all_present(db);
  if (!present) return std::unexpected(std::move(present.error()));
  return !*present;
}

std::expected<void, HubError> migrate_thread_summary(core::sqlite::Database& db) {
  // A REPLACE that removes a row must run the delete triggers too.
  if (auto ok = db.execute_batch("PRAGMA recursive_triggers = ON;"); !ok) return ok;
  auto missing = thread_summary_missing(db);
  if (!missing) return std::unexpected(std::move(missing.error()));
  if (!*missing) return refresh_triggers(db);

  auto tx = core::sqlite::Transaction::begin(db);
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto ok = thread_summary_rebuild(db); !ok) return ok;
  return tx->commit();
}

}  // namespace pellacrest::hub
