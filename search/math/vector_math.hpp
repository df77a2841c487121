// Embedding vectors: their stored blob form (little-endian IEEE-754 singles), the check every
// embedding passes before it is stored or searched with, and the cosine similarity that both
// indexing and search score with.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "core/bytes.hpp"
#include "search/engine/search_error.hpp"

namespace pellacrest::search {

using Vector = std::vector<float>;

core::Bytes vector_to_blob(std::span<const float> vector);
// EmbeddingInvalid when the length is not a multiple of 4.
std::expected<Vector, SearchError> vector_from_blob(core::ByteView blob);

// Not empty, every value finite, and `expected` values long when given.
std::expected<void, SearchError> embedding_check(std::span<const float> vector,
                                                 std::optional<std::size_t> expected);

// Sums in double precision in pair order; 0 for unequal lengths, any NaN or infinite value, a
// zero norm or a quotient that is not finite.
float cosine_similarity(std::span<const float> a, std::span<const float> b);

// The same scores of one query against many vectors. The query's own sum of squares is taken
// once; each score equals cosine_similarity(query, rows[i]) bit for bit.
void cosine_similarity_many(std::span<const float> query, std::span<const std::span<const float>> rows,
                            std::span<float> scores_out);

}  // namespace pellacrest::search
