// The receiving engine's own bounds for its boot message: the name of the first member that
// breaks them, or null. Loaded by the stub engine page and, in tests, by Node.
(function (root) {
  const B64U = /^[A-Za-z0-9_-]+$/;
  const ORG = /^bz_[A-Za-z0-9_-]{22}$/;
  const ROOM = /^rm_[A-Za-z0-9_-]{22}$/;
  // Lengths in characters (code points), as the receiver's records count them.
  const isText = (v, min, max) => typeof v === "string" && [...v].length >= min && [...v].length <= max;
  const optText = (o, k, max) => !(k in o) || isText(o[k], 0, max);
  const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
  const posInt = (v) => Number.isInteger(v) && v > 0;
  const natInt = (v) => Number.isInteger(v) && v >= 0;
  function isUrl(v) {
    if (!isText(v, 1, 256)) return false;
    try { new URL(v); return true; } catch (e) { return false; }
  }
  function sealingOk(k) {
    return isObject(k) && posInt(k.s) && isText(k.publicKey, 1, 2048) && isObject(k.secret) &&
      posInt(k.secret.s) && typeof k.secret.x25519 === "string" && B64U.test(k.secret.x25519) &&
      typeof k.secret.mlkem === "string" && B64U.test(k.secret.mlkem);
  }
  function businessOk(b) {
    return b === null || (isObject(b) && isText(b.receiverId, 1, 64) && isText(b.token, 1, 512) &&
      typeof b.org === "string" && ORG.test(b.org) && optText(b, "claimCode", 16));
  }
  function personalOk(p) {
    if (p === null) return true;
    if (!isObject(p) || !isText(p.pairId, 8, 64) || typeof p.secret !== "string" || !B64U.test(p.secret)) return false;
    if ("role" in p && p.role !== "guest" && p.role !== "host") return false;
    return optText(p, "device", 64) && optText(p, "guest", 64) && optText(p, "guestPk", 2048) && optText(p, "guestIpk", 256);
  }
  function inboxOk(i) {
    return i === null || (isObject(i) && typeof i.bz === "string" && ORG.test(i.bz) && natInt(i.gen) && sealingOk(i.keys));
  }
  function roomsOk(rooms) {
    return Array.isArray(rooms) && rooms.length <= 32 && rooms.every((r) =>
      isObject(r) && typeof r.id === "string" && ROOM.test(r.id) && optText(r, "name", 64) && optText(r, "entry", 64) &&
      typeof r.secret === "string" && B64U.test(r.secret) && natInt(r.generation));
  }
  const checks = [
    ["v", (b) => b.v === 1],
    ["deviceId", (b) => isText(b.deviceId, 1, 64)],
    ["sigPk", (b) => isText(b.sigPk, 1, 2048)],
    ["pf", (b) => isText(b.pf, 0, 64)],
    ["platform", (b) => isText(b.platform, 1, 16)],
    ["sealing", (b) => sealingOk(b.sealing)],
    ["env", (b) => b.env === "live"],
    ["apiBase", (b) => isUrl(b.apiBase)],
    ["relayUrl", (b) => isText(b.relayUrl, 1, 256)],
    ["name", (b) => isText(b.name, 1, 64)],
    ["business", (b) => "business" in b && businessOk(b.business)],
    ["personal", (b) => "personal" in b && personalOk(b.personal)],
    ["inbox", (b) => "inbox" in b && inboxOk(b.inbox)],
    ["rooms", (b) => roomsOk(b.rooms)],
    ["onsite", (b) => typeof b.onsite === "boolean"],
    ["limits", (b) => isObject(b.limits) && posInt(b.limits.maxBytes) && posInt(b.limits.maxFiles)],
  ];
  function bootProblem(boot) {
    if (!isObject(boot)) return "boot";
    for (const [member, ok] of checks) if (!ok(boot)) return member;
    return null;
  }
  root.engineBootProblem = bootProblem;
  if (typeof module === "object" && module.exports) module.exports = { bootProblem };
})(typeof globalThis !== "undefined" ? globalThis : this);
