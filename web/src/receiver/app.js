// The receiver window: renders the receiver's state (the "state" events and getState) and turns
// the person's actions into the window's operations. Texts follow the state's language; names,
// file names and error texts reach the page only as text nodes.
import { LANGUAGES, isRtl, makeI18n } from "../common/i18n.js";
import ar from "../../locales/ar.json";
import de from "../../locales/de.json";
import en from "../../locales/en.json";
import es from "../../locales/es.json";
import fr from "../../locales/fr.json";
import he from "../../locales/he.json";
import it from "../../locales/it.json";
import ja from "../../locales/ja.json";
import ko from "../../locales/ko.json";
import nl from "../../locales/nl.json";
import pl from "../../locales/pl.json";
import ptBR from "../../locales/pt-BR.json";
import ro from "../../locales/ro.json";
import tr from "../../locales/tr.json";
import zh from "../../locales/zh.json";

const i18n = makeI18n({ ar, de, en, es, fr, he, it, ja, ko, nl, pl, "pt-BR": ptBR, ro, tr, zh });
const bridge = window.ui;

let state = null;
let stateText = "";
let lang = bridge.language;

// What the window keeps of its own between renders.
const local = {
  view: "home",
  pairTab: "business",
  dialog: null, // "about", "unpair", "passphrase", "notice"
  notice: "",
  showLink: false,
  copied: "",
  errors: {},
  drafts: {},
  printers: null,
  printNote: "", // the test page's outcome, shown under its button
  checking: false,
  checked: false, // the person asked for an update check
  activity: [],
  live: [],
};

const t = (key, args) => i18n.format(lang, key, args);

function str(v) {
  return typeof v === "string" ? v : typeof v === "number" ? String(v) : "";
}

// An element with attributes, listeners ("on…") and children; every text becomes a text node.
function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith("on")) el.addEventListener(k.slice(2), v);
    else if (k === "text") el.textContent = v;
    else if (k === "value") el.value = v;
    else if (k === "checked") el.checked = true;
    else if (k === "class" && /\bmono\b|\bcode\b/.test(v)) {
      // Paths, addresses and codes read left to right in every language.
      el.setAttribute("class", v);
      el.setAttribute("dir", "ltr");
    }
    else el.setAttribute(k, v === true ? "" : String(v));
  }
  for (const c of children.flat(Infinity)) {
    if (c === null || c === undefined || c === false) continue;
    el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return el;
}

function button(id, key, onclick, extra) {
  return h("button", Object.assign({ type: "button", id, onclick }, extra || {}), t(key));
}

// A form whose submit never leaves the page: the policy has no form target at all.
function form(id, onsubmit, ...children) {
  return h("form", {
    id,
    novalidate: true,
    onsubmit(e) {
      e.preventDefault();
      onsubmit();
    },
  }, ...children);
}

function field(id, labelKey, hintKey, attrs) {
  const value = local.drafts[id] !== undefined ? local.drafts[id] : (attrs && attrs.value) || "";
  const input = h("input", Object.assign({}, attrs || {}, {
    id,
    value,
    "aria-describedby": hintKey ? id + "-hint" : undefined,
    oninput(e) {
      local.drafts[id] = e.target.value;
    },
  }));
  return h("div", { class: "field" },
    h("label", { for: id }, t(labelKey)),
    input,
    hintKey ? h("p", { class: "hint", id: id + "-hint" }, t(hintKey)) : null);
}

function draft(id, fallback) {
  return local.drafts[id] !== undefined ? local.drafts[id] : fallback || "";
}

function errorLine(area) {
  const text = local.errors[area];
  return text ? h("p", { class: "error", role: "alert", id: "error-" + area }, text) : null;
}

async function act(area, req, after) {
  local.errors[area] = null;
  let answer;
  try {
    answer = await bridge.call(req);
  } catch (e) {
    answer = { error: { code: "internal" } };
  }
  if (answer && answer.error) {
    local.errors[area] = str(answer.error.message) || t("error.generic");
  } else if (after) {
    after(answer || {});
  }
  render();
  return answer;
}

// The tray's status line, by the same rules as the tray.
function statusKey(s) {
  const stage = s.pairing && s.pairing.stage;
  if (!s.paired) return stage === "showing" || stage === "compare" ? "pairingPhone" : "unpaired";
  if (s.paused) return "paused";
  if (s.mode === "business" && !s.inboxReady) return "waitingHandoff";
  if (s.receiving) return s.mode === "business" ? "receivingBusiness" : "receivingPersonal";
  return "offline";
}

