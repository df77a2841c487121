/*
 * Converts vectors to and from their stored bytes, checks embeddings, and scores them by cosine
 * similarity. The one-pair and the many-row functions both add up in double and end in finish,
 * which settles the degenerate cases, so they agree on every score. The many-row form sends rows
 * of matching length through score_four in batches and handles the remainder one at a time.
 */
#include "search/math/vector_math.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

namespace pellacrest::search {

core::Bytes vector_to_blob(std::span<const float> vector) {
  core::Bytes out;
  out.reserve(vector.size() * 4);
  for (float value : vector) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, 4);
    // Lowest byte first by shifting, whatever the machine's own byte order: 1.0f has the bits
    // 0x3F800000 and is written as 00 00 80 3F.
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(bits >> shift));
  }
  return out;
}

std::expected<Vector, SearchError> vector_from_blob(core::ByteView blob) {
  if (blob.size() % 4 != 0)
    return std::unexpected(SearchError::embedding_invalid(
        "stored vector blob is " + std::to_string(blob.size()) + " bytes, not a multiple of 4"));
  // An empty blob passes the length test and gives an empty vector, which embedding_check would
  // reject.
  Vector out(blob.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint8_t* p = blob.data() + i * 4;
    // Each byte is widened to 32 unsigned bits before shifting; as a plain int, a top byte of 0x80
    // or more would be shifted into the sign bit.
    std::uint32_t bits = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                         std::uint32_t{p[3]} << 24;
    std::memcpy(&out[i], &bits, 4);
  }
  return out;
}

std::expected<void, SearchError> embedding_check(std::span<const float> vector,
                                                 std::optional<std::size_t> expected) {
  if (vector.empty()) return std::unexpected(SearchError::embedding_invalid("embedding vector is empty"));
  // Runs before the length test, so a vector with both problems is reported as not finite.
  for (float value : vector)
    if (!std::isfinite(value))
      return std::unexpected(
          SearchError::embedding_invalid("embedding vector contains NaN or infinite values"));
  if (expected && vector.size() != *expected)
    return std::unexpected(SearchError::embedding_invalid(
        "embedding has " + std::to_string(vector.size()) + " dimensions, expected " +
        std::to_string(*expected)));
  return {};
}

namespace {

// Sums of squares in pair order. A NaN or infinite value makes the sum NaN or infinite, and
// finite singles squared in double never overflow, so a non-finite sum is exactly "some value
// was NaN or infinite".
double sum_of_squares(std::span<const float> v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * static_cast<double>(x);
  return sum;
}

// Takes the dot product and both sums of squares. For (3, 4) and (4, 3) these are 24, 25 and 25,
// giving 24 / (5 * 5) = 0.96. The quotient is not clamped, so rounding may leave it a hair beyond
// 1.
float finish(double dot, double aa, double bb) {
  if (!std::isfinite(aa) || !std::isfinite(bb)) return 0.0f;
  double d = std::sqrt(bb) * std::sqrt(aa);
  if (d == 0) return 0.0f;
  double quotient = dot / d;
  if (!std::isfinite(quotient)) return 0.0f;
  return static_cast<float>(quotient);
}

// Four rows at once, one lane each: every lane adds its products and squares in pair order, so
// it gives the same double sums as the one-row loop while the four dependency chains overlap.
using Lanes = double __attribute__((vector_size(32)));

// Each of the four rows must hold at least a.size() values, as no length is checked here; `aa` is
// the sum of squares of `a`.
void score_four(std::span<const float> a, const float* const* rows, double aa, float* out) {
  Lanes dot = {0, 0, 0, 0};
  Lanes bb = {0, 0, 0, 0};
  const float* r0 = rows[0];
  const float* r1 = rows[1];
  const float* r2 = rows[2];
  const float* r3 = rows[3];
  for (std::size_t k = 0; k < a.size(); ++k) {
    double ak = a[k];
    Lanes av = {ak, ak, ak, ak};
    Lanes b = {r0[k], r1[k], r2[k], r3[k]};
    dot += av * b;
    bb += b * b;
  }
  for (int lane = 0; lane < 4; ++lane) out[lane] = finish(dot[lane], aa, bb[lane]);
}

}  // namespace

float cosine_similarity(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size()) return 0.0f;
  double dot = 0;
  double bb = 0;
  double aa = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    double x = a[i];
    double y = b[i];
    // Gives the same 0 that finish would return for a sum that is not finite, only sooner.
    if (!std::isfinite(x) || !std::isfinite(y)) return 0.0f;
    dot += x * y;
    bb += y * y;
    aa += x * x;
  }
  return finish(dot, aa, bb);
}

// `scores_out` needs room for at least rows.size() scores; each row's score is written at the
// row's own index.
void cosine_similarity_many(std::span<const float> query, std::span<const std::span<const float>> rows,
                            std::span<float> scores_out) {
  const double aa = sum_of_squares(query);
  const float* batch[4];
  // Remembers where each lane came from, since skipped rows break the numbering: if row 2 has
  // another length, the first batch holds rows 0, 1, 3 and 4, and lane 2 belongs to score 3.
  std::size_t batch_index[4];
  int filled = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].size() != query.size()) {
      scores_out[i] = 0.0f;
      continue;
    }
    batch[filled] = rows[i].data();
    batch_index[filled] = i;
    if (++filled == 4) {
      float four[4];
      score_four(query, batch, aa, four);
      for (int lane = 0; lane < 4; ++lane) scores_out[batch_index[lane]] = four[lane];
      filled = 0;
    }
  }
  // Up to three rows are left over: ten rows of matching length make two batches of four and leave
  // two for this loop.
  for (int lane = 0; lane < filled; ++lane) {
    std::span<const float> row(batch[lane], query.size());
    double dot = 0;
    for (std::size_t k = 0; k < query.size(); ++k) dot += static_cast<double>(query[k]) * row[k];
    scores_out[batch_index[lane]] = finish(dot, aa, sum_of_squares(row));
  }
}

}  // namespace pellacrest::search
