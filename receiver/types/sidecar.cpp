/*
 * Ties the sidecar types to their JSON keys and converts whole values to JSON or text and back.
 * Each json_record() pairs keys with member pointers, and the functions at the end hand values to
 * the core reader and writer without naming a key, so the keys live in the records alone. Writing
 * gives a plain value, while reading gives std::expected with a core::ReadError. Sidecar nests
 * several of the smaller types, so a changed key in one of those also changes the stored sidecar.
 */
#include "receiver/types/sidecar.hpp"

#include "core/json_write.hpp"

namespace pellacrest::receiver {

using nlohmann::ordered_json;

const core::JsonRecord<ReceivedRoomRef>& ReceivedRoomRef::json_record() {
  // A function-local static is built on the first call, once even when threads race, so the
  // returned reference stays valid until static destruction. The other records rely on the same
  // rule.
  static const auto r = core::record<ReceivedRoomRef>(
      "ReceivedRoomRef", core::required("id", &ReceivedRoomRef::id),
      core::required("name", &ReceivedRoomRef::name));
  return r;
}

const core::JsonRecord<SidecarLink>& SidecarLink::json_record() {
  using L = SidecarLink;
  // The key is "template" but the member is template_, because template is a C++ keyword and
  // cannot name a member.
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
  // blocked is an optional bool with three states: absent, false and true. Code that tests it has
  // to decide what absent means.
  static const auto r = core::record<R>("FileRiskDto", core::required("level", &R::level),
                                        core::required("reasons", &R::reasons),
                                        core::optional("blocked", &R::blocked));
  return r;
}

const core::JsonRecord<Sidecar>& Sidecar::json_record() {
  using S = Sidecar;
  // card and checks are raw ordered_json, so this record does not bind their inner shape. The
  // members shared with SidecarMetaDto (session, reqId, link, entry, room, sender, card) have the
  // same keys and types there; change both together.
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

const core::JsonRecord<ReceivedSenderDto>& ReceivedSenderDto::json_record() {
  using S = ReceivedSenderDto;
  // The keys differ from SidecarSender: dv and a bool proven here, device and a string verified
  // there. Moving a sender from one type to the other needs a conversion member by member.
  static const auto r = core::record<S>(
      "ReceivedSenderDto", core::optional("pf", &S::pf), core::optional("dv", &S::dv),
      core::optional("name", &S::name), core::optional("form", &S::form),
      core::optional("proven", &S::proven));
  return r;
}

const core::JsonRecord<ReceivedContextDto>& ReceivedContextDto::json_record() {
  using C = ReceivedContextDto;
  // link is a plain string with label beside it, whereas a Sidecar keeps id and label inside a
  // SidecarLink object, and sessionId here is session there. sender is a plain member, so its
  // fields can be read without first testing for presence.
  static const auto r = core::record<C>(
      "ReceivedContextDto", core::optional("sessionId", &C::sessionId),
      core::optional("reqId", &C::reqId), core::optional("link", &C::link),
      core::optional("label", &C::label), core::optional("entry", &C::entry),
      core::optional("room", &C::room), core::defaulted("sender", &C::sender));
  return r;
}

const core::JsonRecord<SidecarChecksDto>& SidecarChecksDto::json_record() {
  using C = SidecarChecksDto;
  static const auto r = core::record<C>(
      "SidecarChecksDto", core::required("v", &C::v), core::optional("type", &C::type),
      core::optional("slot", &C::slot), core::required("level", &C::level),
      core::required("codes", &C::codes), core::optional("mrz", &C::mrz),
      core::optional("pages", &C::pages));
  return r;
}

ordered_json received_room_ref_to_json(const ReceivedRoomRef& room) { return core::write_json_value(room); }
ordered_json sidecar_meta_to_json(const SidecarMetaDto& m) { return core::write_json_value(m); }
ordered_json sidecar_checks_to_json(const SidecarChecksDto& c) { return core::write_json_value(c); }
ordered_json sidecar_to_json(const Sidecar& s) { return core::write_json_value(s); }

std::string sidecar_serialize(const Sidecar& sidecar) {
  // Going through sidecar_to_json keeps the file text and the JSON value on the same record.
  return core::json_write_indented(sidecar_to_json(sidecar));
}

std::expected<Sidecar, core::ReadError> sidecar_from_bytes(std::string_view text) {
  // Parses the text and reads the members in one call, so both kinds of failure arrive as a
  // ReadError. v is not compared with 1 here; a caller that depends on the format version must
  // look at it.
  return core::read_json_text<Sidecar>(text);
}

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

}  // namespace pellacrest::receiver
