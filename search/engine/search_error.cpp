/*
 * Turns a SearchError into one line of text by choosing a fixed prefix for its kind and appending
 * the detail.
 */
#include "search/engine/search_error.hpp"

namespace pellacrest::search {

std::string SearchError::text() const {
  // A kind outside the listed cases leaves this empty, so the detail is then shown alone.
  const char* prefix = "";
  switch (kind) {
    case Kind::node_id_mismatch: prefix = "node payload mismatch: "; break;
    case Kind::embedding_invalid: prefix = "invalid embedding: "; break;
    case Kind::embedder: prefix = "embedder error: "; break;
    case Kind::summarizer: prefix = "summarizer error: "; break;
    case Kind::storage: prefix = "storage error: "; break;
    case Kind::json: prefix = "JSON error: "; break;
    case Kind::budget_exceeded: prefix = "retrieval budget exceeded: "; break;
    case Kind::invalid_config: prefix = "invalid search configuration: "; break;
  }
  return prefix + detail;
}

}  // namespace pellacrest::search