// A tab list: arrows move the selection (mirrored right to left), Home and End jump; only the
// selected tab is in the Tab order.
function tablist(id, labelKey, tabs, selected, choose) {
  const rtl = isRtl(lang);
  function onkeydown(e) {
    const at = tabs.findIndex((tab) => tab.value === selected);
    let next = at;
    if (e.key === "ArrowRight") next = rtl ? at - 1 : at + 1;
    else if (e.key === "ArrowLeft") next = rtl ? at + 1 : at - 1;
    else if (e.key === "Home") next = 0;
    else if (e.key === "End") next = tabs.length - 1;
    else return;
    e.preventDefault();
    next = (next + tabs.length) % tabs.length;
    choose(tabs[next].value);
    const el = document.getElementById(id + "-" + tabs[next].value);
    if (el) el.focus();
  }
  return h("div", { role: "tablist", id, "aria-label": t(labelKey), class: "tabs", onkeydown },
    tabs.map((tab) => h("button", {
      type: "button",
      role: "tab",
      id: id + "-" + tab.value,
      "aria-selected": tab.value === selected ? "true" : "false",
      "aria-controls": id + "-panel",
      tabindex: tab.value === selected ? "0" : "-1",
      onclick() {
        choose(tab.value);
      },
    }, t(tab.key))));
}

// ---- keys and passphrase screens -------------------------------------------------------------

function keysScreen() {
  const keys = state.keys;
  const body = keys === "retrying" ? "keys.retrying" : keys === "io_error" ? "keys.ioBody"
    : keys === "unreadable" ? "keys.unreadableBody" : "error.keyringBody";
  // A keychain that cannot be read yet is most often asking the person first, in a window of
  // its own: say so, and that the receiver goes on by itself once it is answered.
  const prompt = state.canStartOver && (keys === "retrying" || keys === "unavailable");
  return h("section", { id: "keys", class: "screen" },
    h("h1", {}, t("error.keyringTitle")),
    prompt ? h("p", { id: "keys-prompt" }, t("keys.promptWaiting")) : null,
    h("p", { id: "keys-body", role: keys === "retrying" ? "status" : undefined }, t(body)),
    errorLine("keys"),
    h("div", { class: "actions" },
      state.canRetry ? button("keys-retry", "keys.retry", () => act("keys", { op: "keysRetry" })) : null,
      state.canStartOver ? button("keys-start-over", "error.keyringStartOver", () => act("keys", { op: "keysStartOver" })) : null,
      button("keys-diagnostics", "about.copyDiagnostics", () => act("keys", { op: "copyDiagnostics" })),
      button("keys-quit", "error.keyringQuit", () => act("keys", { op: "quit" }))));
}

function chars(text) {
  return Array.from(text).length;
}

function setPassphraseForm(area, done) {
  return form("form-" + area, () => {
    const passphrase = draft(area + "-pass");
    const confirm = draft(area + "-confirm");
    const n = chars(passphrase);
    if (n < 8 || n > 256) {
      local.errors[area] = t("secrets.tooShort");
    } else if (passphrase !== confirm) {
      local.errors[area] = t("secrets.mismatch");
    } else {
      act(area, { op: "secretsSetPassphrase", passphrase, confirm }, () => {
        delete local.drafts[area + "-pass"];
        delete local.drafts[area + "-confirm"];
        if (done) done();
      });
      return;
    }
    render();
  },
  field(area + "-pass", "secrets.label", "secrets.setHint", { type: "password", autocomplete: "new-password" }),
  field(area + "-confirm", "secrets.confirmLabel", null, { type: "password", autocomplete: "new-password" }),
  errorLine(area),
  h("div", { class: "actions" }, h("button", { type: "submit", id: area + "-submit" }, t("secrets.setButton"))));
}

function secretsScreen() {
  if (state.secretsLocked === "set") {
    return h("section", { id: "secrets", class: "screen" },
      h("h1", {}, t("secrets.title")),
      h("p", {}, t("secrets.setBody")),
      setPassphraseForm("secrets"));
  }
  return h("section", { id: "secrets", class: "screen" },
    h("h1", {}, t("secrets.title")),
    h("p", {}, t("secrets.unlockBody")),
    form("form-unlock", () => {
      const passphrase = draft("unlock-pass");
      if (chars(passphrase) < 1 || chars(passphrase) > 256) {
        local.errors.unlock = t("secrets.wrong");
        render();
        return;
      }
      local.drafts["unlock-pass"] = "";
      act("unlock", { op: "secretsUnlock", passphrase });
    },
    field("unlock-pass", "secrets.label", null, { type: "password", autocomplete: "current-password" }),
    errorLine("unlock"),
    h("div", { class: "actions" }, h("button", { type: "submit", id: "unlock-submit" }, t("secrets.unlockButton")))));
}

// ---- pairing (not paired yet) ------------------------------------------------------------------

const PERSONAL_STAGES = ["showing", "compare", "phoneExpired"];
const BUSINESS_STAGES = ["provisioning", "code", "polling", "claimed", "handoff"];

function minutesLeft(expiresAt) {
  return Math.max(0, Math.ceil((Number(expiresAt) - Date.now()) / 60000));
}

function expiresText(p) {
  const minutes = minutesLeft(p.expiresAt);
  return minutes > 0 ? t("pairing.expiresIn", { minutes: String(minutes) }) : t("pairing.expired");
}

function cancelButton() {
  return button("pair-cancel", "pairing.cancel", () => act("pair", { op: "cancelPairing" }));
}

