/*
 * Turns an errno value into a short lower-case phrase, from a fixed table when it is listed there
 * and otherwise from the C library's own message.
 */
#include "core/io_error_text.hpp"

#include <cerrno>
#include <cstring>

#include "core/ascii.hpp"

namespace pellacrest::core {

namespace {

struct KindText {
  int error_number;
  const char* text;
};

// Scanned from the top, first match wins. EACCES and EPERM share one phrase on purpose of the
// table, so the text cannot be mapped back to a number.
constexpr KindText kKinds[] = {
    {EADDRINUSE, "address in use"},
    {EADDRNOTAVAIL, "address not available"},
    {EPIPE, "broken pipe"},
    {ECONNREFUSED, "connection refused"},
    {ECONNRESET, "connection reset"},
    {ECONNABORTED, "connection aborted"},
    {ENOTCONN, "not connected"},
    {ENETUNREACH, "network unreachable"},
    {EHOSTUNREACH, "host unreachable"},
    {ENETDOWN, "network down"},
    {ETIMEDOUT, "timed out"},
    {EACCES, "permission denied"},
    {EPERM, "permission denied"},
    {ENOENT, "entity not found"},
    {EEXIST, "entity already exists"},
    {EAGAIN, "operation would block"},
    {EINTR, "operation interrupted"},
    {EINVAL, "invalid input parameter"},
    {ENOMEM, "out of memory"},
    {EAFNOSUPPORT, "unsupported"},
};

}  // namespace

std::string io_error_kind_text(int error_number) {
  for (const auto& kind : kKinds) {
    if (kind.error_number == error_number) return kind.text;
  }
  // The message may lie in this stack buffer, so the returned string must own its characters.
  char buffer[256];
  // The GNU strerror_r answers a pointer that may or may not be the buffer.
  const char* text = ::strerror_r(error_number, buffer, sizeof buffer);
  return ascii_lower(text);
}

}  // namespace pellacrest::core
