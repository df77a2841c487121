/*
 * Ties the fields of the state records to JSON member names and turns a filled snapshot into JSON.
 * A json_record function returns a table that marks each member required, optional or defaulted,
 * and the two serialize functions at the end pass a whole record to core::write_json_value. Nested
 * records, such as the pairing or update part of DesktopState, bring their own table under the
 * same function name. A new struct field has no JSON name until it is added to the table of its
 * struct, so the two must be changed together.
 */
#include "receiver/types/desktop_state.hpp"

#include "core/json_write.hpp"

namespace pellacrest::receiver {

using nlohmann::ordered_json;

// The marks follow the field types: stage is a plain string with a default and so is required,
// while the members held in std::optional are marked optional.
const core::JsonRecord<PairingState>& PairingState::json_record() {
  using P = PairingState;
  // A function-local static is built on the first call, and the language makes that first call
  // safe across threads. The reference returned below therefore stays valid for later callers, who
  // share one table.
  static const auto r = core::record<P>(
      "PairingState", core::required("stage", &P::stage), core::optional("receiverId", &P::receiverId),
      core::optional("code", &P::code), core::optional("verify", &P::verify),
      core::optional("link", &P::link), core::optional("qr", &P::qr),
      core::optional("guestDevice", &P::guestDevice), core::optional("guestName", &P::guestName),
      core::optional("expiresAt", &P::expiresAt), core::optional("error", &P::error));
  return r;
}

// Only profile can be unset here; the three required members have defaults in the struct, so even
// an untouched FirewallState has a value for each.
const core::JsonRecord<FirewallState>& FirewallState::json_record() {
  using F = FirewallState;
  static const auto r = core::record<F>(
      "FirewallState", core::required("platform", &F::platform), core::required("rule", &F::rule),
      core::optional("profile", &F::profile), core::required("covered", &F::covered));
  return r;
}

const core::JsonRecord<OnsiteState>& OnsiteState::json_record() {
  using O = OnsiteState;
  // addresses is a plain vector, so "no addresses" is an empty list. addressNames is an optional
  // vector, where unset and empty are two different values. firewall is a nested record with its
  // own table.
  static const auto r = core::record<O>(
      "OnsiteState", core::required("enabled", &O::enabled), core::required("running", &O::running),
      core::optional("url", &O::url), core::optional("qrDataUrl", &O::qrDataUrl),
      core::optional("qrUrl", &O::qrUrl), core::required("addresses", &O::addresses),
      core::optional("addressNames", &O::addressNames), core::optional("selected", &O::selected),
      core::optional("firewall", &O::firewall), core::optional("error", &O::error));
  return r;
}

// Both members are required because the case "no update" is not expressed here but by leaving
// UpdateState::available unset.
const core::JsonRecord<AvailableUpdate>& AvailableUpdate::json_record() {
  using A = AvailableUpdate;
  static const auto r = core::record<A>("AvailableUpdate", core::required("version", &A::version),
                                        core::required("url", &A::url));
  return r;
}

const core::JsonRecord<UpdateState>& UpdateState::json_record() {
  using U = UpdateState;
  // available nests the AvailableUpdate table, so a change to that record also changes what sits
  // under "available" here.
  static const auto r = core::record<U>(
      "UpdateState", core::required("checking", &U::checking), core::optional("available", &U::available),
      core::optional("dismissed", &U::dismissed), core::optional("error", &U::error));
  return r;
}

const core::JsonRecord<PrintState>& PrintState::json_record() {
  using P = PrintState;
  // printer is the one optional member of the smaller records that carries null_when_absent;
  // optional members such as PairingState::code do not. Keep the mark when editing, since it sets
  // this member apart from a plainly optional one.
  static const auto r = core::record<P>(
      "PrintState", core::required("enabled", &P::enabled), core::required("silent", &P::silent),
      core::optional("printer", &P::printer).null_when_absent(), core::required("busy", &P::busy));
  return r;
}

const core::JsonRecord<PendingLinkState>& PendingLinkState::json_record() {
  using P = PendingLinkState;
  static const auto r = core::record<P>("PendingLinkState", core::required("kind", &P::kind),
                                        core::optional("name", &P::name),
                                        core::required("replacesBusiness", &P::replacesBusiness));
  return r;
}

const core::JsonRecord<RoomSummary>& RoomSummary::json_record() {
  static const auto r = core::record<RoomSummary>("RoomSummary", core::required("id", &RoomSummary::id),
                                                  core::optional("name", &RoomSummary::name));
  return r;
}

const core::JsonRecord<DesktopState>& DesktopState::json_record() {
  using D = DesktopState;
  // Members that may lack a value come in three kinds. Those such as mode or org are optional with
  // null_when_absent, keyStore and keys are optional without it, and canRetry, canStartOver and
  // passphraseOptin are plain bools that are defaulted with omit_when_empty. Choose the kind for a
  // new member on purpose, because a reader in the window may tell a null from a missing member.
  static const auto r = core::record<D>(
      "DesktopState", core::required("v", &D::v), core::required("version", &D::version),
      core::required("paired", &D::paired), core::optional("mode", &D::mode).null_when_absent(),
      core::required("deviceName", &D::deviceName),
      core::optional("deviceId", &D::deviceId).null_when_absent(),
      core::optional("receiverId", &D::receiverId).null_when_absent(),
      core::optional("org", &D::org).null_when_absent(),
      core::optional("handle", &D::handle).null_when_absent(),
      core::required("inboxReady", &D::inboxReady), core::required("saveFolder", &D::saveFolder),
      core::required("paused", &D::paused), core::required("receiving", &D::receiving),
      core::required("pairing", &D::pairing), core::required("onsite", &D::onsite),
      core::required("update", &D::update), core::required("received", &D::received),
      core::optional("pendingLink", &D::pendingLink).null_when_absent(),
      core::required("rooms", &D::rooms),
      core::optional("storageWarning", &D::storageWarning).null_when_absent(),
      core::required("autostart", &D::autostart), core::required("print", &D::print),
      core::required("unsignedBuild", &D::unsignedBuild), core::required("language", &D::language),
      core::required("languageSetting", &D::languageSetting),
      core::required("keyStorage", &D::keyStorage), core::optional("keyStore", &D::keyStore),
      core::optional("secretsLocked", &D::secretsLocked).null_when_absent(),
      core::optional("keys", &D::keys), core::defaulted("canRetry", &D::canRetry).omit_when_empty(),
      core::defaulted("canStartOver", &D::canStartOver).omit_when_empty(),
      core::defaulted("passphraseOptin", &D::passphraseOptin).omit_when_empty());
  return r;
}

// Gives the update part by itself, from the same UpdateState table that the full snapshot uses, so
// the two forms cannot drift apart.
ordered_json update_state_serialize(const UpdateState& s) { return core::write_json_value(s); }
ordered_json desktop_state_serialize(const DesktopState& s) { return core::write_json_value(s); }

}  // namespace pellacrest::receiver