function businessPanel(p) {
  const stage = p.stage;
  if (stage === "provisioning") {
    return [h("p", { id: "pair-progress", role: "status" }, t("common.loading")), h("div", { class: "actions" }, cancelButton())];
  }
  if (stage === "code" || stage === "polling") {
    const code = str(p.code);
    return [
      h("h3", {}, t("pairing.codeTitle")),
      h("output", { id: "pair-code", class: "code" }, code),
      h("p", {}, t("pairing.codeBody", { code })),
      p.expiresAt ? h("p", { id: "pair-expires", role: "timer" }, expiresText(p)) : null,
      h("p", { id: "pair-progress", role: "status" }, t("pairing.waitingClaim")),
      errorLine("pair"),
      h("div", { class: "actions" },
        button("pair-admin", "pairing.openAdmin", () => act("pair", { op: "openAdminPage" })),
        cancelButton()),
    ];
  }
  if (stage === "claimed") {
    return [h("p", { id: "pair-progress", role: "status" }, t("pairing.claimed")), h("div", { class: "actions" }, cancelButton())];
  }
  if (stage === "handoff") {
    const verify = str(p.verify);
    return [
      verify ? h("h3", {}, t("pairing.verifyTitle")) : null,
      h("p", { id: "pair-progress", role: "status" }, verify ? t("pairing.verifyBody", { verify }) : t("pairing.handoffWaiting")),
      h("div", { class: "actions" }, cancelButton()),
    ];
  }
  if (stage === "expired") {
    return [
      h("p", { id: "pair-progress", role: "alert" }, t(p.error === "handoff_timeout" ? "pairing.handoffTimeout" : "pairing.expired")),
      h("div", { class: "actions" }, button("pair-restart", "pairing.restart", () => act("pair", { op: "cancelPairing" }))),
    ];
  }
  return [
    h("p", {}, t("pairing.businessBody")),
    form("form-business", () => {
      act("pair", { op: "pairBusiness", name: draft("pair-name", state.deviceName).trim() || state.deviceName, handle: draft("pair-handle").trim() });
    },
    field("pair-name", "pairing.nameLabel", "pairing.nameHint", { value: state.deviceName, maxlength: "64", autocomplete: "off" }),
    field("pair-handle", "pairing.handleLabel", "pairing.handleHint", { maxlength: "64", autocomplete: "off", spellcheck: "false" }),
    stage === "error" ? h("p", { class: "error", role: "alert", id: "pair-stage-error" }, str(p.error) || t("pairing.errorGeneric")) : null,
    errorLine("pair"),
    h("div", { class: "actions" }, h("button", { type: "submit", id: "pair-start" }, t("pairing.start")))),
  ];
}

function personalPanel(p) {
  const stage = p.stage;
  if (stage === "showing") {
    const link = str(p.link);
    return [
      h("p", {}, t("pairing.showBody")),
      typeof p.qr === "string" && p.qr.startsWith("data:image/png") ? h("img", { id: "pair-qr", class: "qr", src: p.qr, alt: t("pairing.showQrAlt"), width: "240", height: "240" }) : null,
      p.expiresAt ? h("p", { id: "pair-expires", role: "timer" }, expiresText(p)) : null,
      local.showLink ? h("div", { class: "field" },
        h("label", { for: "pair-link-text" }, t("pairing.showLinkLabel")),
        h("input", { id: "pair-link-text", readonly: true, value: link })) : null,
      h("p", { id: "pair-progress", role: "status" }, t("pairing.showWaiting"), local.copied === "link" ? " " + t("common.copied") : ""),
      h("div", { class: "actions" },
        button("pair-toggle-link", local.showLink ? "pairing.hideLink" : "pairing.showLink", () => {
          local.showLink = !local.showLink;
          render();
        }),
        button("pair-copy-link", "pairing.copyLink", async () => {
          if (bridge.copyText) await bridge.copyText(link);
          local.copied = "link";
          render();
        }),
        cancelButton()),
    ];
  }
  if (stage === "compare") {
    return [
      h("h3", {}, t("pairing.compareTitle")),
      h("p", {}, t("pairing.compareBody")),
      h("p", {}, t("pairing.compareFrom", { name: str(p.guestName) || str(p.guestDevice) })),
      h("output", { id: "pair-verify", class: "code" }, str(p.verify)),
      errorLine("pair"),
      h("div", { class: "actions" },
        button("pair-matches", "pairing.compareMatches", () => act("pair", { op: "answerCompare", matches: true })),
        button("pair-differs", "pairing.compareDiffers", () => act("pair", { op: "answerCompare", matches: false }))),
    ];
  }
  if (stage === "phoneExpired") {
    return [
      h("p", { id: "pair-progress", role: "alert" }, t("pairing.showExpired")),
      h("div", { class: "actions" }, button("pair-show-new", "pairing.showNew", () => act("pair", { op: "hostPhone" }))),
    ];
  }
  return [
    h("h3", {}, t("pairing.phoneTitle")),
    h("p", {}, t("pairing.phoneIntro")),
    h("ol", {}, h("li", {}, t("pairing.phoneStep1")), h("li", {}, t("pairing.phoneStep2")), h("li", {}, t("pairing.phoneStep3"))),
    h("p", { class: "hint" }, t("pairing.phoneNote")),
    h("h4", {}, t("pairing.choiceShow")),
    h("p", {}, t("pairing.showIntro")),
    errorLine("host"),
    h("div", { class: "actions" }, button("pair-show", "pairing.showStart", () => act("host", { op: "hostPhone" }))),
    h("h4", {}, t("pairing.choicePaste")),
    form("form-link", () => act("link", { op: "pairLink", link: draft("pair-link").trim() }),
      field("pair-link", "pairing.linkLabel", "pairing.linkHint", { autocomplete: "off", spellcheck: "false" }),
      errorLine("link"),
      h("div", { class: "actions" }, h("button", { type: "submit", id: "pair-link-start" }, t("pairing.linkStart")))),
  ];
}

