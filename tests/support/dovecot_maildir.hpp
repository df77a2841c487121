// A test Dovecot (tests/peers/dovecot.sh) whose folders the test writes straight into alice's
// Maildir (message files plus the UID list), so a folder of thousands of messages costs no
// APPENDs; and new mail dropped into new/ as a delivery agent leaves it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include <fmt/format.h>

namespace pellacrest::testing {

namespace dovecot_fs = std::filesystem;

inline std::string read_whole_file(const dovecot_fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A shell command as the server's own user (nobody) when the test runs as root.
inline int run_as_server_user(const std::string& command) {
  std::string line = geteuid() == 0 ? "setpriv --reuid=nobody --regid=nogroup --clear-groups " + command : command;
  return std::system(line.c_str());
}

struct Dovecot {
  dovecot_fs::path dir;
  std::uint16_t imaps_port = 0;
  std::uint16_t imap_port = 0;  // plain, with STARTTLS
  std::string ca_pem;
  bool running = false;

  static bool installed() { return dovecot_fs::exists("/usr/sbin/dovecot"); }
  static std::string script() { return std::string(PELLACREST_SOURCE_DIR) + "/tests/peers/dovecot.sh"; }
  dovecot_fs::path maildir() const { return dir / "home" / "alice" / "Maildir"; }

  // mode "ca": server.pem is signed by ca.pem; "selfsigned": server.pem is its own issuer.
  void start(const std::string& mode = "ca") {
    char tmpl[] = "/tmp/pellacrest-dovecot-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir = tmpl;
    if (std::system((script() + " start " + dir.string() + " " + mode + " >/dev/null").c_str()) != 0) return;
    std::ifstream env(dir / "ports.env");
    std::string line;
    while (std::getline(env, line)) {
      if (line.starts_with("IMAPS_PORT=")) imaps_port = static_cast<std::uint16_t>(std::stoi(line.substr(11)));
      if (line.starts_with("IMAP_PORT=")) imap_port = static_cast<std::uint16_t>(std::stoi(line.substr(10)));
    }
    ca_pem = read_whole_file(dir / "ca.pem");
    running = imaps_port != 0;
  }

  // Stops the server and keeps its folder, so restart() serves the same mailbox on the same ports.
  void halt() {
    if (!dir.empty()) (void)std::system((script() + " stop " + dir.string()).c_str());
  }
  bool restart() { return std::system((script() + " restart " + dir.string() + " >/dev/null").c_str()) == 0; }

  void stop() {
    if (dir.empty()) return;
    halt();
    std::error_code ec;
    dovecot_fs::remove_all(dir, ec);
  }

  void give_to_server(const dovecot_fs::path& p) const {
    if (geteuid() == 0) (void)std::system(("chown -R nobody:nogroup " + p.string()).c_str());
  }

  int logins() const {
    std::string log = read_whole_file(dir / "dovecot.log");
    int n = 0;
    for (std::size_t at = 0; (at = log.find("Login: user=<alice>", at)) != std::string::npos; ++at) ++n;
    return n;
  }
};

inline std::int64_t now_s() { return static_cast<std::int64_t>(std::time(nullptr)); }

inline std::string rfc822_date(std::int64_t unix_s) {
  std::time_t t = static_cast<std::time_t>(unix_s);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

// Every hundredth message is list mail with a link, so the parse's signals have something to say.
inline std::string bulk_message(std::uint32_t uid, std::int64_t date_s) {
  const bool list = uid % 100 == 0;
  return fmt::format(
      "From: Sender {0} <sender{0}@example.com>\r\nTo: alice@example.com\r\nSubject: bulk message {0}\r\n"
      "Date: {1}\r\nMessage-ID: <bulk-{0}@example.com>\r\n{2}Content-Type: text/plain; charset=utf-8\r\n\r\n"
      "{3}\r\n",
      uid, rfc822_date(date_s), list ? "List-Unsubscribe: <https://lists.example.com/u>\r\n" : "",
      list ? fmt::format("News {} at https://example.com/n/{}", uid, uid) : fmt::format("Body of message {}.", uid));
}

// Writes one Maildir file dated date_s (its time is the message's INTERNALDATE).
inline void write_mail(const dovecot_fs::path& file, const std::string& bytes, std::int64_t date_s) {
  std::ofstream(file, std::ios::binary) << bytes;
  struct utimbuf times {static_cast<time_t>(date_s), static_cast<time_t>(date_s)};
  utime(file.c_str(), &times);
}

inline std::string maildir_file_name(std::uint32_t uid, std::int64_t date_s) {
  return fmt::format("{}.M{}P1.synctest:2,", date_s, uid);
}

using MakeMessage = std::function<std::string(std::uint32_t uid, std::int64_t date_s)>;

// A folder holding UIDs 1..count under the given UIDVALIDITY; message i is i minutes old
// counted back from the newest, so all of them are recent.
inline void seed_folder(const Dovecot& d, const std::string& name, std::uint32_t count, std::uint32_t uidvalidity,
                        const MakeMessage& make) {
  dovecot_fs::path folder = d.maildir() / ("." + name);
  dovecot_fs::create_directories(folder / "cur");
  dovecot_fs::create_directories(folder / "new");
  dovecot_fs::create_directories(folder / "tmp");
  std::ofstream(folder / "maildirfolder");
  std::string uidlist = fmt::format("3 V{} N{} G{:032x}\n", uidvalidity, count + 1, uidvalidity);
  const std::int64_t newest = now_s() - 60;
  for (std::uint32_t uid = 1; uid <= count; ++uid) {
    std::int64_t date = newest - 60 * static_cast<std::int64_t>(count - uid);
    std::string name_of_file = maildir_file_name(uid, date);
    write_mail(folder / "cur" / name_of_file, make(uid, date), date);
    uidlist += fmt::format("{} :{}\n", uid, name_of_file);
  }
  std::ofstream(folder / "dovecot-uidlist") << uidlist;
  d.give_to_server(folder);
}

// New mail as a delivery agent leaves it: in new/, numbered by the server when it looks.
inline void deliver(const Dovecot& d, const std::string& name, std::uint32_t first, std::uint32_t last,
                    const MakeMessage& make = bulk_message) {
  dovecot_fs::path folder = d.maildir() / ("." + name);
  for (std::uint32_t i = first; i <= last; ++i) {
    std::int64_t date = now_s();
    dovecot_fs::path tmp = folder / "tmp" / fmt::format("{}.N{}P1.synctest", date, i);
    write_mail(tmp, make(i, date), date);
    dovecot_fs::rename(tmp, folder / "new" / tmp.filename());
  }
  d.give_to_server(folder);
}

}  // namespace pellacrest::testing
