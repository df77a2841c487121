/*
 * Turns a value tree into JSON text by appending to one string that is passed down the recursion.
 * The compact and indented entry points run the same walk and differ only in the indent width,
 * where 0 means no whitespace. Strings and member names go through UTF-8 repair and then escaping,
 * and other scalars are written directly. Records take a step before this: their member table is
 * turned into an ordered object, which can then be written like any other value.
 */
#include "core/json_write.hpp"

#include <cassert>
#include <cmath>

#include "core/unicode.hpp"

namespace pellacrest::core {

using nlohmann::ordered_json;

namespace {

// The parameter is unsigned because a signed char would make UTF-8 bytes from 0x80 up negative,
// and so below 0x20.
bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Runs of bytes that need no escape are copied at once: most text is one long run.
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!needs_escape(c)) continue;
    // Flushes the plain bytes before c; run then restarts just after it, so c appears only in its
    // escaped form.
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0x0f];
    }
  }
  // Writes what follows the last escape, or the whole text if there was none.
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

void append_number_or_literal(std::string& out, const ordered_json& v) {
  switch (v.type()) {
    case ordered_json::value_t::null: out += "null"; break;
    case ordered_json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case ordered_json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case ordered_json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case ordered_json::value_t::number_float: {
      double d = v.get<double>();
      // JSON has no form for NaN or infinity.
      out += std::isfinite(d) ? format_shortest_double(d) : "null";
      break;
    }
    default: out += "null"; break;
  }
}

void write(std::string& out, const ordered_json& v, int indent, int level) {
  const bool pretty = indent > 0;
  auto newline = [&](int lvl) {
    out += '\n';
    // With indent 2, level 2 starts the line with four spaces.
    out.append(static_cast<std::size_t>(lvl * indent), ' ');
  };
  switch (v.type()) {
    case ordered_json::value_t::string:
      json_append_string(out, v.get_ref<const std::string&>());
      return;
    case ordered_json::value_t::array: {
      // Returning early keeps an empty array on one line; the path below would break the line
      // between the brackets in the indented layout.
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& element : v) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(level + 1);
        write(out, element, indent, level + 1);
      }
      // The closing bracket goes back to the container's own level, one step left of its elements.
      if (pretty) newline(level);
      out += ']';
      return;
    }
    case ordered_json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [name, member] : v.items()) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(level + 1);
        json_append_string(out, name);
        out += pretty ? ": " : ":";
        write(out, member, indent, level + 1);
      }
      if (pretty) newline(level);
      out += '}';
      return;
    }
    default: append_number_or_literal(out, v);
  }
}

}  // namespace

void json_append_string(std::string& out, std::string_view text) {
  // Text that is already valid is escaped without making a repaired copy.
  if (is_valid_utf8(text))
    append_escaped(out, text);
  else
    append_escaped(out, to_valid_utf8(text));
}

std::string json_write_compact(const ordered_json& value) {
  std::string out;
  write(out, value, 0, 0);
  return out;
}

std::string json_write_indented(const ordered_json& value) {
  std::string out;
  write(out, value, 2, 0);
  return out;
}

namespace json_detail {

ordered_json write_record(const RecordDesc& rec, const void* obj) {
  // Starting from an object rather than null makes a record with all members omitted come out as
  // {}.
  ordered_json o = ordered_json::object();
  for (const MemberDesc& m : rec.members) {
    assert(m.write && "a written record has a member type without a writer");
    // Where asserts are compiled out, a member without a writer is left out. is_empty is called
    // only for members marked omit_empty.
    if (!m.write || (m.omit_empty && m.is_empty(obj))) continue;
    o[m.name] = m.write(obj);
  }
  return o;
}

}  // namespace json_detail

}  // namespace pellacrest::core