function roomPanel() {
  return [
    h("p", {}, t("pairing.roomBody")),
    form("form-room", () => act("room", { op: "joinRoom", link: draft("room-link").trim() }, () => {
      local.drafts["room-link"] = "";
    }),
    field("room-link", "pairing.roomLabel", "pairing.roomHint", { autocomplete: "off", spellcheck: "false" }),
    errorLine("room"),
    h("div", { class: "actions" }, h("button", { type: "submit", id: "room-start" }, t("pairing.roomStart")))),
  ];
}

function pairingView() {
  const p = state.pairing || { stage: "idle" };
  let tab = local.pairTab;
  if (PERSONAL_STAGES.includes(p.stage)) tab = "personal";
  else if (BUSINESS_STAGES.includes(p.stage)) tab = "business";
  const panel = tab === "business" ? businessPanel(p) : tab === "personal" ? personalPanel(p) : roomPanel();
  return h("section", { id: "pairing" },
    h("h2", {}, t("pairing.title")),
    h("p", { id: "status-line", role: "status" }, t("statusline." + statusKey(state), { handle: str(state.handle) })),
    tablist("pair-tabs", "pairing.title", [
      { value: "business", key: "pairing.tabBusiness" },
      { value: "personal", key: "pairing.tabPersonal" },
      { value: "room", key: "pairing.tabRoom" },
    ], tab, (v) => {
      local.pairTab = v;
      render();
    }),
    h("div", { role: "tabpanel", id: "pair-tabs-panel", "aria-labelledby": "pair-tabs-" + tab, "data-tab": tab }, panel));
}

// ---- home (paired) -------------------------------------------------------------------------------

const DECLINE_REASONS = ["busy", "too_large", "no_space", "policy"];

function activityLine(data) {
  const event = str(data.event);
  let key = "activity." + event;
  if (event === "transfer.declined") {
    const reason = str(data.reason) || str(data.code);
    key = "activity.transfer.declined." + (DECLINE_REASONS.includes(reason) ? reason : "other");
  }
  if (!i18n.has(key)) return null;
  const sender = data.sender && typeof data.sender === "object" ? data.sender : {};
  const room = data.room && typeof data.room === "object" ? str(data.room.name) || str(data.room.id) : str(data.room);
  const name = str(data.name) || str(sender.name) || str(data.from) || str(data.device);
  const file = str(data.file) || str(data.fileName) || str(data.name) || str(data.kind);
  return t(key, { name, file, room });
}

function onsiteBlock(o, withQr) {
  if (!o || !o.running) return null;
  return h("div", { class: "onsite", id: withQr ? "onsite-live" : "home-onsite" },
    h("p", { id: withQr ? "onsite-running" : "home-onsite-running", role: "status" }, t("onsite.running")),
    o.url ? h("p", { class: "mono", id: withQr ? "onsite-url" : "home-onsite-url" }, str(o.url)) : null,
    withQr && typeof o.qrDataUrl === "string" && o.qrDataUrl.startsWith("data:image/png")
      ? h("figure", {}, h("img", { id: "onsite-qr", class: "qr", src: o.qrDataUrl, alt: t("onsite.qrCaption"), width: "240", height: "240" }),
        h("figcaption", {}, t("onsite.qrCaption")))
      : null);
}

function homeView() {
  const s = state;
  const business = s.mode === "business";
  const rows = [
    [t("home.mode"), t(business ? "home.modeBusiness" : "home.modePersonal")],
    business && (s.handle || s.org) ? [t("home.org"), str(s.handle) || str(s.org)] : null,
    s.receiverId ? [t("home.receiverId"), str(s.receiverId)] : null,
  ].filter(Boolean);
  const p = s.pairing || {};
  return h("section", { id: "home" },
    h("h2", {}, t("home.status")),
    h("p", { id: "status-line", role: "status", class: "status" }, t("statusline." + statusKey(s), { handle: str(s.handle) })),
    business && !s.inboxReady && p.verify ? h("p", { id: "handoff-verify" }, t("pairing.verifyBody", { verify: str(p.verify) })) : null,
    h("dl", {}, rows.map(([k, v]) => [h("dt", {}, k), h("dd", {}, v)])),
    h("div", { class: "actions" },
      button("home-pause", s.paused ? "home.resume" : "home.pause", () => act("home", { op: "setPaused", paused: !s.paused }))),
    h("p", { class: "hint" }, t("home.pauseHint")),
    errorLine("home"),
    onsiteBlock(s.onsite, false),
    h("h3", {}, t("home.log")),
    h("ul", { id: "activity", class: "log" }, local.activity.map((line) => h("li", {}, line))),
    h("div", { class: "actions" }, button("home-hub", "hub.open", () => act("home", { op: "openHub" }))),
    h("p", { class: "hint" }, t("hub.openHint")));
}

