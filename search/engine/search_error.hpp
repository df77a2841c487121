// The search library's failure value: a case and a detail, shown as the case's fixed prefix
// followed by the detail.
#pragma once

#include <string>

namespace pellacrest::search {

struct SearchError {
  enum class Kind {
    node_id_mismatch,
    embedding_invalid,
    embedder,
    summarizer,
    storage,
    json,
    budget_exceeded,
    invalid_config,
  };

  Kind kind;
  std::string detail;

  static SearchError node_id_mismatch(std::string d) { return {Kind::node_id_mismatch, std::move(d)}; }
  static SearchError embedding_invalid(std::string d) { return {Kind::embedding_invalid, std::move(d)}; }
  static SearchError embedder(std::string d) { return {Kind::embedder, std::move(d)}; }
  static SearchError summarizer(std::string d) { return {Kind::summarizer, std::move(d)}; }
  static SearchError storage(std::string d) { return {Kind::storage, std::move(d)}; }
  static SearchError json(std::string d) { return {Kind::json, std::move(d)}; }
  static SearchError budget_exceeded(std::string d) { return {Kind::budget_exceeded, std::move(d)}; }
  static SearchError invalid_config(std::string d) { return {Kind::invalid_config, std::move(d)}; }

  // "invalid embedding: embedding vector is empty", ...
  std::string text() const;
};

}  // namespace pellacrest::search
