/*
 * Parses raw text into a Url whose parts are normalised and whose href is rebuilt from them, after
 * the URL Standard's state machine for http, https, ws and wss. UrlParser::parse walks the input
 * with a pointer that can step back, gathers the current piece in one shared buffer and moves
 * finished pieces into the Url; path segments wait in a list and are joined at the end. Host text
 * goes through parse_host, which picks IPv6, or percent-decoding and UTS #46 followed by IPv4 when
 * the last label looks numeric. The first failure ends the parse with a UrlError. Form-encoded
 * pairs are split separately, without the state machine.
 */
#include "core/url.hpp"

#include <array>
#include <memory>
#include <utility>
#include <vector>

#include <unicode/uidna.h>

#include "core/encoding.hpp"
#include "core/unicode.hpp"

namespace pellacrest::core {

namespace {

constexpr bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
constexpr char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
// Needs a character that passed is_hex; for anything else the result is meaningless. Upper case is
// folded first, so 'B' and 'b' both give 11.
constexpr int hex_value(char c) {
  return is_digit(c) ? c - '0' : (to_lower(c) - 'a' + 10);
}

// ---- percent-encode sets ----

enum class EncodeSet { fragment, special_query, path, userinfo };

// Wider than its name: besides bytes below 0x20 it takes DEL and every byte from 0x80 up, so
// non-ASCII text is percent-encoded in each set.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }

// No set contains '%', so escapes already in the input pass through unchanged. Reparsing an href
// therefore does not turn "%20" into "%2520".
bool in_set(EncodeSet set, unsigned char c) {
  if (in_c0_control_set(c)) return true;
  auto one_of = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
  switch (set) {
    case EncodeSet::fragment:
      return one_of(" \"<>`");
    case EncodeSet::special_query:
      return one_of(" \"#<>'");
    case EncodeSet::path:
      return one_of(" \"#<>?^`{}");
    case EncodeSet::userinfo:
      return one_of(" \"#<>?^`{}/:;=@[\\]|");
  }
  // Reached only for a value outside the enumerators; encoding the byte is then the result.
  return true;
}

// Byte-wise is enough: every set holds all non-ASCII, so each UTF-8 byte is encoded alone.
void append_encoded(std::string& out, char c, EncodeSet set) {
  // The unsigned value matters: a negative char would fail the range tests and index kHex out of
  // bounds after the shift.
  const auto b = static_cast<unsigned char>(c);
  if (!in_set(set, b)) {
    out.push_back(c);
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0xF]);
}

// Never fails: a '%' without two hex digits after it is copied as it stands, so "%zz" stays "%zz"
// and "%41" becomes "A". The result can hold any bytes, including invalid UTF-8, which parse_host
// checks next.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// ---- IPv4 ----

// Values above this are refused anyway; saturating here keeps long digit runs from overflowing.
constexpr std::uint64_t kNumberCap = std::uint64_t{1} << 40;

// Reads one dotted part as hex after "0x", octal after a leading "0", else decimal. None for an
// empty part or a digit outside the radix, such as "08". A bare "0x" leaves no digits and counts
// as 0.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : part) {
    int digit;
    if (radix == 16 && is_hex(c)) {
      digit = hex_value(c);
    } else if (is_digit(c) && c - '0' < radix) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // The cap is above every limit parse_ipv4 tests, so a saturated value is still refused. One
    // more step from 2^40 gives at most 2^44 + 15, far inside 64 bits.
    if (value > kNumberCap) value = kNumberCap;
  }
  return value;
}