// ---- received ------------------------------------------------------------------------------------

function receivedRecords() {
  const seen = new Set();
  const out = [];
  const stored = Array.isArray(state.received) ? state.received.slice().reverse() : [];
  for (const r of local.live.concat(stored)) {
    if (!r || typeof r !== "object") continue;
    const id = str(r.path) + "|" + str(r.at);
    if (seen.has(id)) continue;
    seen.add(id);
    out.push(r);
  }
  return out;
}

function sizeText(n) {
  const v = Number(n);
  if (!Number.isFinite(v)) return "";
  const units = ["B", "kB", "MB", "GB", "TB"];
  let i = 0;
  let x = v;
  while (x >= 1000 && i < units.length - 1) {
    x /= 1000;
    i++;
  }
  return new Intl.NumberFormat(lang, { maximumFractionDigits: i ? 1 : 0 }).format(x) + " " + units[i];
}

function receivedItem(r, index) {
  const risk = r.risk && typeof r.risk === "object" ? r.risk : null;
  const checks = r.checks && typeof r.checks === "object" ? r.checks : null;
  const sender = r.sender && typeof r.sender === "object" ? str(r.sender.name) || str(r.sender.device) : "";
  const room = r.room && typeof r.room === "object" ? str(r.room.name) || str(r.room.id) : "";
  let badge = null;
  if (risk && risk.blocked) badge = ["blocked", "received.badgeBlocked"];
  else if (risk && risk.level === "danger") badge = ["danger", "received.badgeDanger"];
  else if (risk && risk.level === "warn") badge = ["warn", "received.badgeWarn"];
  return h("li", { class: "file", "data-path": str(r.path) },
    h("div", { class: "file-head" },
      h("strong", { class: "file-name" }, str(r.name)),
      badge ? h("span", { class: "badge badge-" + badge[0], "data-badge": badge[0] }, t(badge[1])) : null,
      h("span", { class: "hint" }, sizeText(r.size))),
    sender ? h("p", {}, t("received.from", { from: sender })) : null,
    room ? h("p", {}, t("received.inRoom", { room })) : null,
    checks ? h("p", { class: "checks" }, t(checks.level === "ok" || !checks.level ? "received.checksOk" : "received.checksSentAlthough")) : null,
    r.folder ? h("p", { class: "hint mono" }, t("received.savedIn", { folder: str(r.folder) })) : null,
    r.path ? button("reveal-" + index, "received.reveal", () => act("received", { op: "openReceived", path: str(r.path) })) : null);
}

function receivedView() {
  const records = receivedRecords();
  return h("section", { id: "received" },
    h("h2", {}, t("received.title")),
    h("div", { class: "actions" }, button("received-open-folder", "received.openFolder", () => act("received", { op: "openFolder" }))),
    errorLine("received"),
    records.length
      ? h("ul", { id: "received-list", class: "files" }, records.map(receivedItem))
      : h("p", { id: "received-empty" }, t("received.empty")));
}

// ---- settings ------------------------------------------------------------------------------------

function check(id, key, checked, onchange) {
  return h("div", { class: "check" },
    h("input", { type: "checkbox", id, checked: Boolean(checked), onchange(e) { onchange(e.target.checked); } }),
    h("label", { for: id }, t(key)));
}

function select(id, options, value, onchange) {
  return h("select", { id, onchange(e) { onchange(e.target.value); } },
    options.map(([v, label]) => h("option", { value: v, selected: v === value ? "selected" : undefined }, label)));
}

function loadPrinters() {
  if (local.printers !== null) return;
  local.printers = [];
  bridge.call({ op: "printers" }).then((answer) => {
    if (answer && Array.isArray(answer.printers)) {
      local.printers = answer.printers.filter((p) => p && typeof p.name === "string");
      render();
    }
  }, () => {});
}

function firewallNotes(o) {
  const f = o.firewall;
  if (!f || typeof f !== "object") return null;
  const notes = [];
  if (f.covered === false) notes.push(t("onsite.firewallMissing"));
  if (f.profile === "public") notes.push(t("onsite.firewallPublic"));
  return notes.map((n) => h("p", { class: "warn" }, n));
}

