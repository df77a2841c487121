/*
 * Wraps a generative call so that links and addresses stay hidden from the model and its read-only
 * context does not come back as the answer. The text is masked with placeholders that are restored
 * in the answer, while contacts in the context become plain words for good. The restored answer is
 * then searched for the context and its longer lines with a pattern automaton. An error ends the
 * path early, and no partly restored text is returned.
 */
#include "ai/pipeline/generate_guard.hpp"

#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/unicode.hpp"

namespace pellacrest::ai {

namespace {

// Multi-pattern search (Aho-Corasick over bytes) so a long context and a long answer cost one
// pass each instead of their product.
class PatternSet {
 public:
  // Walks the trie from the root and creates the missing nodes. A node's number is its index in
  // fail_, terminal_ and children_, so the three must grow together. Adding a pattern twice
  // creates nothing new.
  void add(std::string_view pattern) {
    std::int32_t node = 0;
    for (const char ch : pattern) {
      const auto b = static_cast<unsigned char>(ch);
      std::int32_t next = edge(node, b);
      if (next < 0) {
        next = static_cast<std::int32_t>(fail_.size());
        fail_.push_back(0);
        terminal_.push_back(false);
        children_.emplace_back();
        edges_.emplace(key(node, b), next);
        children_[node].emplace_back(b, next);
      }
      node = next;
    }
    terminal_[node] = true;
  }

  // Must run once after the last add and before found_in. Nodes are handled breadth first because
  // a node's fail link points to a shallower node, whose own link and terminal mark must be final
  // by then.
  void finish() {
    std::deque<std::int32_t> queue;
    for (const auto& [b, child] : children_[0]) queue.push_back(child);
    while (!queue.empty()) {
      const std::int32_t u = queue.front();
      queue.pop_front();
      for (const auto& [b, v] : children_[u]) {
        std::int32_t f = fail_[u];
        while (f != 0 && edge(f, b) < 0) f = fail_[f];
        const std::int32_t w = edge(f, b);
        fail_[v] = w >= 0 ? w : 0;
        // A pattern may end inside a longer one: with abcd and bc added, the node for abc becomes
        // terminal because its suffix bc is a pattern.
        if (terminal_[fail_[v]]) terminal_[v] = true;
        queue.push_back(v);
      }
    }
  }

  bool found_in(std::string_view text) const {
    std::int32_t state = 0;
    for (const char ch : text) {
      const auto b = static_cast<unsigned char>(ch);
      while (state != 0 && edge(state, b) < 0) state = fail_[state];
      const std::int32_t w = edge(state, b);
      state = w >= 0 ? w : 0;
      if (terminal_[state]) return true;
    }
    return false;
  }

 private:
  // The low 8 bits hold the byte, so pairs never collide: node 3 with byte 97 gives 3 * 256 + 97 =
  // 865.
  static std::uint64_t key(std::int32_t node, unsigned char b) { return (static_cast<std::uint64_t>(node) << 8) | b; }
  std::int32_t edge(std::int32_t node, unsigned char b) const {
    const auto it = edges_.find(key(node, b));
    return it == edges_.end() ? -1 : it->second;
  }

  std::vector<std::int32_t> fail_{0};
  std::vector<bool> terminal_{false};
  std::vector<std::vector<std::pair<unsigned char, std::int32_t>>> children_{1};
  std::unordered_map<std::uint64_t, std::int32_t> edges_;
};

// Lines of 23 characters or fewer are common phrases, not context.
bool long_enough(std::string_view text) { return core::scalar_count(text) > 23; }

AiError integrity_error(const email_parser::RestoreError& e) {
  return AiError::integrity_refused(std::string(email_parser::restore_error_name(e.kind)));
}

}  // namespace

bool answer_echoes_context(std::string_view answer, std::string_view context) {
  const std::string a = core::unify_line_ends(answer);
  const std::string c = core::unify_line_ends(context);
  PatternSet patterns;
  bool any = false;
  // The whole context counts even when each line is too short: three lines of 10 characters make
  // 32 with their line breaks.
  if (const std::string_view whole = core::trim_white_space(c); long_enough(whole)) {
    patterns.add(whole);
    any = true;
  }
  std::string_view rest = c;
  for (;;) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = core::trim_white_space(rest.substr(0, nl));
    if (long_enough(line)) {
      patterns.add(line);
      any = true;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (!any) return false;
  patterns.finish();
  return patterns.found_in(a);
}

// Lets placeholders_mask find the contacts, then swaps its LINK and EMAIL markers for plain words,
// so the context carries no marker that would need restoring. Other double brackets and markers
// without a closer are copied as they are.
std::string redact_contacts(std::string_view text) {
  const std::string masked = email_parser::placeholders_mask(text).masked;
  const std::string_view m = masked;
  std::string out;
  out.reserve(m.size());
  std::size_t pos = 0;
  bool closer_left = true;  // no "]]" after a point means none after any later point either
  for (std::size_t at = m.find("[[", pos); at != std::string_view::npos; at = m.find("[[", pos)) {
    out.append(m.substr(pos, at - pos));
    const std::string_view tail = m.substr(at);
    const bool link = tail.starts_with("[[LINK_");
    const bool email = !link && tail.starts_with("[[EMAIL_");
    std::size_t close = std::string_view::npos;
    if ((link || email) && closer_left) {
      // The search starts behind the opening marker, 7 bytes for LINK and 8 for EMAIL.
      close = m.find("]]", at + (link ? 7 : 8));
      if (close == std::string_view::npos) closer_left = false;
    }
    if (close != std::string_view::npos) {
      out += link ? "[link]" : "[e-mail address]";
      pos = close + 2;
    } else {
      out += "[[";
      pos = at + 2;
    }
  }
  out.append(m.substr(pos));
  return out;
}

std::expected<RestoredOutput, AiError> pipeline_apply_placeholders(const email_parser::PlaceholderSet& set,
                                                                   const TranslateOutput& output) {
  auto clean = email_parser::placeholders_restore(output.clean_chat_body, set);
  if (!clean) return std::unexpected(integrity_error(clean.error()));
  RestoredOutput out;
  out.clean_chat_body = std::move(*clean);
  if (output.translated_text) {
    auto translated = email_parser::placeholders_restore(*output.translated_text, set);
    if (!translated) return std::unexpected(integrity_error(translated.error()));
    out.translated_text = std::move(*translated);
  }
  return out;
}

core::Task<std::expected<std::string, AiError>> pipeline_generate_guarded(std::shared_ptr<const AiEngines> engines,
                                                                          std::string text, std::string target_lang,
                                                                          std::optional<std::string> context) {
  if (std::holds_alternative<SlotDisabled>(engines->config.generative)) {
    co_return std::unexpected(AiError::invalid_config("no generative model configured"));
  }
  const email_parser::PlaceholderSet set = email_parser::placeholders_mask(text);
  if (context) context = redact_contacts(*context);
  // The context is passed as a copy because the echo check still needs it after the call.
  auto call = pipeline_call_guarded(engines, set.masked, std::move(target_lang), context);
  auto output = co_await std::move(call);
  if (!output) co_return std::unexpected(std::move(output.error()));
  const std::string& answer = output->translated_text ? *output->translated_text : output->clean_chat_body;
  auto restored = email_parser::placeholders_restore(answer, set);
  if (!restored) co_return std::unexpected(integrity_error(restored.error()));
  // Compared with the redacted context, which is the form the model was given.
  if (context && answer_echoes_context(*restored, *context)) {
    co_return std::unexpected(AiError::invalid_output("the model returned read-only context"));
  }
  co_return std::move(*restored);
}

}  // namespace pellacrest::ai
