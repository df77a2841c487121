/*
 * Asks the CUPS scheduler for its printers and turns the answer into PrinterInfo records, with two
 * helpers that write such records as JSON. list_printers sends one request over a connection with
 * a deadline, then walks the flat attribute list of the response and closes one record per printer
 * group. A failed connection or a refused request gives an empty list, not an error.
 */
#include "receiver/print/printers.hpp"

#include <cups/cups.h>

#include <chrono>
#include <memory>
#include <optional>

#include "core/blocking_stop.hpp"
#include "core/unicode.hpp"
#include "receiver/print/cups_connection.hpp"

namespace pellacrest::receiver {

namespace {

// A scheduler that does not answer must not hold the caller for long, nor the program's exit.
constexpr std::chrono::seconds kListLimit{8};

struct IppDelete {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};

}  // namespace

nlohmann::ordered_json printer_info_to_json(const PrinterInfo& printer) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["name"] = printer.name;
  out["displayName"] = printer.display_name;
  out["isDefault"] = printer.is_default;
  return out;
}

nlohmann::ordered_json printer_list_to_json(const std::vector<PrinterInfo>& printers) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const PrinterInfo& p : printers) out.push_back(printer_info_to_json(p));
  return out;
}

std::vector<PrinterInfo> list_printers() {
  // On the runtime's blocking pool: the program's stop ends the call.
  auto connection = CupsConnection::open(std::chrono::steady_clock::now() + kListLimit, core::blocking_stop_flag());
  if (!connection) return {};
  http_t* http = connection->http();

  ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
  static const char* const kAttributes[] = {"printer-name", "printer-type"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr, kAttributes);
  // cupsDoRequest frees the request itself, so only the response needs an owner here.
  std::unique_ptr<ipp_t, IppDelete> response(cupsDoRequest(http, request, "/"));
  if (!response || ippGetStatusCode(response.get()) > IPP_STATUS_OK_CONFLICTING) return {};

  std::optional<std::string> default_name;
  if (const char* d = cupsGetDefault2(http)) default_name = d;

  std::vector<PrinterInfo> out;
  std::optional<std::string> name;
  int type = 0;
  // Closes the group gathered so far: adds it if it has a name, is not a discovered printer and
  // the list has room, then clears both values so that nothing carries over into the next group.
  // With no name gathered it adds nothing.
  auto flush = [&] {
    if (name && (type & CUPS_PRINTER_DISCOVERED) == 0 && out.size() < kMaxPrinters) {
      std::string text = core::is_valid_utf8(*name) ? *name : std::string();
      out.push_back(PrinterInfo{text, text, default_name && *default_name == text && !text.empty()});
    }
    name.reset();
    type = 0;
  };
  for (ipp_attribute_t* attr = ippFirstAttribute(response.get()); attr != nullptr;
       attr = ippNextAttribute(response.get())) {
    // Two printers are parted by an entry outside the printer group, so such an entry ends a
    // record.
    if (ippGetGroupTag(attr) != IPP_TAG_PRINTER) {
      flush();
      continue;
    }
    const char* attr_name = ippGetName(attr);
    if (attr_name == nullptr) continue;
    std::string_view key(attr_name);
    if (key == "printer-name" && ippGetValueTag(attr) == IPP_TAG_NAME) {
      const char* v = ippGetString(attr, 0, nullptr);
      name = v != nullptr ? v : "";
    } else if (key == "printer-type" && ippGetValueTag(attr) == IPP_TAG_ENUM) {
      type = ippGetInteger(attr, 0);
    }
  }
  // The last printer may have no entry after it, so it is closed here.
  flush();
  return out;
}

}  // namespace pellacrest::receiver