function onsiteSettings() {
  const o = state.onsite || {};
  const addresses = Array.isArray(o.addresses) ? o.addresses.map(str) : [];
  const names = Array.isArray(o.addressNames) ? o.addressNames.map(str) : [];
  return h("section", { id: "settings-onsite" },
    h("h3", {}, t("onsite.title")),
    h("p", {}, t("onsite.body")),
    check("onsite-toggle", "onsite.toggle", o.enabled, (on) => act("onsite", { op: "setOnsite", enabled: on })),
    o.error ? h("p", { class: "error", role: "alert", id: "onsite-error" }, str(o.error)) : null,
    // The switch's answer often carries the same sentence the state now shows: once is enough.
    local.errors.onsite !== str(o.error) ? errorLine("onsite") : null,
    onsiteBlock(o, true),
    o.running && addresses.length
      ? h("div", { class: "field" },
        h("label", { for: "onsite-address" }, t("onsite.address")),
        select("onsite-address", addresses.map((a, i) => [a, names[i] ? names[i] + " (" + a + ")" : a]), str(o.selected),
          (v) => act("onsite", { op: "setOnsiteAddress", address: v })))
      : null,
    o.running ? firewallNotes(o) : null,
    o.running ? h("p", { class: "hint" }, t("onsite.certNote")) : null);
}

function printSettings() {
  const p = state.print || {};
  loadPrinters();
  const printers = (local.printers || []).map((x) => [x.name, str(x.displayName) || x.name]);
  return h("section", { id: "settings-print" },
    h("h3", {}, t("settings.print")),
    check("print-enabled", "settings.printHint", p.enabled, (on) => act("print", { op: "setPrint", enabled: on })),
    h("div", { class: "field" },
      h("label", { for: "print-printer" }, t("settings.printer")),
      select("print-printer", [["", t("settings.printerNone")]].concat(printers), str(p.printer),
        (v) => act("print", { op: "setPrint", printer: v ? v : null }))),
    check("print-silent", "settings.printSilent", p.silent, (on) => act("print", { op: "setPrint", silent: on })),
    h("p", { class: "hint" }, t("settings.printSilentHint")),
    errorLine("print"),
    h("div", { class: "actions" }, button("print-test", "settings.printTest", printTest)),
    local.printNote ? h("p", { id: "print-note", role: "status" }, local.printNote) : null);
}

// The test page always answers: where it went, and later how it ended (from the print queue's
// activity lines).
function printTest() {
  const p = state.print || {};
  if (!p.printer && local.printers && local.printers.length === 0) {
    local.printNote = t("settings.printNoPrinter");
    render();
    return;
  }
  act("print", { op: "printTest" }, () => {
    local.printNote = p.printer ? t("settings.printTestSent", { printer: str(p.printer) }) : t("settings.printTestSentDefault");
  });
}

function settingsView() {
  const s = state;
  const rooms = Array.isArray(s.rooms) ? s.rooms : [];
  const update = s.update || {};
  return h("section", { id: "settings" },
    h("h2", {}, t("nav.settings")),
    h("section", { id: "settings-language" },
      h("div", { class: "field" },
        h("label", { for: "language" }, t("settings.language")),
        select("language", [["auto", t("settings.languageAuto")]].concat(LANGUAGES), str(s.languageSetting),
          (v) => act("language", { op: "setLanguage", language: v })),
        h("p", { class: "hint" }, t("settings.languageHint"))),
      errorLine("language")),
    h("section", { id: "settings-folder" },
      h("h3", {}, t("settings.folder")),
      h("p", { id: "save-folder", class: "mono" }, str(s.saveFolder)),
      h("p", { class: "hint" }, t("settings.folderHint")),
      errorLine("folder"),
      h("div", { class: "actions" }, button("change-folder", "settings.changeFolder", () => act("folder", { op: "chooseFolder" })))),
    check("autostart", "settings.autostart", s.autostart, (on) => act("autostart", { op: "setAutostart", enabled: on })),
    errorLine("autostart"),
    printSettings(),
    onsiteSettings(),
    h("section", { id: "settings-rooms" },
      h("h3", {}, t("settings.rooms")),
      rooms.length
        ? h("ul", { id: "rooms" }, rooms.map((r, i) => h("li", {},
          h("span", { class: "room-name" }, str(r.name) || str(r.id)), " ",
          button("leave-room-" + i, "settings.leaveRoom", () => act("rooms", { op: "leaveRoom", roomId: str(r.id) })))))
        : h("p", { id: "rooms-empty" }, t("settings.roomsEmpty")),
      errorLine("rooms")),
    s.passphraseOptin || s.keyStorage === "passphrase"
      ? h("section", { id: "settings-passphrase" },
        h("h3", {}, t("settings.passphraseTitle")),
        s.keyStorage === "passphrase"
          ? h("p", { id: "passphrase-done" }, t("settings.passphraseDone"))
          : [h("p", {}, t("settings.passphraseBody")),
            h("div", { class: "actions" }, button("passphrase-open", "settings.passphraseButton", () => openDialog("passphrase")))])
      : null,
    h("section", { id: "settings-update" },
      h("div", { class: "actions" },
        button("update-check", local.checking || update.checking ? "update.checking" : "update.check", checkUpdate,
          { disabled: local.checking || update.checking ? true : undefined })),
      local.checked && update.error ? h("p", { class: "error", role: "alert", id: "update-error" }, str(update.error)) : null,
      local.checked && update.error ? h("p", { class: "hint", id: "update-error-hint" }, t("update.errorHint")) : null,
      errorLine("update")),
    h("div", { class: "actions" },
      button("settings-hub", "hub.open", () => act("settings", { op: "openHub" })),
      s.paired ? button("unpair-open", "settings.unpair", () => openDialog("unpair")) : null,
      button("about-open", "settings.about", () => openDialog("about"))),
    errorLine("settings"));
}

