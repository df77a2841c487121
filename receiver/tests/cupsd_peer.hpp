// A private CUPS scheduler for print tests (tests/peers/cupsd.sh) and what its jobs hold: the
// attributes from libcups and each document's bytes from the spool.
#pragma once

#include <arpa/inet.h>
#include <cups/cups.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pellacrest::receiver::testing {

struct CupsJob {
  int id = 0;
  std::string name;
  std::string format;  // document-format-supplied
  int state = 0;
};

class CupsdPeer {
 public:
  static std::string script() { return std::string(PELLACREST_SOURCE_DIR) + "/tests/peers/cupsd.sh"; }
  static bool installed() { return std::filesystem::exists("/usr/sbin/cupsd") && std::filesystem::exists("/usr/sbin/lpadmin"); }

  // Starts the scheduler and points this process (and its children) at it.
  bool start() {
    char tmpl[] = "/tmp/pellacrest-cupsd-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return false;
    dir_ = tmpl;
    std::string cmd = script() + " start " + dir_.string() + " >/dev/null";
    if (std::system(cmd.c_str()) != 0) return false;
    std::ifstream env(dir_ / "server.env");
    std::string line;
    std::getline(env, line);
    if (!line.starts_with("CUPS_SERVER=")) return false;
    server_ = line.substr(12);
    use();
    return true;
  }
  void use() const {
    ::setenv("CUPS_SERVER", server_.c_str(), 1);
    cupsSetServer(nullptr);  // libcups caches the server per thread
  }
  void stop() {
    if (dir_.empty()) return;
    std::string cmd = script() + " stop " + dir_.string();
    (void)std::system(cmd.c_str());
  }
  void remove() {
    stop();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
  const std::string& server() const { return server_; }

  // Every job, completed ones included, oldest first.
  std::vector<CupsJob> jobs() const {
    std::vector<CupsJob> out;
    http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, HTTP_ENCRYPTION_NEVER, 1, 3000, nullptr);
    if (http == nullptr) return out;
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOBS);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
    static const char* const kAttrs[] = {"job-id", "job-name", "job-state", "document-format-supplied"};
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 4, nullptr, kAttrs);
    ipp_t* response = cupsDoRequest(http, request, "/");
    CupsJob job;
    auto flush = [&] {
      if (job.id != 0) out.push_back(job);
      job = CupsJob{};
    };
    for (ipp_attribute_t* a = response ? ippFirstAttribute(response) : nullptr; a; a = ippNextAttribute(response)) {
      if (ippGetGroupTag(a) != IPP_TAG_JOB) {
        flush();
        continue;
      }
      std::string name = ippGetName(a) ? ippGetName(a) : "";
      if (name == "job-id") job.id = ippGetInteger(a, 0);
      if (name == "job-state") job.state = ippGetInteger(a, 0);
      if (name == "job-name") job.name = ippGetString(a, 0, nullptr) ? ippGetString(a, 0, nullptr) : "";
      if (name == "document-format-supplied")
        job.format = ippGetString(a, 0, nullptr) ? ippGetString(a, 0, nullptr) : "";
    }
    flush();
    if (response) ippDelete(response);
    httpClose(http);
    std::sort(out.begin(), out.end(), [](const CupsJob& a, const CupsJob& b) { return a.id < b.id; });
    return out;
  }
  // Waits until at least n jobs exist.
  std::vector<CupsJob> wait_jobs(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) const {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto all = jobs();
      if (all.size() >= n || std::chrono::steady_clock::now() > until) return all;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // The job's first document, byte for byte, as the scheduler keeps it.
  std::string document(int job_id) const {
    char name[32];
    std::snprintf(name, sizeof name, "d%05d-001", job_id);
    std::ifstream in(dir_ / "spool" / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path dir_;
  std::string server_;
};

// A scheduler that takes connections and never answers: a loopback socket that listens and never
// accepts (the kernel completes the connections). This process and the threads that have not
// asked libcups for a server yet are pointed at it while it lives.
class SilentScheduler {
 public:
  SilentScheduler() {
    if (const char* was = std::getenv("CUPS_SERVER")) previous_ = was;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    ::setenv("CUPS_SERVER", ("127.0.0.1:" + std::to_string(ntohs(addr.sin_port))).c_str(), 1);
    cupsSetServer(nullptr);
  }
  ~SilentScheduler() {
    if (fd_ >= 0) ::close(fd_);
    if (previous_) ::setenv("CUPS_SERVER", previous_->c_str(), 1);
    else ::unsetenv("CUPS_SERVER");
    cupsSetServer(nullptr);
  }
  SilentScheduler(const SilentScheduler&) = delete;
  SilentScheduler& operator=(const SilentScheduler&) = delete;
  bool listening() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::optional<std::string> previous_;
};

}  // namespace pellacrest::receiver::testing
