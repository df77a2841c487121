/*
 * Reads and writes the JSON that describes a received file: its sender, room, link, transfer and
 * risk. Reading is driven by the json_record tables, which tie each key to a member; writing is
 * done by separate functions that assign keys by hand. The two sides share no key list, so a key
 * renamed or added in one must be changed in the other as well. Where a type has both, the
 * required keys are the ones written unconditionally, and the optional ones are left out when
 * unset.
 */
#include "app/receiver/types/sidecar.hpp"

#include "core/json_write.hpp"

namespace pellacrest::app::receiver {

using nlohmann::ordered_json;

// The table is a function-local static: built on the first call, once even with several threads,
// and valid for the rest of the program, so returning a reference is fine. The other records below
// follow the same pattern.
const core::JsonRecord<ReceivedRoomRef>& ReceivedRoomRef::json_record() {
  static const auto r = core::record<ReceivedRoomRef>(
      "ReceivedRoomRef", core::required("id", &ReceivedRoomRef::id),
      core::required("name", &ReceivedRoomRef::name));
  return r;
}

const core::JsonRecord<SidecarLink>& SidecarLink::json_record() {
  using L = SidecarLink;
  // The key is "template", but the member has a trailing underscore because the plain word is a
  // C++ keyword.
  static const auto r =
      core::record<L>("SidecarLink", core::optional("id", &L::id), core::optional("label", &L::label),
                      core::optional("template", &L::template_));
  return r;
}

const core::JsonRecord<SidecarSender>& SidecarSender::json_record() {
  using S = SidecarSender;
  static const auto r = core::record<S>(
      "SidecarSender", core::optional("device", &S::device), core::optional("name", &S::name),
      core::optional("pf", &S::pf), core::optional("form", &S::form),
      core::optional("verified", &S::verified));
  return r;
}

const core::JsonRecord<SidecarFileInfo>& SidecarFileInfo::json_record() {
  using F = SidecarFileInfo;
  static const auto r = core::record<F>(
      "SidecarFileInfo", core::required("name", &F::name), core::optional("declared", &F::declared),
      core::required("bytes", &F::bytes), core::optional("mime", &F::mime),
      core::required("sha256", &F::sha256));
  return r;
}

// The sink's attach-roots command also reads its argument as a list of these, so a change here
// alters that command's input too.
const core::JsonRecord<TransferRoot>& TransferRoot::json_record() {
  static const auto r = core::record<TransferRoot>("TransferRoot",
                                                   core::required("i", &TransferRoot::i),
                                                   core::required("root", &TransferRoot::root));
  return r;
}

const core::JsonRecord<SidecarTransfer>& SidecarTransfer::json_record() {
  using T = SidecarTransfer;
  static const auto r = core::record<T>("SidecarTransfer", core::required("roots", &T::roots),
                                        core::optional("finishedAt", &T::finishedAt),
                                        core::optional("receipt", &T::receipt));
  return r;
}

const core::JsonRecord<FileRiskDto>& FileRiskDto::json_record() {
  using R = FileRiskDto;
  static const auto r = core::record<R>("FileRiskDto", core::required("level", &R::level),
                                        core::required("reasons", &R::reasons),
                                        core::optional("blocked", &R::blocked));
  return r;
}

// Only v, xfer, file and receivedAt are required. Making another key required would refuse
// sidecars written without it, since sidecar_to_json leaves unset values out.
const core::JsonRecord<Sidecar>& Sidecar::json_record() {
  using S = Sidecar;
  static const auto r = core::record<S>(
      "Sidecar", core::required("v", &S::v), core::optional("session", &S::session),
      core::optional("reqId", &S::reqId), core::required("xfer", &S::xfer),
      core::optional("link", &S::link), core::optional("entry", &S::entry),
      core::optional("room", &S::room), core::optional("sender", &S::sender),
      core::optional("card", &S::card), core::required("file", &S::file),
      core::optional("transfer", &S::transfer), core::optional("checks", &S::checks),
      core::optional("risk", &S::risk), core::required("receivedAt", &S::receivedAt));
  return r;
}

// Has the descriptive keys of Sidecar without those about the file, its transfer, checks and risk,
// and requires none of them.
const core::JsonRecord<SidecarMetaDto>& SidecarMetaDto::json_record() {
  using M = SidecarMetaDto;
  static const auto r = core::record<M>(
      "SidecarMetaDto", core::optional("session", &M::session), core::optional("reqId", &M::reqId),
      core::optional("link", &M::link), core::optional("entry", &M::entry),
      core::optional("room", &M::room), core::optional("sender", &M::sender),
      core::optional("card", &M::card));
  return r;
}

const core::JsonRecord<DocWireEntryDto>& DocWireEntryDto::json_record() {
  using D = DocWireEntryDto;
  static const auto r = core::record<D>(
      "DocWireEntryDto", core::required("f", &D::f), core::optional("slot", &D::slot),
      core::optional("ty", &D::ty), core::required("lv", &D::lv), core::optional("pg", &D::pg),
      core::optional("c", &D::c), core::optional("m", &D::m));
  return r;
}

// The keys differ from SidecarSender's: "dv" and "proven" here, "device" and "verified" there.
// JSON written for one does not fit the other.
const core::JsonRecord<ReceivedSenderDto>& ReceivedSenderDto::json_record() {
  using S = ReceivedSenderDto;
  static const auto r = core::record<S>(
      "ReceivedSenderDto", core::optional("pf", &S::pf), core::optional("dv", &S::dv),
      core::optional("name", &S::name), core::optional("form", &S::form),
      core::optional("proven", &S::proven));
  return r;
}

// Flatter than the sidecar: link and label are separate keys here, where the sidecar nests both in
// a link object, and the session key is "sessionId" instead of "session". The sender is declared
// defaulted, not optional.
const core::JsonRecord<ReceivedContextDto>& ReceivedContextDto::json_record() {
  using C = ReceivedContextDto;
  static const auto r = core::record<C>(
      "ReceivedContextDto", core::optional("sessionId", &C::sessionId),
      core::optional("reqId", &C::reqId), core::optional("link", &C::link),
      core::optional("label", &C::label), core::optional("entry", &C::entry),
      core::optional("room", &C::room), core::defaulted("sender", &C::sender));
  return r;
}

namespace {

// Leaves the key out when nothing is set; a present false or 0 is still written.
template <class V>
void put_opt(ordered_json& o, const char* name, const std::optional<V>& v) {
  if (v) o[name] = *v;
}

// Starting from an explicit array makes an empty list come out as [], because a
// default-constructed JSON value would be null.
ordered_json strings(const std::vector<std::string>& list) {
  ordered_json a = ordered_json::array();
  for (const auto& s : list) a.push_back(s);
  return a;
}

ordered_json file_info_to_json(const SidecarFileInfo& f) {
  ordered_json o = ordered_json::object();
  o["name"] = f.name;
  put_opt(o, "declared", f.declared);
  o["bytes"] = f.bytes;
  put_opt(o, "mime", f.mime);
  o["sha256"] = f.sha256;
  return o;
}

// The roots key is written even when the list is empty. Each entry keeps its own index i, so a
// reader need not rely on its position in the array.
ordered_json transfer_to_json(const SidecarTransfer& t) {
  ordered_json o = ordered_json::object();
  ordered_json roots = ordered_json::array();
  for (const auto& r : t.roots) {
    ordered_json e = ordered_json::object();
    e["i"] = r.i;
    e["root"] = r.root;
    roots.push_back(std::move(e));
  }
  o["roots"] = std::move(roots);
  put_opt(o, "finishedAt", t.finishedAt);
  put_opt(o, "receipt", t.receipt);
  return o;
}

}  // namespace

ordered_json sidecar_link_to_json(const SidecarLink& link) {
  ordered_json o = ordered_json::object();
  put_opt(o, "id", link.id);
  put_opt(o, "label", link.label);
  put_opt(o, "template", link.template_);
  return o;
}

ordered_json sidecar_sender_to_json(const SidecarSender& s) {
  ordered_json o = ordered_json::object();
  put_opt(o, "device", s.device);
  put_opt(o, "name", s.name);
  put_opt(o, "pf", s.pf);
  put_opt(o, "form", s.form);
  put_opt(o, "verified", s.verified);
  return o;
}

ordered_json received_room_ref_to_json(const ReceivedRoomRef& room) {
  ordered_json o = ordered_json::object();
  o["id"] = room.id;
  o["name"] = room.name;
  return o;
}

// The reasons are written even when there are none, as []; blocked appears only when it is set.
ordered_json file_risk_to_json(const FileRiskDto& risk) {
  ordered_json o = ordered_json::object();
  o["level"] = risk.level;
  o["reasons"] = strings(risk.reasons);
  put_opt(o, "blocked", risk.blocked);
  return o;
}

// With only reqId set to "r1", the result is {"reqId":"r1"}; with nothing set it is {}, not null,
// because the value starts as an object.
ordered_json sidecar_meta_to_json(const SidecarMetaDto& m) {
  ordered_json o = ordered_json::object();
  put_opt(o, "session", m.session);
  put_opt(o, "reqId", m.reqId);
  if (m.link) o["link"] = sidecar_link_to_json(*m.link);
  put_opt(o, "entry", m.entry);
  if (m.room) o["room"] = received_room_ref_to_json(*m.room);
  if (m.sender) o["sender"] = sidecar_sender_to_json(*m.sender);
  put_opt(o, "card", m.card);
  return o;
}

// v, level and codes are written in each case; type, slot, mrz and pages only when set.
ordered_json sidecar_checks_to_json(const SidecarChecksDto& c) {
  ordered_json o = ordered_json::object();
  o["v"] = c.v;
  put_opt(o, "type", c.type);
  put_opt(o, "slot", c.slot);
  o["level"] = c.level;
  o["codes"] = strings(c.codes);
  put_opt(o, "mrz", c.mrz);
  put_opt(o, "pages", c.pages);
  return o;
}

// Writes keys in the same order as the record lists them, and ordered_json keeps that order in the
// text.
ordered_json sidecar_to_json(const Sidecar& s) {
  ordered_json o = ordered_json::object();
  o["v"] = s.v;
  put_opt(o, "session", s.session);
  put_opt(o, "reqId", s.reqId);
  o["xfer"] = s.xfer;
  if (s.link) o["link"] = sidecar_link_to_json(*s.link);
  put_opt(o, "entry", s.entry);
  if (s.room) o["room"] = received_room_ref_to_json(*s.room);
  if (s.sender) o["sender"] = sidecar_sender_to_json(*s.sender);
  put_opt(o, "card", s.card);
  o["file"] = file_info_to_json(s.file);
  if (s.transfer) o["transfer"] = transfer_to_json(*s.transfer);
  // As with card, the value goes in by plain assignment, so its type must convert to JSON by
  // itself; link, room, sender, transfer and risk go through the writers above.
  put_opt(o, "checks", s.checks);
  if (s.risk) o["risk"] = file_risk_to_json(*s.risk);
  o["receivedAt"] = s.receivedAt;
  return o;
}

// Gives the indented text form, built on sidecar_to_json; sidecar_from_bytes is its counterpart
// for reading.
std::string sidecar_serialize(const Sidecar& sidecar) {
  return core::json_write_indented(sidecar_to_json(sidecar));
}

// Takes raw text and reports a failed read as a ReadError in the result, which the caller has to
// test before using the sidecar.
std::expected<Sidecar, core::ReadError> sidecar_from_bytes(std::string_view text) {
  return core::read_json_text<Sidecar>(text);
}

// This reader and the three below take a JSON value that is already parsed, so text has to be
// parsed first.
std::expected<ReceivedContextDto, core::ReadError> received_context_from_json(const ordered_json& v) {
  return core::read_json_value<ReceivedContextDto>(v);
}
std::expected<ReceivedSenderDto, core::ReadError> received_sender_from_json(const ordered_json& v) {
  return core::read_json_value<ReceivedSenderDto>(v);
}
std::expected<ReceivedRoomRef, core::ReadError> received_room_ref_from_json(const ordered_json& v) {
  return core::read_json_value<ReceivedRoomRef>(v);
}
std::expected<DocWireEntryDto, core::ReadError> doc_wire_entry_from_json(const ordered_json& v) {
  return core::read_json_value<DocWireEntryDto>(v);
}

}  // namespace pellacrest::app::receiver
