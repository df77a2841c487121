// Build tool: embeds the locale tables <folder>/<code>.json as raw string literals, in the order
// the codes are given. Each file must be one flat JSON object of texts, without duplicate keys,
// holding exactly the keys of en.json; anything else stops the build, so the program never
// meets a broken table.
//   embed_locales <locale folder> <output .cpp> <code>...
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace {

constexpr const char* kDelimiter = "locale_table";

struct Table {
  std::string text;
  std::set<std::string> keys;
};

[[noreturn]] void refuse(const std::string& code, const std::string& why) {
  std::fprintf(stderr, "embed_locales: locale %s: %s\n", code.c_str(), why.c_str());
  std::exit(1);
}

Table read_table(const fs::path& folder, const std::string& code) {
  std::ifstream in(folder / (code + ".json"), std::ios::binary);
  if (!in) refuse(code, "file is missing");
  Table table{std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), {}};
  std::string duplicate;
  std::set<std::string> seen;
  int depth = 0;
  auto callback = [&](int d, nlohmann::json::parse_event_t event, nlohmann::json& value) {
    depth = d;
    if (event == nlohmann::json::parse_event_t::key && depth == 1 &&
        !seen.insert(value.get<std::string>()).second) {
      duplicate = value.get<std::string>();
    }
    return true;
  };
  nlohmann::json parsed = nlohmann::json::parse(table.text, callback, false);
  if (parsed.is_discarded()) refuse(code, "not valid JSON");
  if (!duplicate.empty()) refuse(code, "key \"" + duplicate + "\" appears twice");
  if (!parsed.is_object()) refuse(code, "not a JSON object");
  for (const auto& [key, value] : parsed.items()) {
    if (!value.is_string()) refuse(code, "\"" + key + "\" is not a text");
    table.keys.insert(key);
  }
  if (table.text.find(std::string(")") + kDelimiter + "\"") != std::string::npos) {
    refuse(code, "holds the literal's delimiter");
  }
  return table;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: embed_locales <locale folder> <output .cpp> <code>...\n");
    return 2;
  }
  const fs::path folder = argv[1];
  const fs::path out_path = argv[2];
  const Table en = read_table(folder, "en");
  std::string entries;
  for (int i = 3; i < argc; ++i) {
    const std::string code = argv[i];
    Table table = read_table(folder, code);
    if (table.keys != en.keys) {
      std::string why = "keys differ from en:";
      for (const auto& k : en.keys) {
        if (!table.keys.contains(k)) why += " missing " + k;
      }
      for (const auto& k : table.keys) {
        if (!en.keys.contains(k)) why += " unknown " + k;
      }
      refuse(code, why);
    }
    entries += "    {\"" + code + "\", R\"" + kDelimiter + "(" + table.text + ")" + kDelimiter + "\"},\n";
  }
  std::string source =
      "// Generated from the locale tables by embed_locales; do not edit.\n"
      "#include \"receiver/shell/i18n/locale_tables.hpp\"\n\n"
      "namespace pellacrest::receiver {\n\n"
      "std::span<const EmbeddedLocale> embedded_locales() {\n"
      "  static const EmbeddedLocale tables[" + std::to_string(argc - 3) + "] = {\n" + entries +
      "  };\n"
      "  return tables;\n"
      "}\n\n"
      "}  // namespace pellacrest::receiver\n";
  const fs::path tmp = out_path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << source;
    if (!out) {
      std::fprintf(stderr, "embed_locales: cannot write %s\n", tmp.c_str());
      return 1;
    }
  }
  fs::rename(tmp, out_path);
  return 0;
}
