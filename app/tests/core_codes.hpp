// The codes the core can send to a window, taken from the core itself: the literal codes of its
// one failure constructor and of the hub's start failures, the settings checks' issue codes, the
// code tables the failures are mapped onto, and the delivery trace's steps. A code added in any
// of these ways without a text in the window's tables fails the texts test.
#pragma once

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "ai/pipeline/ai_error_table.hpp"
#include "core/json_read.hpp"
#include "hub/error_code_table.hpp"
#include "hub/records/mail_forms.hpp"

namespace pellacrest::app::window_codes {

struct CoreCodes {
  std::set<std::string> errors;  // "error_code" of answers, start failures, last errors
  std::set<std::string> issues;  // codes of settings issues
  std::set<std::string> steps;   // delivery trace steps
};

namespace core_codes_detail {

namespace fs = std::filesystem;

inline bool code_like(std::string_view s) {
  if (s.empty() || s[0] < 'a' || s[0] > 'z') return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// The string literals of `text`, in order.
inline std::vector<std::string> literals(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t at = text.find('"'); at != std::string_view::npos;) {
    const std::size_t end = text.find('"', at + 1);
    if (end == std::string_view::npos) break;
    out.emplace_back(text.substr(at + 1, end - at - 1));
    at = text.find('"', end + 1);
  }
  return out;
}

// The code literal right after each `anchor` (whitespace and line breaks allowed between).
inline void first_literal_after(const std::string& source, std::string_view anchor, std::set<std::string>& into) {
  for (std::size_t at = source.find(anchor); at != std::string::npos; at = source.find(anchor, at + 1)) {
    std::size_t p = at + anchor.size();
    while (p < source.size() && (source[p] == ' ' || source[p] == '\n' || source[p] == '\t' || source[p] == '\r')) ++p;
    if (p >= source.size() || source[p] != '"') continue;
    const std::size_t end = source.find('"', p + 1);
    if (end == std::string::npos) continue;
    const std::string code = source.substr(p + 1, end - p - 1);
    if (code_like(code)) into.insert(code);
  }
}

// The last code literal of each statement that starts at `anchor` (an issue's code follows its
// member path).
inline void last_literal_of_statement(const std::string& source, std::string_view anchor, std::set<std::string>& into) {
  for (std::size_t at = source.find(anchor); at != std::string::npos; at = source.find(anchor, at + 1)) {
    const std::size_t end = source.find(';', at);
    const auto found = literals(std::string_view(source).substr(at, (end == std::string::npos ? source.size() : end) - at));
    if (!found.empty() && code_like(found.back())) into.insert(found.back());
  }
}

inline std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The core's sources: everything but tests, fuzz targets and build tools.
inline std::vector<fs::path> sources(const fs::path& root) {
  std::vector<fs::path> out;
  for (const char* dir : {"core", "ai", "connectors", "search", "hub", "app/commands", "app/shell"}) {
    for (auto it = fs::recursive_directory_iterator(root / dir); it != fs::recursive_directory_iterator(); ++it) {
      const std::string name = it->path().filename().string();
      if (it->is_directory() && (name == "tests" || name == "fuzz" || name == "tools")) {
        it.disable_recursion_pending();
        continue;
      }
      const std::string ext = it->path().extension().string();
      if (it->is_regular_file() && (ext == ".cpp" || ext == ".hpp")) out.push_back(it->path());
    }
  }
  return out;
}

}  // namespace core_codes_detail

inline CoreCodes core_codes(const std::filesystem::path& source_root) {
  namespace d = core_codes_detail;
  CoreCodes out;
  for (const auto& file : d::sources(source_root)) {
    const std::string s = d::read(file);
    // Every failure is built by core::app_error_new; start failures by hub_start_failed; named
    // code constants and the codes a mapping assigns ("code = ...", a fallback argument).
    for (std::string_view anchor : {"app_error_new(", "hub_start_failed(", "ms_sign_in_answer(", "code = "})
      d::first_literal_after(s, anchor, out.errors);
    for (std::size_t at = s.find("Code = \""); at != std::string::npos; at = s.find("Code = \"", at + 1))
      d::first_literal_after(s.substr(at, 64), "Code = ", out.errors);
    for (std::size_t at = s.find("hub_error_code("); at != std::string::npos; at = s.find("hub_error_code(", at + 1)) {
      const std::size_t end = s.find(')', at);
      const auto found = d::literals(std::string_view(s).substr(at, end == std::string::npos ? 0 : end - at));
      for (const auto& code : found)
        if (d::code_like(code)) out.errors.insert(code);
    }
    for (std::string_view anchor : {"issues.push_back({", "ConfigIssue{", "push(out, "})
      d::last_literal_of_statement(s, anchor, out.issues);
  }
  for (const char* code : hub::connector_code_constants()) out.errors.insert(code);
  for (const char* code : ai::ai_error_code_constants()) out.errors.insert(code);
  for (std::string_view step : json_enum(hub::DeliveryTraceStep{}).names()) out.steps.insert(std::string(step));
  return out;
}

}  // namespace pellacrest::app::window_codes
