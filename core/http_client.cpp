/*
 * Sends HTTP requests through libcurl and returns either the response or a classified error.
 * http_send makes a handle for one call, while HttpClient::send borrows one from an idle list so
 * that open connections can be used again. Both hand it to perform, which sets the options, runs
 * the transfer and translates the outcome, while on_header and on_body fill a Transfer on its
 * stack. The client's mutex guards the idle list and is not held during a transfer, so several
 * threads can send at once.
 */
#include "core/http_client.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <cstring>
#include <mutex>
#include <span>

#include <curl/curl.h>

#include "core/ascii.hpp"
#include "core/blocking_stop.hpp"
#include "core/descriptors.hpp"

namespace pellacrest::core {

namespace {

// libcurl calls this for each socket it wants to open; CURL_SOCKET_BAD makes that connection
// attempt fail.
curl_socket_t open_socket_close_on_exec(void*, curlsocktype, curl_sockaddr* address) {
  const int fd = socket_close_on_exec(address->family, address->socktype, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// Threads that arrive together wait here until the first has finished the initialisation, so no
// handle is created before it is done.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Optional white space of a header line; its end may still hold the line's CR LF.
std::string_view trim_ows(std::string_view s) { return ascii_trim_end(ascii_trim_start(s, " \t"), " \t\r\n"); }

// What the callbacks share with perform during one transfer. too_large lets perform tell a body
// refused by on_body from other write errors.
struct Transfer {
  HttpResponse response;
  std::size_t limit = 0;
  bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Tested before appending, so the body never grows past the limit: with a limit of 10 and 8
  // bytes held, a chunk of 4 is refused whole, while a chunk of 2 still fits.
  if (t->response.body.size() + n > t->limit) {
    t->too_large = true;
    return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
  }
  t->response.body.append(data, n);
  return n;
}

int on_progress(void* stopping, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero answer makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK.
  return static_cast<const std::atomic<bool>*>(stopping)->load() ? 1 : 0;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line (after 1xx or with a proxy): only the last response's headers count.
    t->response.headers.clear();
    return n;
  }
  const auto colon = line.find(':');
  // Splits at the first colon, so a value may contain more of them. Lines without a name, such as
  // the blank line that ends the headers, are skipped but still reported as consumed, because any
  // other count would make libcurl fail the transfer.
  if (colon != std::string_view::npos && colon > 0) {
    t->response.headers.emplace_back(std::string(trim_ows(line.substr(0, colon))),
                                     std::string(trim_ows(line.substr(colon + 1))));
  }
  return n;
}

// Codes not listed become "other". perform deals with an oversized body and a stop request before
// it calls this, since their codes would land there too.
HttpErrorKind classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpErrorKind::connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
      return HttpErrorKind::tls;
    case CURLE_FILESIZE_EXCEEDED:
      return HttpErrorKind::too_large;
    case CURLE_SEND_ERROR:
      return HttpErrorKind::send;
    default:
      return HttpErrorKind::other;
  }
}

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

void wipe_text(std::string& text) {
  secure_wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
}

// The header lines handed to libcurl; they may hold keys, so every copy is wiped.
class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() {
    // The wipe has to run before the list is freed, while the nodes still own their text.
    for (curl_slist* n = list_; n != nullptr; n = n->next) {
      secure_wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(n->data), std::strlen(n->data)));
    }
    curl_slist_free_all(list_);
  }
  // Takes the line and wipes it once libcurl has its copy.
  void add(std::string& line) {
    if (curl_slist* next = curl_slist_append(list_, line.c_str())) list_ = next;
    wipe_text(line);
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

std::expected<HttpResponse, HttpError> perform(CURL* h, const HttpRequest& request) {
  Transfer transfer;
  transfer.limit = request.max_response_bytes;
  char error_text[CURL_ERROR_SIZE] = {0};

  HeaderList headers;
  for (const auto& [name, value] : request.headers) {
    // "Name;" is libcurl's spelling of a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers.add(line);
  }
  for (const auto& sh : request.secret_headers) {
    std::string line;
    const std::size_t secret_size = sh.secret ? sh.secret->size() : 0;
    line.reserve(sh.name.size() + 2 + sh.prefix.size() + secret_size);  // no reallocation leaves a copy
    line += sh.name;
    line += ": ";
    line += sh.prefix;
    if (secret_size > 0) line.append(reinterpret_cast<const char*>(sh.secret->data()), secret_size);
    headers.add(line);
  }
  // No "Expect: 100-continue" round trip before bodies.
  std::string expect = "Expect:";
  headers.add(expect);

  // libcurl opens its sockets without close-on-exec; ours are opened with it.
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_socket_close_on_exec);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Redirects are not followed; the caller receives the 3xx response itself.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, request.path_as_is ? 1L : 0L);
  // libcurl takes 0 as "no time limit", so zero and negative values are raised to 1 ms.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(request.timeout_ms, 1)));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  // libcurl keeps just the pointer to this list, as it does for the body below, so both must stay
  // alive until curl_easy_perform returns.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  // Stops early when the server announces a length above the limit; on_body covers responses that
  // announce none.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_response_bytes));
  if (request.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file->c_str());
  // On a runtime's blocking pool the request gives up when that runtime stops; libcurl asks
  // about once a second, also while it resolves or connects. A name look-up still running is
  // left to end on its own thread rather than waited for.
  const std::atomic<bool>* stopping = blocking_stop_flag();
  if (stopping != nullptr) {
    curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, stopping);
  }

  // POST, PUT and PATCH count as sending a body even when it is empty. HEAD is tested first, so a
  // body given with it is ignored.
  const bool sends_body = !request.body.empty() || request.method == "POST" ||
                          request.method == "PUT" || request.method == "PATCH";
  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // CURLOPT_POSTFIELDS turns the request into a POST, and this replaces just the method word. A
    // DELETE with a body comes through here; one without takes the last branch.
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode code = curl_easy_perform(h);
  // The handle may be pooled: it must not keep pointers into this frame.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
  if (code == CURLE_ABORTED_BY_CALLBACK) {
    return std::unexpected(HttpError{HttpErrorKind::other, "the request was abandoned: the program is stopping"});
  }
  if (code != CURLE_OK) {
    // Asked before classify, which would see CURLE_WRITE_ERROR and answer "other".
    if (transfer.too_large) {
      return std::unexpected(HttpError{HttpErrorKind::too_large, "the response body is larger than allowed"});
    }
    std::string message = error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(code);
    return std::unexpected(HttpError{classify(code), std::move(message)});
  }
  // curl_easy_getinfo writes a long through this pointer, so the variable cannot be an int. A 404
  // or 500 still counts as a successful transfer here.
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = static_cast<int>(status);
  return std::move(transfer.response);
}

}  // namespace

