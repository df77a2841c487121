// libFuzzer target: sidecar records (files beside received files, read back later) and the
// engine's transfer manifests, metadata and cards. A sidecar that reads must serialise and
// read back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json_read.hpp"
#include "receiver/types/card.hpp"
#include "receiver/types/manifest.hpp"
#include "receiver/types/sidecar.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pellacrest;
  using namespace pellacrest::receiver;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto sidecar = sidecar_from_bytes(text)) {
    const std::string once = sidecar_serialize(*sidecar);
    auto again = sidecar_from_bytes(once);
    if (!again || sidecar_serialize(*again) != once) {
      std::fprintf(stderr, "the sidecar does not read back as written: %s\n", once.c_str());
      std::abort();
    }
  }
  auto value = core::parse_json_text(text);
  if (!value) return 0;
  (void)receiver_sink_open_parse(*value);
  (void)receiver_manifest_parse(*value);
  (void)receiver_meta_parse(*value);
  (void)card_validate(*value);
  (void)received_context_from_json(*value);
  (void)doc_wire_entry_from_json(*value);
  if (value->is_object() && value->contains("docs")) (void)doc_checks_filter(&(*value)["docs"]);
  return 0;
}