async function checkUpdate() {
  local.checking = true;
  local.checked = true;
  render();
  await act("update", { op: "checkUpdate" });
  local.checking = false;
  render();
}

// ---- dialogs -------------------------------------------------------------------------------------

function openDialog(name) {
  local.dialog = name;
  local.copied = "";
  render();
}

function closeDialog() {
  local.dialog = null;
  render();
}

function dialog(id, labelKey, oncancel, ...children) {
  return h("dialog", {
    id,
    "aria-labelledby": id + "-title",
    "data-modal": "true",
    oncancel(e) {
      e.preventDefault();
      oncancel();
    },
  }, h("h2", { id: id + "-title" }, t(labelKey)), ...children);
}

function pendingLinkDialog(link) {
  const decline = () => act("link-confirm", { op: "confirmLink", accept: false });
  if (link.kind === "pair" && link.replacesBusiness) {
    return dialog("link-dialog", "link.confirm.pairTitle", decline,
      h("p", { id: "link-dialog-body" }, t("link.confirm.refusedBusiness")),
      h("div", { class: "actions" }, button("link-ok", "link.confirm.ok", decline)));
  }
  const name = str(link.name);
  const body = link.kind === "room"
    ? (name ? t("link.confirm.roomBody", { name }) : t("link.confirm.roomBodyNoName"))
    : t("link.confirm.pairBody", { name: name || "Pellacrest" });
  return dialog("link-dialog", link.kind === "room" ? "link.confirm.roomTitle" : "link.confirm.pairTitle", decline,
    h("p", { id: "link-dialog-body" }, body),
    errorLine("link-confirm"),
    h("div", { class: "actions" },
      button("link-accept", "link.confirm.accept", () => act("link-confirm", { op: "confirmLink", accept: true })),
      button("link-decline", "link.confirm.decline", decline)));
}

// Where the keys really are: sealed keys sit in the key store the program uses (the system
// keychain, or its own key file store when set so).
function keyStorageText(s) {
  if (s.keyStorage === "file") return t("about.keyStorageFile");
  if (s.keyStorage === "passphrase") return t("about.keyStoragePassphrase");
  return t(s.keyStore === "file" ? "about.keyStorageFileStore" : "about.keyStorageSealed");
}

function aboutDialog() {
  const s = state;
  const id = str(s.receiverId) || str(s.deviceId);
  return dialog("about-dialog", "about.title", closeDialog,
    h("p", { id: "about-version" }, t("about.version", { version: str(s.version) })),
    id ? h("p", {}, t("about.receiverId", { id })) : null,
    s.unsignedBuild ? h("p", {}, t("about.unsigned")) : null,
    h("p", { id: "about-key-storage" }, t("about.keyStorage"), ": ", keyStorageText(s)),
    s.storageWarning ? h("p", { class: "warn" }, str(s.storageWarning)) : null,
    h("p", { class: "hint" }, t("about.diagnosticsHint")),
    local.copied === "diagnostics" ? h("p", { role: "status", id: "diagnostics-copied" }, t("about.diagnosticsCopied")) : null,
    errorLine("about"),
    h("div", { class: "actions" },
      button("about-diagnostics", "about.copyDiagnostics", () => act("about", { op: "copyDiagnostics" }, () => {
        local.copied = "diagnostics";
      })),
      button("about-close", "about.close", closeDialog)));
}

function unpairDialog() {
  const s = state;
  const body = s.mode === "business"
    ? t("settings.unpairConfirm", { org: str(s.handle) || str(s.org) })
    : t("settings.unpairConfirmPersonal");
  return dialog("unpair-dialog", "settings.unpair", closeDialog,
    h("p", {}, body),
    errorLine("unpair"),
    h("div", { class: "actions" },
      button("unpair-confirm", "settings.unpair", () => {
        const org = str(s.handle) || str(s.org);
        const business = s.mode === "business";
        act("unpair", { op: "unpair" }, (answer) => {
          local.notice = answer.serverReleased === false ? t("unpair.serverFailed")
            : business ? t("unpair.doneBusiness", { org }) : t("unpair.done");
          local.dialog = "notice";
          local.view = "home";
        });
      }),
      button("unpair-cancel", "pairing.cancel", closeDialog)));
}

function passphraseDialog() {
  return dialog("passphrase-dialog", "settings.passphraseTitle", closeDialog,
    h("p", {}, t("settings.passphraseBody")),
    setPassphraseForm("optin", () => {
      local.dialog = null;
    }),
    h("div", { class: "actions" }, button("passphrase-cancel", "pairing.cancel", closeDialog)));
}

function noticeDialog() {
  return dialog("notice-dialog", "app.title", closeDialog,
    h("p", { id: "notice-body" }, local.notice),
    h("div", { class: "actions" }, button("notice-ok", "common.ok", closeDialog)));
}