// Returns the first match, ignoring case; later headers of the same name are reached only through
// the list itself. The view points into this response and must not outlive it.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals_ascii(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

const char* http_error_code(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::timeout: return "timeout";
    case HttpErrorKind::connect: return "connect";
    case HttpErrorKind::tls: return "tls";
    case HttpErrorKind::too_large: return "too_large";
    case HttpErrorKind::send: return "send";
    case HttpErrorKind::other: break;
  }
  return "other";
}

// The handle and its connections are closed on return, so nothing is reused between calls.
std::expected<HttpResponse, HttpError> http_send(const HttpRequest& request) {
  global_init_once();
  CurlHandle curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return std::unexpected(HttpError{HttpErrorKind::other, "cannot create an HTTP handle"});
  return perform(curl.get(), request);
}

struct HttpClient::Handle {
  CurlHandle curl{nullptr, &curl_easy_cleanup};
};

HttpClient::HttpClient(std::size_t max_idle_handles) : max_idle_(max_idle_handles) { global_init_once(); }
// Defined after Handle because destroying the idle handles needs the complete type.
HttpClient::~HttpClient() = default;

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request) {
  std::unique_ptr<Handle> handle;
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      // Taken off the list, the handle belongs to this call alone; libcurl forbids using one
      // handle from two threads at once. The one returned last is taken first.
      handle = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (handle) {
    // Clears the options of the last request; the handle's live connections stay.
    curl_easy_reset(handle->curl.get());
  } else {
    handle = std::make_unique<Handle>();
    handle->curl.reset(curl_easy_init());
    if (!handle->curl) return std::unexpected(HttpError{HttpErrorKind::other, "cannot create an HTTP handle"});
  }
  auto result = perform(handle->curl.get(), request);
  std::lock_guard lock(mutex_);
  // The handle goes back after a failed request too. With room for 2, three sends that overlap
  // leave two handles on the list, and the third is closed on return, after the lock is released
  // because it was declared before it.
  if (idle_.size() < max_idle_) idle_.push_back(std::move(handle));
  return result;
}

}  // namespace pellacrest::core
