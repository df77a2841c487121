// libFuzzer target: the call arguments the engine page and the receiver window send, as the
// web-view layer reads their bodies (the JSON reading rules), through the request checks, the
// window's action check, the push check and the event log reduction (written out as the log
// writes it).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "receiver/types/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pellacrest;
  using namespace pellacrest::receiver;
  auto value = core::parse_json_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  (void)engine_request_parse(*value);
  (void)parse_ui_action(*value);
  (void)engine_push_check(*value);
  (void)inbox_dto_check(*value);
  (void)core::json_write_compact(event_log_data(*value));
  if (value->is_object() && value->contains("data")) (void)core::json_write_compact(event_log_data((*value)["data"]));
  return 0;
}
