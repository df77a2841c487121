// libFuzzer target: the JSON reading rules. The input is read into a record table with most
// member kinds (text driver), parsed into a value and read from that (value driver). Whatever
// text reads must read the same from its value; a parsed value must survive writing and
// reading back unchanged. Crashes, leaks and deep stacks are findings as well.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json_read.hpp"
#include "core/json_write.hpp"

namespace fuzz {

using namespace pellacrest::core;

enum class Kind { alpha, beta, gamma };
const JsonEnum<Kind>& json_enum(Kind) {
  static const JsonEnum<Kind> e{{"alpha", Kind::alpha}, {"beta", Kind::beta}, {"gamma", Kind::gamma}};
  return e;
}

struct Off {
  bool operator==(const Off&) const = default;
};
struct On {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const On&) const = default;
};
struct Mode {
  std::variant<Off, On> value;
  bool operator==(const Mode&) const = default;
  static const JsonTagged<Mode>& json_record() {
    static const auto r = tagged<Mode>("Mode", "type", &Mode::value, alternative<Off>("off", "Off"),
                                       alternative<On>("on", "On", required("host", &On::host),
                                                       defaulted("port", &On::port)));
    return r;
  }
};

struct Inner {
  std::string name;
  std::optional<std::int32_t> count;
  bool operator==(const Inner&) const = default;
  static const JsonRecord<Inner>& json_record() {
    static const auto r = record<Inner>("Inner", required("name", &Inner::name), optional("count", &Inner::count))
                              .refuse_unknown();
    return r;
  }
};

struct Outer {
  std::string id;
  bool flag = false;
  std::uint8_t small = 0;
  std::int64_t big = 0;
  double ratio = 0;
  std::vector<Inner> items;
  std::optional<Kind> kind;
  Mode mode;
  nlohmann::ordered_json extra;
  std::vector<std::uint64_t> ids;
  std::optional<std::string> note;
  bool operator==(const Outer&) const = default;
  static const JsonRecord<Outer>& json_record() {
    static const auto r = record<Outer>(
        "Outer", required("id", &Outer::id), defaulted("flag", &Outer::flag), defaulted("small", &Outer::small, 7),
        defaulted("big", &Outer::big), defaulted("ratio", &Outer::ratio), defaulted("items", &Outer::items),
        optional("kind", &Outer::kind), defaulted("mode", &Outer::mode), defaulted("extra", &Outer::extra),
        defaulted("ids", &Outer::ids), optional("note", &Outer::note));
    return r;
  }
};

[[noreturn]] void finding(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s for: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuzz;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = parse_json_text(text);
  auto from_text = read_json_text<Outer>(text);
  auto modes = read_json_text<std::vector<Mode>>(text);
  if (!value) {
    // A skipped member's number is not converted, so one out of range reads, as the rules say.
    if ((from_text || modes) && value.error().message != "number out of range")
      finding("a record read from text that does not parse", text);
    return 0;
  }
  auto from_value = read_json_value<Outer>(*value);
  if (from_text && (!from_value || !(*from_text == *from_value))) finding("the value driver reads another record", text);
  if (modes) {
    auto again = read_json_value<std::vector<Mode>>(*value);
    if (!again || *again != *modes) finding("the value driver reads other tagged records", text);
  }
  auto back = parse_json_text(json_write_compact(*value));
  if (!back || *back != *value) finding("a value does not read back as itself", text);
  auto dumped = parse_json_text(value->dump());
  if (!dumped || *dumped != *value) finding("a dumped value does not read back as itself", text);
  return 0;
}
