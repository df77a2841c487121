// Build tool: compresses every file of the front-end bundle folder into one Brotli stream and
// writes a C++ source with the asset table (sorted keys), the script hash list and the
// per-page inline-script hash lists. Inline style and script elements of HTML pages get the
// nonce placeholders that each served response replaces.
//   embed_assets <bundle folder> <output .cpp>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "core/ascii.hpp"

namespace fs = std::filesystem;

namespace {

constexpr const char* kStylePlaceholder = "__PELLACREST_STYLE_NONCE__";
constexpr const char* kScriptPlaceholder = "__PELLACREST_SCRIPT_NONCE__";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string hash_source(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char b64[64] = {};
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Gives every inline <style> and <script> (no src) element a nonce placeholder; returns the
// hash sources of the inline scripts.
std::vector<std::string> mark_inline_elements(std::string& html) {
  std::vector<std::string> hashes;
  std::size_t pos = 0;
  for (;;) {
    std::string low = pellacrest::core::ascii_lower(html);
    std::size_t style = low.find("<style", pos);
    std::size_t script = low.find("<script", pos);
    std::size_t at = std::min(style, script);
    if (at == std::string::npos) break;
    bool is_script = at == script;
    std::size_t tag_end = low.find('>', at);
    if (tag_end == std::string::npos) break;
    std::string tag = low.substr(at, tag_end - at);
    std::string closing = is_script ? "</script" : "</style";
    std::size_t close = low.find(closing, tag_end);
    bool inline_element = !is_script || tag.find(" src=") == std::string::npos;
    if (inline_element && tag.find(" nonce=") == std::string::npos) {
      std::size_t name_end = at + (is_script ? 7 : 6);
      std::string attr = std::string(" nonce=\"") + (is_script ? kScriptPlaceholder : kStylePlaceholder) + "\"";
      html.insert(name_end, attr);
      tag_end += attr.size();
      if (close != std::string::npos) close += attr.size();
    }
    if (is_script && inline_element && close != std::string::npos && close > tag_end + 1) {
      hashes.push_back(hash_source(html.substr(tag_end + 1, close - tag_end - 1)));
    }
    pos = close == std::string::npos ? tag_end + 1 : close + 1;
  }
  std::sort(hashes.begin(), hashes.end());
  return hashes;
}

std::string compress(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(9, 22, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    std::fprintf(stderr, "embed_assets: compression failed\n");
    std::exit(1);
  }
  out.resize(size);
  return out;
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') { out += '\\'; out += static_cast<char>(c); }
    else if (c < 0x20 || c >= 0x7f) { char buf[8]; std::snprintf(buf, sizeof buf, "\\%03o", c); out += buf; }
    else out += static_cast<char>(c);
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: embed_assets <bundle folder> <output .cpp> [table function name]\n");
    return 2;
  }
  // A second table (the tests' own pages) needs a name of its own.
  const std::string table_name = argc == 4 ? argv[3] : "embedded_asset_table";
  fs::path root = argv[1];
  std::map<std::string, fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    files.emplace("/" + fs::relative(entry.path(), root).generic_string(), entry.path());
  }
  std::vector<std::string> script_hashes;
  std::map<std::string, std::vector<std::string>> page_hashes;
  std::string data;
  std::string entries;
  std::size_t index = 0;
  for (const auto& [key, path] : files) {
    std::string bytes = read_file(path);
    if (ends_with(key, ".html")) page_hashes[key] = mark_inline_elements(bytes);
    if (ends_with(key, ".js") || ends_with(key, ".mjs")) script_hashes.push_back(hash_source(bytes));
    std::string packed = compress(bytes);
    data += "const std::uint8_t d" + std::to_string(index) + "[] = {";
    for (std::size_t i = 0; i < packed.size(); ++i) {
      if (i % 24 == 0) data += "\n ";
      data += std::to_string(static_cast<unsigned char>(packed[i])) + ",";
    }
    data += "};\n";
    entries += "    {" + quoted(key) + ", d" + std::to_string(index) + ", sizeof d" + std::to_string(index) + "},\n";
    ++index;
  }
  std::sort(script_hashes.begin(), script_hashes.end());

  std::string out;
  out += "// Generated by app/tools/embed_assets from web/dist-native; do not edit.\n";
  out += "#include <array>\n#include <cstdint>\n#include <string_view>\n\n#include \"app/assets/embedded_assets.hpp\"\n\n";
  out += "namespace {\nusing pellacrest::platform::desktop::AssetEntry;\nusing pellacrest::platform::desktop::PageHashes;\n";
  out += data;
  out += "const std::array<AssetEntry, " + std::to_string(files.size()) + "> kEntries{{\n" + entries + "}};\n";
  out += "const std::array<std::string_view, " + std::to_string(script_hashes.size()) + "> kScriptHashes{{\n";
  for (const auto& h : script_hashes) out += "    " + quoted(h) + ",\n";
  out += "}};\n";
  std::string pages;
  std::size_t p = 0;
  for (const auto& [page, hashes] : page_hashes) {
    out += "const std::array<std::string_view, " + std::to_string(hashes.size()) + "> kPage" + std::to_string(p) + "{{";
    for (const auto& h : hashes) out += quoted(h) + ",";
    out += "}};\n";
    pages += "    {" + quoted(page) + ", kPage" + std::to_string(p) + "},\n";
    ++p;
  }
  out += "const std::array<PageHashes, " + std::to_string(page_hashes.size()) + "> kPages{{\n" + pages + "}};\n";
  out += "const std::array<std::string_view, 0> kStyleHashes{};\n}  // namespace\n\n";
  out += "namespace pellacrest::app {\n\nconst platform::desktop::AssetTable& " + table_name + "() {\n";
  out += "  static const platform::desktop::AssetTable table{kEntries, kScriptHashes, kPages, kStyleHashes};\n";
  out += "  return table;\n}\n\n}  // namespace pellacrest::app\n";

  fs::path output = argv[2];
  fs::create_directories(output.parent_path());
  fs::path tmp = output;
  tmp += ".tmp";
  {
    std::ofstream o(tmp, std::ios::binary);
    o << out;
    if (!o) {
      std::fprintf(stderr, "embed_assets: cannot write %s\n", tmp.c_str());
      return 1;
    }
  }
  fs::rename(tmp, output);
  return 0;
}
