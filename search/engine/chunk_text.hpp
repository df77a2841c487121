// Cutting a message's text into overlapping chunks for indexing, counted in Unicode scalars.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pellacrest::search {

// Chunks of at most max_chars scalars, each trimmed of White_Space, breaking at white space in
// the second half of a window when there is any; each next chunk repeats up to `overlap`
// scalars of the previous one (less the white space skipped). Always advances, whatever the
// overlap. Ingest uses 1200 and 150.
std::vector<std::string> chunk_text(std::string_view text, std::size_t max_chars, std::size_t overlap);

}  // namespace pellacrest::search