// Returns at least one part, even for empty text, so callers may use back() without a check. Empty
// parts are kept: "a..b" gives "a", "", "b". The views point into the given text.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether a host must be IPv4 at all. One trailing dot is ignored, so "1.2.3.4." counts.
// An all-digit last part is enough even when it is no valid number: "a.09" returns true here, then
// parse_ipv4 refuses it, so it cannot pass as a domain.
bool ends_in_a_number(std::string_view host) {
  std::vector<std::string_view> parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  // Every number but the last stands for exactly one byte.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills all the bytes the missing parts leave.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (shift != 24) out.push_back('.');
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

// ---- IPv6 ----

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  // Starts as all zeros, and the compression step relies on it: pieces that were never written
  // supply the zeros that "::" stands for.
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  // Index of the first piece after "::". It also marks that one was seen, since a second "::"
  // would be ambiguous.
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // Reading past the end gives NUL, which matches no digit or separator, so looking one character
  // ahead needs no bounds test.
  auto at = [&](std::size_t i) { return i < in.size() ? in[i] : '\0'; };
  const auto eof = [&] { return p >= in.size(); };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The "::" uses up one piece itself, so it stands for at least one zero piece.
    compress = ++piece;
  }
  while (!eof()) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // Stops after four digits. A fifth is then neither ':' nor '.', so "12345" is refused below.
    while (length < 4 && !eof() && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (!eof() && at(p) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return std::nullopt;
      // The digits just read as hex were really the first decimal number; go back and read them
      // again in base 10.
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (!eof()) {
        std::optional<unsigned> v4;
        if (numbers_seen > 0) {
          // The dot is taken before every number but the first. Any character left after the
          // fourth number, even another dot, is refused here.
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (eof() || !is_digit(at(p))) return std::nullopt;
        while (!eof() && is_digit(at(p))) {
          const unsigned digit = static_cast<unsigned>(at(p) - '0');
          if (!v4) {
            v4 = digit;
          } else if (*v4 == 0) {
            return std::nullopt;  // no leading zeros
          } else {
            v4 = *v4 * 10 + digit;
          }
          if (*v4 > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (!eof() && at(p) == ':') {
      ++p;
      // A single trailing colon, as in "1:", has no piece after it.
      if (eof()) return std::nullopt;
    } else if (!eof()) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces read after "::" to the end, last one first. For "1::2" the array holds 1,
    // 0, 2 with compress 2 and piece 3; one swap exchanges slots 2 and 7, giving 1, six zeros, 2.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without "::" all eight pieces must be present.
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces becomes "::".
  std::optional<std::size_t> compress;
  // Starting at 1 keeps a lone zero piece from being compressed; the strict comparison below keeps
  // the earlier of two equal runs.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      // After an earlier piece one colon is already written, so a second completes the "::"; at
      // the start both are needed.
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (address[i] >> shift) & 0xF;
      // Drops leading zeros but keeps the last digit, so 0x00A0 prints "a0" and a zero piece
      // prints "0".
      if (nibble == 0 && !started && shift != 0) continue;
      started = true;
      out.push_back(kHex[nibble]);
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// ---- domains ----

// Failures the URL Standard asks UTS #46 to skip: CheckHyphens and VerifyDnsLength are false.
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Opened once, on first use, and owned by the static for the life of the program; callers must not
// close it. Null when ICU fails to open it, and then every domain is refused while bracketed IPv6
// hosts still parse.
const UIDNA* uts46() {
  // An ICU UTS #46 instance is immutable and safe to share between threads.
  static const std::unique_ptr<UIDNA, decltype(&uidna_close)> instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    // Nontransitional processing keeps characters such as U+00DF as themselves in the Punycode
    // form instead of mapping that one to "ss".
    UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    return std::unique_ptr<UIDNA, decltype(&uidna_close)>(U_SUCCESS(status) ? idna : nullptr, &uidna_close);
  }();
  return instance.get();
}

// Gives the lower-case ASCII form, with Punycode for non-ASCII labels. The first try guesses the
// size; on overflow ICU reports the length it needs and the second try uses exactly that.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  const UIDNA* idna = uts46();
  if (idna == nullptr) return std::nullopt;
  std::string out(domain.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t len = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                               static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(len), '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(len));
    // Empty labels are among the ignored errors, so a name made only of characters the mapping
    // removes, such as a soft hyphen, has to be refused here.
    if (out.empty()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

// Applied to the finished ASCII name, since percent-decoding can bring in delimiters: "a%2Fb"
// decodes to "a/b", which would change the meaning of the rebuilt href.
bool is_forbidden_domain_code_point(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b <= 0x20 || b == 0x7F) return true;
  return std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

// Returns the host in the form that goes into the href, brackets included for IPv6. The order
// matters: the IPv4 test runs on the mapped name, so digits written as escapes or as full-width
// characters are still recognised as an address.
std::expected<std::string, UrlError> parse_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::unexpected(UrlError::invalid_ipv6);
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(UrlError::invalid_ipv6);
    return serialize_ipv6(*address);
  }
  const std::string domain = percent_decode(input);
  // Decoding would give U+FFFD here, which UTS #46 refuses.
  if (!is_valid_utf8(domain)) return std::unexpected(UrlError::invalid_host);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::unexpected(UrlError::invalid_host);
  for (char c : *ascii) {
    if (is_forbidden_domain_code_point(c)) return std::unexpected(UrlError::invalid_host);
  }
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::unexpected(UrlError::invalid_host);
    return *v4;
  }
  return *ascii;
}

// ---- the state machine ----

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

// Folds ASCII letters only, which is enough for the "%2e" and "%2E" spellings of a dot.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  }
  return true;
}

bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  path_start,
  path,
  query,
  fragment,
};

// "/a/b" -> {"a", "b"}; "/" -> {""}.
std::vector<std::string> path_segments(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 1;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? path.npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// The cast keeps bytes from 0x80 up, negative where char is signed, from counting as control
// characters.
constexpr bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

}  // namespace

std::string_view url_error_code(UrlError error) {
  switch (error) {
    case UrlError::too_long: return "too_long";
    case UrlError::invalid_utf8: return "invalid_utf8";
    case UrlError::missing_scheme: return "missing_scheme";
    case UrlError::unsupported_scheme: return "unsupported_scheme";
    case UrlError::missing_host: return "missing_host";
    case UrlError::invalid_host: return "invalid_host";
    case UrlError::invalid_ipv6: return "invalid_ipv6";
    case UrlError::invalid_port: return "invalid_port";
  }
  // Only for a value outside the enumerators; a new enumerator needs its own case here and in
  // url_error_message.
  return "invalid_url";
}

std::string_view url_error_message(UrlError error) {
  switch (error) {
    case UrlError::too_long: return "The URL is longer than the accepted limit.";
    case UrlError::invalid_utf8: return "The URL is not valid UTF-8.";
    case UrlError::missing_scheme: return "The URL does not start with a scheme.";
    case UrlError::unsupported_scheme: return "Only http, https, ws and wss URLs are accepted.";
    case UrlError::missing_host: return "The URL has no host.";
    case UrlError::invalid_host: return "The URL's host is not a valid domain or IPv4 address.";
    case UrlError::invalid_ipv6: return "The URL's host is not a valid IPv6 address.";
    case UrlError::invalid_port: return "The URL's port is not a number from 0 to 65535.";
  }
  return "The URL is not valid.";
}

// None means the URL had no '?'; a bare '?' gives an empty view instead. The view points into this
// Url and must not outlive it.
std::optional<std::string_view> Url::query() const {
  if (!query_) return std::nullopt;
  return std::string_view(*query_);
}

std::optional<std::string_view> Url::fragment() const {
  if (!fragment_) return std::nullopt;
  return std::string_view(*fragment_);
}

std::string Url::origin() const {
  std::string out = scheme_ + "://" + host_;
  // g++ 12 reports an overlap inside this inlined string concatenation that cannot happen.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  if (port_) out += ":" + std::to_string(*port_);
#pragma GCC diagnostic pop
  return out;
}

struct UrlParser {
  static std::expected<Url, UrlError> parse(std::string_view raw, const Url* base);
};

// Without a base, a relative reference such as "/a" fails with missing_scheme.
std::expected<Url, UrlError> parse_url(std::string_view raw) { return UrlParser::parse(raw, nullptr); }

// The base is read only during the call; the result holds its own copies of what it takes over.
std::expected<Url, UrlError> parse_url(std::string_view raw, const Url& base) { return UrlParser::parse(raw, &base); }

std::expected<Url, UrlError> UrlParser::parse(std::string_view raw, const Url* base) {
  if (raw.size() > kMaxUrlInput) return std::unexpected(UrlError::too_long);
  if (!is_valid_utf8(raw)) return std::unexpected(UrlError::invalid_utf8);
  while (!raw.empty() && is_c0_or_space(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && is_c0_or_space(raw.back())) raw.remove_suffix(1);
  std::string input;
  input.reserve(raw.size());
  for (char c : raw) {
    // Tabs and line breaks are dropped anywhere in the input, even inside the scheme or host, so
    // the states never meet them.
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }

  Url url;
  State state = State::scheme_start;
  // Every state that hands over to another must leave this empty, as the next one starts
  // collecting in it.
  std::string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  std::vector<std::string> segments;
  // Signed, because stepping back from the first character takes the pointer to -1 before the loop
  // adds one.
  const auto size = static_cast<std::ptrdiff_t>(input.size());

  // One pass over the input; states step the pointer back to hand a character to the next.
  for (std::ptrdiff_t p = 0;; ++p) {
    // The end is a step of its own, where states finish their piece. The input may hold a real
    // NUL, so states test eof rather than trust the '\0' in c.
    const bool eof = p >= size;
    const char c = eof ? '\0' : input[static_cast<std::size_t>(p)];
    const bool ends_authority = eof || c == '/' || c == '?' || c == '#' || c == '\\';
    switch (state) {
      case State::scheme_start:
        if (!eof && is_alpha(c)) {
          buffer.push_back(to_lower(c));
          state = State::scheme;
        } else if (base != nullptr) {
          state = State::no_scheme;
          --p;
        } else {
          return std::unexpected(UrlError::missing_scheme);
        }
        break;

      case State::scheme:
        if (!eof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer.push_back(to_lower(c));
        } else if (!eof && c == ':') {
          // The check here is what makes the dereference of default_port in the port state valid.
          if (!default_port(buffer)) return std::unexpected(UrlError::unsupported_scheme);
          url.scheme_ = std::move(buffer);
          // A moved-from string has an unspecified value, so clear it before it is used again.
          buffer.clear();
          state = base != nullptr && base->scheme_ == url.scheme_ ? State::special_relative_or_authority
                                                                  : State::special_authority_slashes;
        } else if (base != nullptr) {
          // Not a scheme after all: read the whole input again as a relative reference.
          buffer.clear();
          state = State::no_scheme;
          p = -1;
        } else {
          return std::unexpected(UrlError::missing_scheme);
        }
        break;

      case State::no_scheme:
        // The base is always special (never an opaque path), so this is a relative reference.
        state = State::relative;
        --p;
        break;

      case State::special_relative_or_authority:
        if (c == '/' && p + 1 < size && input[static_cast<std::size_t>(p + 1)] == '/') {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::relative;
          --p;
        }
        break;

      case State::relative:
        url.scheme_ = base->scheme_;
        if (!eof && (c == '/' || c == '\\')) {
          state = State::relative_slash;
        } else {
          // An empty reference stops in this state and keeps the base's path and query but not its
          // fragment. One that starts with '?' replaces the query; one that starts with '#' keeps
          // it.
          url.username_ = base->username_;
          url.password_ = base->password_;
          url.host_ = base->host_;
          url.port_ = base->port_;
          segments = path_segments(base->path_);
          url.query_ = base->query_;
          if (!eof && c == '?') {
            url.query_.emplace();
            state = State::query;
          } else if (!eof && c == '#') {
            url.fragment_.emplace();
            state = State::fragment;
          } else if (!eof) {
            url.query_.reset();
            // A relative path replaces the base's last segment: "c" against "/a/b" leaves {"a"}
            // and ends as "/a/c".
            if (!segments.empty()) segments.pop_back();
            state = State::path;
            --p;
          }
        }
        break;

      case State::relative_slash:
        if (!eof && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else {
          // One slash keeps the base's authority but not its path or query. The slash is already
          // consumed, so the path state starts on the first character after it.
          url.username_ = base->username_;
          url.password_ = base->password_;
          url.host_ = base->host_;
          url.port_ = base->port_;
          state = State::path;
          --p;
        }
        break;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && p + 1 < size && input[static_cast<std::size_t>(p + 1)] == '/') {
          ++p;
        } else {
          --p;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (eof || (c != '/' && c != '\\')) {
          state = State::authority;
          --p;
        }
        break;

      case State::authority:
        if (!eof && c == '@') {
          // An earlier '@' turned out to belong to the credentials, so it goes back in encoded
          // form. For "a@b@host" the buffer "b" becomes "%40b" and the user name "a%40b"; the last
          // '@' marks where the host begins.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            // Only the first colon separates user name from password; later ones are encoded as
            // part of the password.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password_ : url.username_, b, EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (ends_authority) {
          if (at_sign_seen && buffer.empty()) return std::unexpected(UrlError::missing_host);
          // Goes back over the collected text, which was the host and port rather than
          // credentials. With "host" in the buffer, p drops by 5 and the loop's increment lands on
          // 'h'.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer.push_back(c);
        }
        break;

      case State::host:
        // Colons inside brackets belong to an IPv6 address and must not start the port.
        if (!eof && c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::unexpected(UrlError::missing_host);
          auto host = parse_host(buffer);
          if (!host) return std::unexpected(host.error());
          url.host_ = std::move(*host);
          buffer.clear();
          state = State::port;
        } else if (ends_authority) {
          --p;
          if (buffer.empty()) return std::unexpected(UrlError::missing_host);
          auto host = parse_host(buffer);
          if (!host) return std::unexpected(host.error());
          url.host_ = std::move(*host);
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(c);
        }
        break;

      case State::port:
        if (!eof && is_digit(c)) {
          buffer.push_back(c);
        } else if (ends_authority) {
          if (!buffer.empty()) {
            std::uint32_t value = 0;
            for (char d : buffer) {
              value = value * 10 + static_cast<std::uint32_t>(d - '0');
              // Testing after each digit also prevents overflow: the largest value formed is
              // 655359. Leading zeros do no harm, so "0080" is 80.
              if (value > 65535) return std::unexpected(UrlError::invalid_port);
            }
            if (value != *default_port(url.scheme_)) url.port_ = static_cast<std::uint16_t>(value);
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          return std::unexpected(UrlError::invalid_port);
        }
        break;

      case State::path_start:
        state = State::path;
        // Takes the leading slash if there is one; otherwise the character, or the end, is left
        // for the path state.
        if (eof || (c != '/' && c != '\\')) --p;
        break;

      case State::path:
        if (ends_authority) {
          const bool slash = !eof && (c == '/' || c == '\\');
          // Dot segments are resolved as they complete, in their escaped spellings too. When no
          // slash follows, an empty segment keeps the trailing slash: "/a/b/.." pops "b", adds ""
          // and gives "/a/". At the root there is nothing to pop, so ".." stays there.
          if (is_double_dot(buffer)) {
            if (!segments.empty()) segments.pop_back();
            if (!slash) segments.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) segments.emplace_back();
          } else {
            segments.push_back(buffer);
          }
          buffer.clear();
          if (c == '?' && !eof) {
            url.query_.emplace();
            state = State::query;
          } else if (c == '#' && !eof) {
            url.fragment_.emplace();
            state = State::fragment;
          }
        } else {
          append_encoded(buffer, c, EncodeSet::path);
        }
        break;

      case State::query:
        if (eof) break;
        if (c == '#') {
          url.fragment_.emplace();
          state = State::fragment;
        } else {
          append_encoded(*url.query_, c, EncodeSet::special_query);
        }
        break;

      case State::fragment:
        if (!eof) append_encoded(*url.fragment_, c, EncodeSet::fragment);
        break;
    }
    // Tests p again rather than eof: a state that stepped back at the end gets another round, so
    // the next state sees the end too and can finish its piece.
    if (p >= size) break;
  }

  for (const auto& segment : segments) url.path_ += "/" + segment;
  url.href_ = url.scheme_ + "://";
  if (!url.username_.empty() || !url.password_.empty()) {
    url.href_ += url.username_;
    if (!url.password_.empty()) url.href_ += ":" + url.password_;
    url.href_ += "@";
  }
  url.href_ += url.host_;
  // g++ 12 reports an overlap inside this inlined string concatenation that cannot happen.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  if (url.port_) url.href_ += ":" + std::to_string(*url.port_);
#pragma GCC diagnostic pop
  url.href_ += url.path_;
  // A present but empty query or fragment keeps its '?' or '#'.
  if (url.query_) url.href_ += "?" + *url.query_;
  if (url.fragment_) url.href_ += "#" + *url.fragment_;
  return url;
}

// Splits before decoding, so an escaped "%26" or "%3D" stays inside its name or value. Order and
// duplicates are kept: "a&b=1&&b=2=3" gives ("a", ""), ("b", "1"), ("b", "2=3").
std::vector<std::pair<std::string, std::string>> form_urlencoded_pairs(std::string_view input) {
  const PercentDecodeRules rules{.invalid_escape = InvalidEscape::keep, .plus_as_space = true};
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t amp = input.find('&', start);
    if (amp == std::string_view::npos) amp = input.size();
    const std::string_view part = input.substr(start, amp - start);
    // After the last part this becomes size + 1, which ends the loop; empty input takes one round
    // and adds nothing.
    start = amp + 1;
    if (part.empty()) continue;
    const std::size_t eq = part.find('=');
    const std::string_view name = part.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    // UTF-8 is repaired after decoding, because one character may be spread over several escapes,
    // as in "%C3%A9".
    out.emplace_back(to_valid_utf8(core::percent_decode(name, rules).value_or(std::string())),
                     to_valid_utf8(core::percent_decode(value, rules).value_or(std::string())));
  }
  return out;
}

}  // namespace pellacrest::core