function currentDialog() {
  if (state.pendingLink && typeof state.pendingLink === "object") return pendingLinkDialog(state.pendingLink);
  if (local.dialog === "about") return aboutDialog();
  if (local.dialog === "unpair" && state.paired) return unpairDialog();
  if (local.dialog === "passphrase" && state.passphraseOptin) return passphraseDialog();
  if (local.dialog === "notice") return noticeDialog();
  return null;
}

// ---- the page ------------------------------------------------------------------------------------

function banners() {
  const s = state;
  const u = s.update || {};
  const out = [];
  if (u.available && u.available.version && u.dismissed !== u.available.version) {
    const version = str(u.available.version);
    out.push(h("div", { class: "banner", id: "update-banner", role: "status" },
      h("span", {}, t("update.banner", { version })), " ",
      /^https:\/\//.test(str(u.available.url))
        ? h("a", { id: "update-download", href: str(u.available.url), target: "_blank", rel: "noopener noreferrer" }, t("update.download"))
        : null, " ",
      button("update-dismiss", "update.dismiss", () => act("update", { op: "dismissUpdate", version }))));
  }
  if (s.storageWarning && s.keyStorage !== "passphrase") {
    out.push(h("div", { class: "banner warn", id: "storage-warning", role: "note" }, str(s.storageWarning)));
  }
  return out;
}

function mainScreen() {
  const view = local.view;
  const panel = view === "received" ? receivedView() : view === "settings" ? settingsView() : state.paired ? homeView() : pairingView();
  return [
    h("header", {},
      h("h1", {}, t("app.title")),
      tablist("nav", "app.title", [
        { value: "home", key: "nav.home" },
        { value: "received", key: "nav.received" },
        { value: "settings", key: "nav.settings" },
      ], view, (v) => {
        local.view = v;
        render();
      })),
    banners(),
    h("main", { role: "tabpanel", id: "nav-panel", "aria-labelledby": "nav-" + view, "data-view": view }, panel),
    currentDialog(),
  ];
}

function screen() {
  if (!state) return [h("p", { id: "loading", role: "status" }, t("common.loading"))];
  if (state.keys) return [keysScreen()];
  if (state.secretsLocked) return [secretsScreen()];
  return mainScreen();
}

// Renders keep the focused control and its caret, so a state pushed while the person types or
// tabs leaves them where they were.
function render() {
  const root = document.getElementById("receiver");
  if (!root) return;
  const active = document.activeElement;
  const focusId = active && active !== document.body && active.id ? active.id : null;
  const caret = active && typeof active.selectionStart === "number" ? [active.selectionStart, active.selectionEnd] : null;
  document.documentElement.lang = lang;
  document.documentElement.dir = isRtl(lang) ? "rtl" : "ltr";
  root.replaceChildren(...screen().flat(Infinity).filter(Boolean));
  for (const d of root.querySelectorAll("dialog[data-modal]")) {
    if (!d.open) d.showModal();
  }
  if (focusId) {
    const el = document.getElementById(focusId);
    if (el) {
      el.focus();
      if (caret && typeof el.setSelectionRange === "function") {
        try {
          el.setSelectionRange(caret[0], caret[1]);
        } catch (e) {
          // not a text control
        }
      }
    }
  }
  root.dataset.ready = state ? "true" : "false";
}

function setState(next) {
  if (!next || typeof next !== "object") return;
  const text = JSON.stringify(next);
  if (text === stateText) return;
  stateText = text;
  state = next;
  if (typeof next.language === "string" && next.language) lang = next.language;
  render();
}

bridge.onEvent((message) => {
  if (message.kind === "state") {
    setState(message.data);
  } else if (message.kind === "engine" && message.data && typeof message.data === "object") {
    const line = activityLine(message.data);
    const ev = str(message.data.event);
    if (message.data.test === true && (ev === "print.done" || ev === "print.failed")) {
      local.printNote = t(ev === "print.done" ? "settings.printTestDone" : "settings.printTestFailed");
      if (state && !line) render();
    }
    if (line) {
      local.activity.unshift(line);
      local.activity.length = Math.min(local.activity.length, 50);
      if (state) render();
    }
  } else if (message.kind === "file.saved" && message.data && typeof message.data === "object") {
    local.live.unshift(message.data);
    local.live.length = Math.min(local.live.length, 200);
    if (state) render();
  }
});

function start() {
  render();
  bridge.call({ op: "getState" }).then((answer) => {
    if (answer && !answer.error) setState(answer);
    else {
      const root = document.getElementById("receiver");
      if (root) root.replaceChildren(h("p", { id: "no-state", role: "alert" }, t("error.noState")));
    }
  }, () => {
    const root = document.getElementById("receiver");
    if (root) root.replaceChildren(h("p", { id: "no-state", role: "alert" }, t("error.noState")));
  });
  // The pairing code's minutes count down between state reports.
  setInterval(() => {
    const el = document.getElementById("pair-expires");
    const p = state && state.pairing;
    if (el && p && p.expiresAt) el.textContent = expiresText(p);
  }, 1000);
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
else start();
