// The hub window: accounts, folders, threads, the thread view with its reply, and the screens
// for accounts, AI, search, setup, the assistant link and the reset. Routes live under /vadu/.
import { api, available, failed, listen } from "./api.js";
import { formatBytes, formatTime, h, hostOf, intl, listKeys, replace } from "./dom.js";
import { isRtl, makeI18n } from "../common/i18n.js";
import ar from "../../locales/hub/ar.json";
import de from "../../locales/hub/de.json";
import en from "../../locales/hub/en.json";
import es from "../../locales/hub/es.json";
import fr from "../../locales/hub/fr.json";
import he from "../../locales/hub/he.json";
import it from "../../locales/hub/it.json";
import ja from "../../locales/hub/ja.json";
import ko from "../../locales/hub/ko.json";
import nl from "../../locales/hub/nl.json";
import pl from "../../locales/hub/pl.json";
import ptBR from "../../locales/hub/pt-BR.json";
import ro from "../../locales/hub/ro.json";
import tr from "../../locales/hub/tr.json";
import zh from "../../locales/hub/zh.json";

const i18n = makeI18n({ ar, de, en, es, fr, he, it, ja, ko, nl, pl, "pt-BR": ptBR, ro, tr, zh });
const CODES = ["ar", "de", "en", "es", "fr", "he", "it", "ja", "ko", "nl", "pl", "pt-BR", "ro", "tr", "zh"];
// The reset's fixed word, the same text the core expects; the person types the localized one.
const RESET_WORD = "PDNWA_ONJ_JNAQ";
const FOLDERS = ["human_inbox", "needs_review", "folder_newsletter", "folder_transactional", "quarantine_spam"];
const LOCK_PREFIX = "pellacrest.dispatchLock.";
// The hub's start code while its key waits for the person to answer the keychain's prompt.
const KEYSTORE_WAITING = "keystore_waiting";
const HEALTH = ["ok", "error", "not_connected"];

// The same rule as the native side: lower case, "_" as "-", the primary subtag decides.
function normalizeTag(tag) {
  const lowered = String(tag || "").toLowerCase().replaceAll("_", "-");
  const primary = lowered.split("-")[0];
  if (!primary) return null;
  if (primary === "pt") return "pt-BR";
  if (primary === "iw") return "he";
  return CODES.includes(primary) ? primary : null;
}

const S = {
  locale: normalizeTag(navigator.language) || "en",
  status: null,
  restartRequired: false,
  channels: [],
  channelsLoaded: false,
  folders: {},
  destination: "human_inbox",
  accountFilter: null,
  threads: [],
  cursor: null,
  hasMore: false,
  threadId: null,
  messages: [],
  showQuoted: new Set(),
  draft: null,
  target: null,
  translation: null,
  sending: false,
  // The reply or compose note and the draft target it belongs to: a note never outlives its draft.
  replyNote: "",
  replyNoteFor: null,
  proposals: [],
  link: null,
  pairCode: null,
};

const t = (key, args) => i18n.format(S.locale, key, args);

// A code of the core in words. Every code the core can send has a text in every table (a test
// holds the tables to the core's codes); one that somehow has none reads as an unknown failure,
// never as the code itself.
function codeText(code) {
  const c = String(code || "");
  return c && i18n.has("error." + c) ? t("error." + c) : t("error.unknown");
}

// A failure in words, by its code.
function errorText(answer) {
  if (!answer || typeof answer !== "object") return t("error.unknown");
  const code = answer.error_code;
  if (code === "restart_required") S.restartRequired = true;
  return codeText(code);
}

// A language tag as the language's name in the page's language ("de" as "German").
function languageName(tag) {
  const v = String(tag || "");
  if (!v) return t("message.unknownLanguage");
  try {
    return intl("DisplayNames", S.locale, { type: "language" }).of(v) || v;
  } catch {
    return v;
  }
}

// A rejected call is a fault of this page; it is shown and logged, never swallowed.
async function run(promise) {
  try {
    return await promise;
  } catch (e) {
    console.error("hub call rejected", typeof e === "string" ? e : JSON.stringify(e));
    return { ok: false, error_code: "page_fault", message: String(e) };
  }
}

const root = document.getElementById("hub");

// ---- routes ---------------------------------------------------------------------------------

function route() {
  const parts = location.pathname.split("/").filter(Boolean);
  if (parts[0] !== "vadu") return { name: "threads" };
  return { name: parts[1] || "threads", arg: parts.slice(2).map(decodeURIComponent).join("/") };
}

function go(path) {
  if (location.pathname !== path) history.pushState(null, "", path);
  renderMain();
}

window.addEventListener("popstate", () => renderMain());

// ---- frame ----------------------------------------------------------------------------------

function applyLocale() {
  document.documentElement.lang = S.locale;
  document.documentElement.dir = isRtl(S.locale) ? "rtl" : "ltr";
  document.title = t("hub.title");
}

function renderFrame() {
  applyLocale();
  replace(
    root,
    h("header", { id: "top" }, h("h1", { id: "title", tabIndex: -1 }, t("hub.title")), h("div", { id: "banner", role: "status" })),
    h("nav", { id: "nav", "aria-label": t("nav.label") },
      h("h2", {}, t("nav.accounts")),
      h("ul", { id: "accounts", className: "list" }),
      h("h2", {}, t("nav.folders")),
      h("ul", { id: "folders", className: "list" }),
      h("ul", { id: "screens", className: "list" },
        ["accounts", "ai", "search", "setup", "link", "reset"].map((name) =>
          h("li", {}, h("button", { id: "nav-" + name, className: "navItem", onclick: () => go("/vadu/" + name) }, t("nav." + name))))),
    ),
    h("main", { id: "main", tabIndex: -1 }),
    h("dialog", { id: "dialog" }),
  );
  for (const id of ["accounts", "folders", "screens"]) listKeys(document.getElementById(id), "button");
  renderBanner();
  renderAccounts();
  renderFolders();
  renderMain();
}

function renderBanner() {
  const banner = document.getElementById("banner");
  if (!banner) return;
  const lines = [];
  const code = S.status && S.status.startup_error;
  if (code === KEYSTORE_WAITING) lines.push(t("banner.keystoreWaiting"));
  else if (code) lines.push(t("banner.startupError", { reason: codeText(code) }));
  if (S.restartRequired) lines.push(t("banner.restartRequired"));
  replace(banner, lines.map((l) => h("p", { className: "warn" }, l)));
}

function healthText(c) {
  if (c.syncing) return t("account.syncing");
  if (c.lastErrorCode) return t("account.error", { reason: codeText(c.lastErrorCode) });
  if (c.health === "ok") return t("account.healthy");
  return t("account.health", { health: HEALTH.includes(c.health) ? t("health." + c.health) : t("health.error") });
}

// A list's rows, or one line saying that it is empty.
function fillList(list, items, emptyKey, row) {
  if (!items.length) replace(list, h("li", { className: "empty" }, t(emptyKey)));
  else replace(list, items.map(row));
}

function renderAccounts() {
  const list = document.getElementById("accounts");
  if (!list) return;
  fillList(list, S.channels, "account.none", (c, i) =>
    h("li", {},
      h("button", {
        id: "account-" + i,
        className: "account" + (S.accountFilter === c.channelAccountId ? " current" : ""),
        dataset: { channel: c.channelAccountId },
        onclick: () => {
          S.accountFilter = S.accountFilter === c.channelAccountId ? null : c.channelAccountId;
          renderAccounts();
          go("/vadu/threads/" + S.destination);
        },
      },
      h("span", { className: "name" }, String(c.label || c.channelAccountId)),
      h("span", { className: "address", dir: "ltr" }, String(c.senderAddress || "")),
      h("span", { className: "health" + (c.lastErrorCode ? " bad" : "") }, healthText(c)),
      c.unreadCount ? h("span", { className: "badge unread" }, t("count.unread", { count: c.unreadCount })) : null,
      c.skippedCount ? h("span", { className: "badge skipped" }, t("count.skipped", { count: c.skippedCount })) : null)));
}

function renderFolders() {
  const list = document.getElementById("folders");
  if (!list) return;
  replace(list, FOLDERS.map((f) => {
    const n = S.folders[f] || { threads: 0, unread: 0 };
    return h("li", {},
      h("button", {
        id: "folder-" + f,
        className: "folder" + (S.destination === f ? " current" : ""),
        onclick: () => {
          S.destination = f;
          renderFolders();
          go("/vadu/threads/" + f);
        },
      },
      h("span", { className: "name" }, t("folder." + f)),
      h("span", { className: "badge" + (n.unread ? " unread" : ""), dataset: { unread: String(n.unread) } },
        n.unread ? t("count.unread", { count: n.unread }) : t("count.threads", { count: n.threads }))));
  }));
}

async function loadChannels() {
  const answer = await run(api.listChannels());
  const wasLoaded = S.channelsLoaded;
  const before = S.channels.length > 0;
  if (!failed(answer) || Array.isArray(answer.channels)) {
    S.channels = answer.channels || [];
    S.channelsLoaded = true;
  }
  renderAccounts();
  // The first screen and New message depend on whether there is an account to send from.
  const name = route().name;
  if ((!wasLoaded || before !== (S.channels.length > 0)) && (name === "threads" || name === "compose")) renderMain();
}

// With no account the main pane invites the person to connect one, one click from the form.
function noAccountInvite() {
  return h("section", { id: "welcome", className: "welcome" },
    h("h2", { id: "viewTitle", tabIndex: -1 }, t("welcome.title")),
    h("p", {}, t("welcome.body")),
    h("ol", {}, h("li", {}, t("welcome.step1")), h("li", {}, t("welcome.step2")), h("li", {}, t("welcome.step3"))),
    h("button", { id: "addAccount", className: "primary", onclick: () => {
      go("/vadu/accounts");
      const first = document.getElementById("cSender");
      if (first) first.focus();
    } }, t("welcome.add")));
}

function noAccount() {
  return S.channelsLoaded && !S.channels.length;
}

async function loadCounts() {
  const answer = await run(api.folderCounts());
  if (!failed(answer)) S.folders = answer.folders || {};
  renderFolders();
}

// ---- main views -----------------------------------------------------------------------------

function renderMain() {
  const main = document.getElementById("main");
  if (!main) return;
  const r = route();
  const views = { threads: viewThreads, thread: viewThread, compose: viewCompose, accounts: viewAccounts, ai: viewAi,
    search: viewSearch, setup: viewSetup, link: viewLink, reset: viewReset };
  (views[r.name] || viewThreads)(main, r.arg);
}

function heading(text) {
  return h("h2", { id: "viewTitle", tabIndex: -1 }, text);
}

function note(id) {
  return h("p", { id, className: "note", role: "status" });
}

function say(id, text, bad) {
  const e = document.getElementById(id);
  if (!e) return;
  e.textContent = text;
  e.classList.toggle("bad", Boolean(bad));
}

// Threads ----------------------------------------------------------------------------------

function viewThreads(main, arg) {
  if (FOLDERS.includes(arg)) S.destination = arg;
  leaveThread();
  if (noAccount()) {
    replace(main, noAccountInvite());
    renderFolders();
    return;
  }
  replace(main,
    heading(t("folder." + S.destination)),
    S.channels.length ? h("div", { className: "row" },
      h("button", { id: "newMessage", onclick: () => go("/vadu/compose") }, t("threads.newMessage"))) : null,
    h("ul", { id: "threads", className: "list threads" }),
    h("button", { id: "moreThreads", hidden: true, onclick: () => loadThreads(true) }, t("threads.more")),
    note("threadsNote"));
  listKeys(document.getElementById("threads"), "button");
  renderFolders();
  loadThreads(false);
}

async function loadThreads(more) {
  const answer = await run(api.listThreads({
    channelAccountId: S.accountFilter,
    destination: S.destination,
    cursor: more ? S.cursor : null,
  }));
  if (failed(answer) && !Array.isArray(answer.threads)) {
    say("threadsNote", errorText(answer), true);
    renderBanner();
    return;
  }
  S.threads = more ? S.threads.concat(answer.threads) : answer.threads;
  S.cursor = answer.cursor;
  S.hasMore = answer.hasMore;
  if (answer.folders) S.folders = answer.folders;
  renderFolders();
  renderThreadRows();
}

function renderThreadRows() {
  const list = document.getElementById("threads");
  if (!list) return;
  const more = document.getElementById("moreThreads");
  if (more) more.hidden = !S.hasMore;
  fillList(list, S.threads, "threads.none", (th, i) =>
    h("li", {},
      h("button", {
        id: "thread-" + i,
        className: "thread" + (th.unreadCount ? " unread" : ""),
        dataset: { thread: th.threadId },
        onclick: () => go("/vadu/thread/" + encodeURIComponent(th.threadId)),
      },
      h("span", { className: "subject", dir: "auto" }, String(th.subject || t("thread.noSubject"))),
      h("span", { className: "sender", dir: "auto" }, String(th.lastSenderName || th.lastSenderHandle || "")),
      h("span", { className: "preview", dir: "auto" }, String(th.preview || "")),
      h("span", { className: "when" }, formatTime(th.lastAtMs, S.locale)),
      th.unreadCount ? h("span", { className: "badge unread" }, t("count.unread", { count: th.unreadCount })) : null)));
}

// Thread -----------------------------------------------------------------------------------

// What a thread view held goes when the view goes: its messages, quoted-text choices, draft and
// note. Nothing of one thread stays reachable from the next.
function leaveThread() {
  S.threadId = null;
  S.messages = [];
  S.showQuoted.clear();
  S.draft = null;
  S.translation = null;
  S.target = null;
  setReplyNote("");
}

// The reply or compose note, owned by the current target; another target starts without one.
function setReplyNote(text) {
  S.replyNote = text;
  S.replyNoteFor = text ? S.target : null;
}

function replyNoteText() {
  return S.replyNoteFor && S.replyNoteFor === S.target ? S.replyNote : "";
}

async function viewThread(main, threadId) {
  leaveThread();
  S.threadId = threadId;
  S.target = { threadKey: threadId };
  replace(main,
    h("div", { className: "row" }, h("button", { id: "back", onclick: () => go("/vadu/threads/" + S.destination) }, t("thread.back"))),
    heading(t("thread.loading")),
    h("div", { id: "messages" }),
    h("section", { id: "reply", "aria-label": t("reply.title") }),
    note("threadNote"));
  const answer = await run(api.listMessages(threadId));
  if (S.threadId !== threadId) return;
  if (failed(answer) && !Array.isArray(answer.messages)) {
    say("threadNote", errorText(answer), true);
    return;
  }
  S.messages = answer.messages;
  const title = document.getElementById("viewTitle");
  const newest = S.messages[0];
  if (title) {
    title.textContent = String((newest && newest.subject) || t("thread.noSubject"));
    title.dir = "auto";
  }
  renderMessages();
  renderReply();
  loadDraft();
  // Read up to the newest listed message, so mail arriving meanwhile stays unread.
  const upTo = S.messages.reduce((m, x) => Math.max(m, Number(x.received_at_ms) || 0), 0);
  if (newest) {
    const marked = await run(api.markRead(newest.channel_account_id, threadId, upTo));
    if (failed(marked)) say("threadNote", errorText(marked), true);
    else for (const m of S.messages) if (m.direction === "in" && (m.received_at_ms || 0) <= upTo) m.read = true;
    renderMessages();
  }
}

function verdictText(m) {
  if (!m.triage) return null;
  const v = String(m.triage.verdict || "");
  return t("message.verdict", { verdict: i18n.has("verdict." + v) ? t("verdict." + v) : t("verdict.other") });
}

function renderMessage(m, i) {
  const out = m.direction === "out";
  const quoted = S.showQuoted.has(m.id);
  const tr = m.translation;
  return h("article", { id: "message-" + i, className: "message " + (out ? "out" : "in") + (m.read === false ? " unread" : ""), dataset: { id: m.id } },
    h("header", {},
      h("span", { className: "from", dir: "auto" }, String(m.sender_name || m.sender_handle || "")),
      h("span", { className: "address", dir: "ltr" }, String(m.sender_handle || "")),
      h("span", { className: "when" }, formatTime(m.received_at_ms, S.locale)),
      out ? h("span", { className: "badge state state-" + m.sendState }, t("send." + (m.sendState || "sent"))) : null,
      verdictText(m) ? h("span", { className: "badge verdict" }, verdictText(m)) : null),
    m.subject ? h("p", { className: "subject", dir: "auto" }, String(m.subject)) : null,
    m.unreadable ? h("p", { className: "note warn" }, t("message.unreadable")) : null,
    h("pre", { className: "body", dir: "auto" }, String(quoted && m.full_text ? m.full_text : m.original_text || "")),
    m.hasHiddenPart ? h("button", {
      id: "quoted-" + i,
      className: "link",
      onclick: () => { quoted ? S.showQuoted.delete(m.id) : S.showQuoted.add(m.id); renderMessages(); },
    }, quoted ? t("message.hideQuoted") : t("message.showQuoted")) : null,
    tr && tr.state === "done" && tr.text ? h("div", { className: "translation" },
      h("p", { className: "label" }, t("message.translated", { lang: languageName(tr.sourceLang), target: languageName(tr.lang) })),
      h("pre", { className: "body", dir: "auto" }, String(tr.text))) : null,
    tr && tr.state === "failed" ? h("p", { className: "note bad" }, t("message.translationFailed", { reason: codeText(tr.errorCode) })) : null,
    tr && tr.state === "sent" ? h("p", { className: "note" }, t("message.sentTranslated", { lang: languageName(tr.lang) })) : null,
    Array.isArray(m.attachments) && m.attachments.length ? h("ul", { className: "attachments" },
      m.attachments.map((a) => h("li", {}, h("span", { className: "file" }, String(a.filename || t("message.unnamed"))), " ",
        h("span", { className: "size" }, formatBytes(a.size_bytes, S.locale))))) : null,
    m.errorCode ? h("p", { className: "note bad" }, t("message.sendError", { reason: codeText(m.errorCode) })) : null,
    m.bounceReason ? h("p", { className: "note bad" }, t("message.bounced", { reason: String(m.bounceReason), recipient: String(m.bouncedRecipient || "") })) : null,
    m.bounceOf ? h("p", { className: "note" }, t("message.bounceReport", { reason: String(m.bounceOf.reason || "") })) : null,
    Array.isArray(m.deliveryTrace) ? h("details", { className: "trace" },
      h("summary", {}, t("message.trace")),
      h("ol", {}, m.deliveryTrace.map((s) => h("li", { dataset: { step: String(s.step) } },
        h("span", { className: "step" }, traceText(s.step)), " ",
        h("span", { className: "when" }, formatTime(s.at, S.locale)),
        s.providerCode ? [" ", h("code", { className: "reply", dir: "ltr" }, String(s.providerCode))] : null)))) : null,
    !out && m.read !== false ? h("button", {
      id: "unread-" + i,
      className: "link",
      onclick: async () => {
        const a = await run(api.markUnread(m.channel_account_id, m.id));
        if (failed(a)) say("threadNote", errorText(a), true);
        else {
          for (const x of S.messages) if (x.direction === "in" && (x.received_at_ms || 0) >= (m.received_at_ms || 0)) x.read = false;
          renderMessages();
        }
      },
    }, t("message.markUnread")) : null);
}

function traceText(step) {
  const v = String(step || "");
  return i18n.has("trace." + v) ? t("trace." + v) : t("trace.other");
}

function renderMessages() {
  const box = document.getElementById("messages");
  if (box) replace(box, S.messages.map(renderMessage));
}

// Reply and compose ------------------------------------------------------------------------

function viewCompose(main) {
  leaveThread();
  if (noAccount()) {
    replace(main, noAccountInvite());
    return;
  }
  const accounts = S.channels.map((c) => h("option", { value: c.channelAccountId }, String(c.label || c.channelAccountId)));
  replace(main,
    heading(t("compose.title")),
    h("form", { id: "composeForm", onsubmit: async (ev) => {
      ev.preventDefault();
      const to = document.getElementById("composeTo").value.trim();
      const channelAccountId = document.getElementById("composeAccount").value;
      S.target = { channelAccountId, to, subject: document.getElementById("composeSubject").value };
      await loadDraft();
    } },
    field("composeAccount", t("compose.account"), h("select", { id: "composeAccount" }, accounts)),
    field("composeTo", t("compose.to"), h("input", { id: "composeTo", type: "email", dir: "ltr", required: true })),
    field("composeSubject", t("compose.subject"), h("input", { id: "composeSubject" })),
    h("button", { id: "composeStart", type: "submit" }, t("compose.start"))),
    h("section", { id: "reply", "aria-label": t("compose.title") }),
    note("threadNote"));
}

function lockKey(draftId) {
  return LOCK_PREFIX + draftId;
}

async function loadDraft() {
  if (!S.target) return;
  const a = await run(api.draftGet({ threadKey: S.target.threadKey, channelAccountId: S.target.channelAccountId, to: S.target.to }));
  showDraft(a);
}

function showDraft(a) {
  if (failed(a)) {
    say("replyNote", errorText(a), true);
    return;
  }
  S.draft = a;
  renderReply();
}

function renderReply() {
  const box = document.getElementById("reply");
  if (!box) return;
  const v = S.draft;
  const d = v && v.draft;
  const target = d || (v && v.wouldSendTo) || null;
  const to = target && target.to;
  const sig = v && v.signature;
  const replying = Boolean(S.target && S.target.threadKey);
  replace(box,
    h("h3", { id: "replyTitle" }, replying ? t("reply.title") : t("compose.message")),
    to ? h("p", { id: "replyTo", dir: "auto" }, t("reply.to", { to: String(to) })) : null,
    target && target.replyToDiffers ? h("p", { id: "replyToDiffers", className: "note warn" },
      t("reply.replyToDiffers", { from: String(target.fromAddress || "") })) : null,
    recipientNote((d && d.recipientNote) || (v && v.recipientNote)),
    d && d.lastAttempt ? h("p", { className: "note bad", id: "lastAttempt" },
      t("reply.lastAttempt", { state: t("send." + d.lastAttempt.sendState),
        reason: d.lastAttempt.errorCode ? codeText(d.lastAttempt.errorCode) : "" })) : null,
    h("ol", { id: "parts", className: "parts" }, (d ? d.parts : []).map((p, i) => renderPart(p, i))),
    field("newPart", t("reply.newPart"), h("textarea", { id: "newPart", rows: 3, maxLength: 20000 })),
    h("div", { className: "row" },
      h("button", { id: "addPart", onclick: addPart }, t("reply.addPart")),
      h("label", { className: "switch" },
        h("input", { id: "signatureSwitch", type: "checkbox", checked: Boolean(sig && sig.lineOn), onchange: toggleSignature }),
        t("reply.signature"))),
    h("h4", {}, t("reply.preview")),
    h("pre", { id: "preview", className: "body preview", dir: "auto" }, v && v.preview ? String(v.preview) : t("reply.previewEmpty")),
    h("div", { className: "row" },
      field("targetLang", t("reply.targetLang"), h("input", { id: "targetLang", dir: "ltr", size: 6, value: S.translation ? S.translation.targetLang : "" })),
      h("button", { id: "translate", disabled: !d, onclick: translate }, t("reply.translate"))),
    S.translation ? h("div", { id: "translationBox", className: "translation" },
      h("pre", { id: "translationText", className: "body", dir: "auto" }, String(S.translation.text)),
      h("label", { className: "switch" }, h("input", { id: "useTranslation", type: "checkbox", checked: S.translation.use,
        onchange: (ev) => { S.translation.use = ev.target.checked; } }), t("reply.useTranslation"))) : null,
    h("div", { className: "row" },
      h("button", { id: "send", className: "primary", disabled: !d || S.sending, onclick: () => send(false) }, S.sending ? t("reply.sending") : t("reply.send")),
      h("button", { id: "discard", disabled: !d, onclick: discard }, t("reply.discard"))),
    h("p", { id: "replyNote", className: "note", role: "status" }, replyNoteText()));
}

// A newer message of the thread came from someone else than the draft's recipient.
function recipientNote(n) {
  if (!n || typeof n !== "object") return null;
  const sender = String(n.newerSenderName || n.newerSender || "");
  return h("p", { id: "recipientNote", className: "note warn" },
    t("reply.newerSender", { sender, to: String(n.keptRecipient || "") }));
}

function renderPart(p, i) {
  return h("li", { id: "part-" + i, dataset: { part: p.partId } },
    h("pre", { className: "body", dir: "auto" }, String(p.text)),
    h("div", { className: "row" },
      h("button", { id: "editPart-" + i, onclick: () => editPart(p, i) }, t("reply.editPart")),
      h("button", { id: "removePart-" + i, onclick: () => removePart(p) }, t("reply.removePart"))));
}

function draftArgs(extra) {
  const d = S.draft && S.draft.draft;
  return Object.assign(d ? { draftId: d.draftId } : { threadKey: S.target.threadKey, channelAccountId: S.target.channelAccountId, to: S.target.to, subject: S.target.subject }, extra);
}

async function addPart() {
  const text = document.getElementById("newPart").value;
  const a = await run(api.draftAddPart(draftArgs({ text })));
  setReplyNote(failed(a) ? errorText(a) : "");
  if (!failed(a)) S.translation = null;
  failed(a) ? say("replyNote", S.replyNote, true) : showDraft(a);
  if (!failed(a)) document.getElementById("newPart").focus();
}

function editPart(p, i) {
  const item = document.getElementById("part-" + i);
  const area = h("textarea", { id: "editText-" + i, rows: 3, maxLength: 20000, value: String(p.text) });
  replace(item, area, h("div", { className: "row" },
    h("button", { id: "savePart-" + i, onclick: async () => {
      const a = await run(api.draftEditPart({ draftId: S.draft.draft.draftId, partId: p.partId, text: area.value }));
      if (failed(a)) say("replyNote", errorText(a), true);
      else { S.translation = null; showDraft(a); }
    } }, t("reply.savePart")),
    h("button", { id: "cancelPart-" + i, onclick: () => renderReply() }, t("common.cancel"))));
  area.focus();
}

async function removePart(p) {
  const a = await run(api.draftRemovePart({ draftId: S.draft.draft.draftId, partId: p.partId }));
  if (failed(a)) say("replyNote", errorText(a), true);
  else { S.translation = null; showDraft(a); }
}

async function toggleSignature(ev) {
  const a = await run(api.signatureSet(ev.target.checked));
  if (failed(a)) say("replyNote", errorText(a), true);
  await loadDraft();
}

async function translate() {
  const targetLang = document.getElementById("targetLang").value.trim();
  say("replyNote", t("reply.translating"));
  const a = await run(api.draftTranslate(S.draft.draft.draftId, targetLang));
  if (failed(a)) {
    say("replyNote", a.error_code === "not_configured" ? t("reply.translateNotSetUp") : errorText(a), true);
    return;
  }
  S.translation = { targetLang: a.targetLang, text: a.text, use: true };
  setReplyNote("");
  renderReply();
}

// One lock per send intent, kept across reloads and retries until the send succeeds or the
// draft goes; only a confirmed resend after a kept lock starts a new intent.
function dispatchLock(draftId) {
  let lock = sessionStorage.getItem(lockKey(draftId));
  if (!lock) {
    lock = crypto.randomUUID();
    sessionStorage.setItem(lockKey(draftId), lock);
  }
  return lock;
}

async function send(confirmResend) {
  const d = S.draft && S.draft.draft;
  if (!d || S.sending) return;
  const target = S.target;
  S.sending = true;
  renderReply();
  const useTranslation = S.translation && S.translation.use ? { targetLang: S.translation.targetLang, text: S.translation.text } : null;
  const a = await run(api.draftSend({ draftId: d.draftId, dispatchLock: dispatchLock(d.draftId), useTranslation, confirmResend: confirmResend || null }));
  S.sending = false;
  // The person may have gone on to another thread or a new message meanwhile: the outcome
  // belongs to the draft that was sent, not to what is on screen now.
  if (S.target !== target) return;
  if (!failed(a)) {
    sessionStorage.removeItem(lockKey(d.draftId));
    S.translation = null;
    setReplyNote(t("reply.sent", { copy: t("sentCopy." + a.sentCopy) }));
    if (a.message) upsertMessage(a.message);
    await loadDraft();
    return;
  }
  if (a.error_code === "resend_needs_confirmation") {
    setReplyNote("");
    renderReply();
    // Sending again is a new intent: the kept lock stays with the attempt that may have arrived.
    confirmDialog(t("resend.title"), t("resend.body", { reason: a.lastErrorCode ? codeText(a.lastErrorCode) : t("resend.noCode") }), t("resend.confirm"),
      () => {
        sessionStorage.setItem(lockKey(d.draftId), crypto.randomUUID());
        send(true);
      }, "resendDialog");
    return;
  }
  setReplyNote(errorText(a) + (a.lockKept ? " " + t("reply.lockKept") : ""));
  renderReply();
  say("replyNote", S.replyNote, true);
  await loadDraft();
}

async function discard() {
  const d = S.draft.draft;
  const a = await run(api.draftDiscard(d.draftId));
  if (failed(a)) {
    say("replyNote", errorText(a), true);
    return;
  }
  sessionStorage.removeItem(lockKey(d.draftId));
  S.translation = null;
  setReplyNote("");
  await loadDraft();
}

function upsertMessage(view) {
  if (!S.threadId || view.threadKey !== S.threadId) return;
  const at = S.messages.findIndex((m) => m.id === view.id);
  if (at >= 0) S.messages[at] = view;
  else S.messages.unshift(view);
  S.messages.sort((a, b) => (b.received_at_ms || 0) - (a.received_at_ms || 0));
  renderMessages();
}

// A modal question; Escape and Cancel close it without doing anything.
function confirmDialog(title, body, yes, onYes, id) {
  const dialog = document.getElementById("dialog");
  dialog.dataset.name = id || "";
  replace(dialog,
    h("form", { method: "dialog", onsubmit: (ev) => { ev.preventDefault(); dialog.close(); } },
      h("h3", { id: "dialogTitle" }, title),
      h("p", { id: "dialogBody" }, body),
      h("div", { className: "row" },
        h("button", { id: "dialogCancel", type: "submit" }, t("common.cancel")),
        h("button", { id: "dialogConfirm", type: "button", className: "primary", onclick: () => { dialog.close(); onYes(); } }, yes))));
  dialog.showModal();
  document.getElementById("dialogCancel").focus();
}

// Accounts ---------------------------------------------------------------------------------

function field(id, label, control, path) {
  if (path) control.dataset.field = path;
  return h("div", { className: "field" }, h("label", { htmlFor: id }, label), control,
    h("span", { className: "issue", id: "issue-" + id, role: "alert" }));
}

function input(id, props) {
  return h("input", Object.assign({ id }, props || {}));
}

function securitySelect(id, value) {
  return h("select", { id }, ["tls", "starttls"].map((s) => h("option", { value: s, selected: s === value }, t("security." + s))));
}

function viewAccounts(main) {
  replace(main,
    heading(t("accounts.title")),
    h("ul", { id: "accountRows", className: "rows" }, S.channels.map((c, i) =>
      h("li", { className: "accountRow", dataset: { channel: c.channelAccountId } },
        h("span", { className: "name" }, String(c.label || c.channelAccountId)), " ",
        h("span", { className: "health" }, healthText(c)),
        h("div", { className: "row" },
          h("button", { id: "sync-" + i, onclick: () => accountAction(api.syncNow(c.channelAccountId), (a) => t("accounts.synced", { count: a.newCount })) }, t("accounts.syncNow")),
          h("button", { id: "health-" + i, onclick: () => accountAction(api.healthCheck(c.channelAccountId), () => t("accounts.healthy")) }, t("accounts.healthCheck")),
          h("button", { id: "skipped-" + i, onclick: () => showSkipped(c) }, t("accounts.skipped")),
          h("button", { id: "disconnect-" + i, onclick: () => confirmDialog(t("accounts.disconnectTitle"),
            t("accounts.disconnectBody", { label: String(c.label || c.channelAccountId) }), t("accounts.disconnect"),
            () => accountAction(api.disconnect(c.channelAccountId), () => t("accounts.disconnected")), "disconnectDialog") }, t("accounts.disconnect")))))),
    h("ul", { id: "skippedList", className: "list" }),
    note("accountsNote"),
    h("h3", {}, t("connect.title")),
    h("form", { id: "connectForm", onsubmit: (ev) => { ev.preventDefault(); connect(false); } },
      field("cLabel", t("connect.label"), input("cLabel"), "label"),
      field("cSender", t("connect.sender"), input("cSender", { type: "email", dir: "ltr" }), "senderAddress"),
      h("fieldset", {}, h("legend", {}, t("connect.imap")),
        field("cImapHost", t("connect.host"), input("cImapHost", { dir: "ltr" }), "imap.host"),
        field("cImapPort", t("connect.port"), input("cImapPort", { type: "number", min: 0, max: 65535, value: "993", dir: "ltr" }), "imap.port"),
        field("cImapSecurity", t("connect.security"), securitySelect("cImapSecurity", "tls"), "imap.security"),
        field("cImapUser", t("connect.user"), input("cImapUser", { dir: "ltr" }), "imap.username"),
        field("cImapFolder", t("connect.folder"), input("cImapFolder", { value: "INBOX", dir: "ltr" }), "imap.folder"),
        field("cPassword", t("connect.password"), input("cPassword", { type: "password", autocomplete: "off" }), "imapPassword")),
      h("fieldset", {}, h("legend", {}, t("connect.smtp")),
        field("cSmtpHost", t("connect.host"), input("cSmtpHost", { dir: "ltr" }), "smtp.host"),
        field("cSmtpPort", t("connect.port"), input("cSmtpPort", { type: "number", min: 0, max: 65535, value: "587", dir: "ltr" }), "smtp.port"),
        field("cSmtpSecurity", t("connect.security"), securitySelect("cSmtpSecurity", "starttls"), "smtp.security"),
        field("cSmtpUser", t("connect.user"), input("cSmtpUser", { dir: "ltr" }), "smtp.username"),
        h("label", { className: "switch" }, input("cSmtpSame", { type: "checkbox", checked: true,
          onchange: (ev) => { document.getElementById("cSmtpPassword").disabled = ev.target.checked; } }), t("connect.smtpSame")),
        field("cSmtpPassword", t("connect.smtpPassword"), input("cSmtpPassword", { type: "password", autocomplete: "off", disabled: true }), "smtp.password")),
      field("cCa", t("connect.ca"), h("textarea", { id: "cCa", rows: 4, dir: "ltr", spellcheck: false }), "extraCaPem"),
      h("div", { className: "row" },
        h("button", { id: "cTest", type: "button", onclick: () => connect(true) }, t("connect.test")),
        h("button", { id: "cConnect", type: "submit", className: "primary" }, t("connect.connect"))),
      note("connectNote")),
    h("h3", {}, t("microsoft.title")),
    h("form", { id: "msForm", onsubmit: async (ev) => {
      ev.preventDefault();
      const a = await run(api.microsoftSignIn(document.getElementById("msAddress").value.trim()));
      say("msNote", failed(a) ? errorText(a) : t("microsoft.done"), failed(a));
      if (!failed(a)) loadChannels();
    } },
    field("msAddress", t("connect.sender"), input("msAddress", { type: "email", dir: "ltr" })),
    h("button", { id: "msSignIn", type: "submit" }, t("microsoft.signIn")),
    note("msNote")));
}

async function accountAction(promise, success) {
  say("accountsNote", t("common.working"));
  const a = await run(promise);
  say("accountsNote", failed(a) ? errorText(a) : success(a), failed(a));
  await loadChannels();
  loadCounts();
  if (route().name === "accounts") viewAccounts(document.getElementById("main"));
  say("accountsNote", failed(a) ? errorText(a) : success(a), failed(a));
}

async function showSkipped(c) {
  const a = await run(api.listSkipped(c.channelAccountId));
  const list = document.getElementById("skippedList");
  if (failed(a)) {
    say("accountsNote", errorText(a), true);
    return;
  }
  replace(list, a.skipped.length ? a.skipped.map((s) => h("li", {},
    h("span", { className: "subject", dir: "auto" }, String(s.subject || s.id)), " ",
    h("span", {}, t("skipped." + s.reason)), " ",
    h("span", { className: "sender", dir: "auto" }, String(s.fromName || s.from || "")))) : h("li", { className: "empty" }, t("accounts.noSkipped")));
}

function value(id) {
  return document.getElementById(id).value;
}

function connectForm() {
  const ca = value("cCa");
  const settings = {
    label: value("cLabel").trim(),
    senderAddress: value("cSender").trim(),
    imap: { host: value("cImapHost").trim(), port: Number(value("cImapPort")) || 0, security: value("cImapSecurity"),
      folder: value("cImapFolder").trim() || "INBOX", username: value("cImapUser").trim() },
    smtp: { host: value("cSmtpHost").trim(), port: Number(value("cSmtpPort")) || 0, security: value("cSmtpSecurity"), username: value("cSmtpUser").trim() },
  };
  if (ca.trim()) settings.extraCaPem = ca;
  const same = document.getElementById("cSmtpSame").checked;
  const secret = { imapPassword: value("cPassword"), smtp: same ? { mode: "sameAsImap" } : { mode: "password", password: value("cSmtpPassword") } };
  return { settings, secret };
}

function clearIssues() {
  const scope = document.getElementById("main");
  for (const e of scope.querySelectorAll(".issue")) e.textContent = "";
  for (const e of scope.querySelectorAll("[aria-invalid]")) e.removeAttribute("aria-invalid");
}

// Issues go next to the control whose data-field names their path; the rest to the note.
function showIssues(issues, noteId) {
  const rest = [];
  const scope = document.getElementById("main");
  for (const issue of issues) {
    const control = scope.querySelector(`[data-field="${CSS.escape(String(issue.field))}"]`);
    const text = i18n.has("issue." + issue.code) ? t("issue." + issue.code) : t("issue.invalid");
    if (control) {
      control.setAttribute("aria-invalid", "true");
      const slot = document.getElementById("issue-" + control.id);
      slot.textContent = slot.textContent ? slot.textContent + " " + text : text;
    } else rest.push(text);
  }
  if (rest.length) say(noteId, rest.join(" "), true);
}

// One side's outcome of the account test: "ok" or the code of what failed.
function checkText(outcome) {
  return outcome === "ok" ? t("connect.checkOk") : codeText(outcome);
}

// Connector failures name a side; the password of that side is where the person mends it.
const SIDE_FIELD = { auth_failed: "imapPassword", smtp_auth_failed: "smtp.password" };

async function connect(testOnly) {
  clearIssues();
  say("connectNote", t("common.working"));
  const { settings, secret } = connectForm();
  const a = await run(testOnly ? api.testEmail(settings, secret) : api.connectEmail(settings, secret));
  if (!failed(a)) {
    say("connectNote", testOnly ? t("connect.tested", { imap: checkText(a.imap), smtp: checkText(a.smtp) }) : t("connect.connected"));
    if (!testOnly) {
      // The passwords stay in the form only until the account holds them.
      document.getElementById("cPassword").value = "";
      document.getElementById("cSmtpPassword").value = "";
      await loadChannels();
      loadCounts();
    }
    return;
  }
  say("connectNote", errorText(a), true);
  const issues = Array.isArray(a.issues) ? a.issues.slice() : [];
  const sideField = SIDE_FIELD[a.error_code];
  const sameSecret = document.getElementById("cSmtpSame").checked;
  if (sideField) issues.push({ field: sameSecret && sideField === "smtp.password" ? "imapPassword" : sideField, code: a.error_code });
  showIssues(issues, "connectNote");
}

// AI ---------------------------------------------------------------------------------------

const DECISION_TYPES = ["disabled", "talsk", "gemini_decision", "orvane_local"];
const GENERATIVE_TYPES = ["disabled", "local_open_ai_compat", "byok"];
const BYOK_KINDS = ["open_ai", "anthropic", "gemini", "deep_seek", "open_router", "deep_l", "custom_open_ai_compat"];

function options(values, chosen, prefix) {
  return values.map((v) => h("option", { value: v, selected: v === chosen }, t(prefix + v)));
}

async function viewAi(main) {
  replace(main, heading(t("ai.title")), note("aiNote"), h("div", { id: "aiBody" }));
  const a = await run(api.aiGet());
  if (failed(a)) {
    say("aiNote", errorText(a), true);
    renderBanner();
    return;
  }
  renderAi(a);
}

function renderAi(view) {
  const body = document.getElementById("aiBody");
  if (!body) return;
  const c = view.config || {};
  const d = c.decision || { type: "disabled" };
  const g = c.generative || { type: "disabled" };
  replace(body,
    h("form", { id: "aiForm", onsubmit: (ev) => { ev.preventDefault(); saveAi(); } },
      h("fieldset", {}, h("legend", {}, t("ai.decision")),
        field("aiDType", t("ai.type"), h("select", { id: "aiDType" }, options(DECISION_TYPES, d.type, "aiType.")), "decision.type"),
        field("aiDUrl", t("ai.baseUrl"), input("aiDUrl", { value: d.base_url || "", dir: "ltr" }), "decision.base_url"),
        field("aiDModel", t("ai.model"), input("aiDModel", { value: d.model || "", dir: "ltr" }), "decision.model")),
      h("fieldset", {}, h("legend", {}, t("ai.generative")),
        field("aiGType", t("ai.type"), h("select", { id: "aiGType" }, options(GENERATIVE_TYPES, g.type, "aiType.")), "generative.type"),
        field("aiGKind", t("ai.kind"), h("select", { id: "aiGKind" }, options(BYOK_KINDS, g.kind || "open_ai", "byok.")), "generative.kind"),
        field("aiGUrl", t("ai.baseUrl"), input("aiGUrl", { value: g.base_url || "", dir: "ltr" }), "generative.base_url"),
        field("aiGModel", t("ai.model"), input("aiGModel", { value: g.model || "", dir: "ltr" }), "generative.model")),
      field("aiLang", t("ai.language"), input("aiLang", { value: c.user_preferred_lang || "", dir: "ltr", size: 6 }), "user_preferred_lang"),
      h("label", { className: "switch" }, input("aiContext", { type: "checkbox", checked: Boolean(c.reply_translation_context) }), t("ai.replyContext")),
      field("aiQueues", t("ai.queues"), input("aiQueues", { value: (c.team_queues || []).join(", ") }), "team_queues"),
      field("aiTimeout", t("ai.timeout"), input("aiTimeout", { type: "number", min: 0, value: String(c.timeout_ms ?? 15000), dir: "ltr" }), "timeout_ms"),
      h("button", { id: "aiSave", type: "submit", className: "primary" }, t("ai.save"))),
    h("h3", {}, t("ai.hosts")),
    h("ul", { id: "aiHosts", className: "hosts" }),
    ["decision", "generative"].map((slot) => {
      return h("fieldset", { id: "slot-" + slot }, h("legend", {}, t("ai." + slot)),
        h("p", { id: "keyState-" + slot }),
        field("key-" + slot, t("ai.key"), input("key-" + slot, { type: "password", autocomplete: "off" }), slot + ".api_key"),
        h("div", { className: "row" },
          h("button", { id: "setKey-" + slot, onclick: () => setKey(slot) }, t("ai.setKey")),
          h("button", { id: "forgetKey-" + slot, onclick: () => forgetKey(slot) }, t("ai.forgetKey")),
          h("button", { id: "test-" + slot, onclick: () => testSlot(slot) }, t("ai.test"))),
        note("testNote-" + slot));
    }));
  renderAiState(view);
  if (Array.isArray(view.issues)) showIssues(view.issues, "aiNote");
  const kindRow = () => { document.getElementById("aiGKind").disabled = value("aiGType") !== "byok"; };
  document.getElementById("aiGType").addEventListener("change", kindRow);
  kindRow();
}

// Where messages and keys go and each slot's key; the form keeps what the person is editing.
function renderAiState(view) {
  const hosts = document.getElementById("aiHosts");
  if (!hosts) return;
  replace(hosts, (view.hosts || []).length
    ? view.hosts.map((x) => h("li", { dir: "ltr" }, String(x))) : h("li", { className: "empty" }, t("ai.noHosts")));
  for (const slot of ["decision", "generative"]) {
    const k = (view.keys && view.keys[slot]) || {};
    const p = document.getElementById("keyState-" + slot);
    p.dataset.hasKey = String(Boolean(k.hasKey));
    p.dataset.keyPending = String(Boolean(k.keyPending));
    p.textContent = (k.hasKey ? t("ai.hasKey") : k.keyPending ? t("ai.keyPending") : t("ai.noKey")) + " " +
      (view.active && view.active[slot] ? t("ai.active") : t("ai.inactive"));
  }
}

function aiConfig() {
  const dType = value("aiDType");
  const gType = value("aiGType");
  const decision = dType === "disabled" ? { type: "disabled" } : { type: dType, base_url: value("aiDUrl").trim(), model: value("aiDModel").trim() };
  let generative = { type: "disabled" };
  if (gType === "local_open_ai_compat") generative = { type: gType, base_url: value("aiGUrl").trim(), model: value("aiGModel").trim() };
  if (gType === "byok") {
    generative = { type: gType, kind: value("aiGKind"), model: value("aiGModel").trim() };
    if (value("aiGUrl").trim()) generative.base_url = value("aiGUrl").trim();
  }
  return {
    decision,
    generative,
    user_preferred_lang: value("aiLang").trim(),
    reply_translation_context: document.getElementById("aiContext").checked,
    team_queues: value("aiQueues").split(",").map((q) => q.trim()).filter(Boolean),
    timeout_ms: Number(value("aiTimeout")) || 0,
  };
}

async function saveAi() {
  clearIssues();
  const a = await run(api.aiSet(aiConfig()));
  if (failed(a)) {
    say("aiNote", errorText(a), true);
    if (Array.isArray(a.issues)) showIssues(a.issues, "aiNote");
    return;
  }
  renderAi(a);
  say("aiNote", t("ai.saved"));
}

async function setKey(slot) {
  const box = document.getElementById("key-" + slot);
  const key = box.value;
  // The key leaves the page at once: the field is cleared before the answer comes.
  box.value = "";
  const a = await run(api.aiSetKey(slot, key));
  if (failed(a)) {
    say("testNote-" + slot, errorText(a), true);
    return;
  }
  const view = await run(api.aiGet());
  if (!failed(view)) renderAiState(view);
  say("testNote-" + slot, t("ai.keySaved"));
}

async function forgetKey(slot) {
  const a = await run(api.aiForgetKey(slot));
  if (failed(a)) say("testNote-" + slot, errorText(a), true);
  else {
    renderAiState(a);
    say("testNote-" + slot, t("ai.keyForgotten"));
  }
}

async function testSlot(slot) {
  say("testNote-" + slot, t("common.working"));
  const a = await run(api.aiTest(slot));
  const text = !failed(a) ? t("ai.latency", { ms: a.latencyMs })
    : a.error_code === "not_configured" ? t("ai.slotOff", { slot: t("ai." + slot) }) : errorText(a);
  say("testNote-" + slot, text, failed(a));
}

// Search -----------------------------------------------------------------------------------

function viewSearch(main) {
  replace(main,
    heading(t("search.title")),
    h("form", { id: "searchForm", onsubmit: async (ev) => {
      ev.preventDefault();
      const a = await run(api.search(value("searchQuery")));
      const results = document.getElementById("searchResults");
      if (failed(a)) {
        replace(results);
        say("searchNote", a.error_code === "search_not_configured" ? t("search.notConfigured") : errorText(a), a.error_code !== "search_not_configured");
        return;
      }
      say("searchNote", t("search.found", { count: (a.clusters || []).length }));
      replace(results, (a.clusters || []).map((c, i) => h("li", { id: "result-" + i }, String(c.summary || c.title || c.id || ""))));
    } },
    field("searchQuery", t("search.query"), input("searchQuery", { type: "search", maxLength: 1000 })),
    h("button", { id: "searchGo", type: "submit" }, t("search.go"))),
    note("searchNote"),
    h("ul", { id: "searchResults", className: "list" }));
}

// Setup: proposals and chat ----------------------------------------------------------------

function showLeft(e) {
  const left = Math.max(0, Math.round((Number(e.dataset.expires) - Date.now()) / 1000));
  e.textContent = t("common.expiresIn", { minutes: Math.floor(left / 60),
    seconds: intl("NumberFormat", S.locale, { minimumIntegerDigits: 2 }).format(left % 60) });
}

let countdownTimer = 0;
function startCountdowns() {
  clearInterval(countdownTimer);
  countdownTimer = setInterval(() => {
    const shown = document.querySelectorAll("[data-expires]");
    // Left with the view: nothing keeps ticking for a screen that is gone.
    if (!["setup", "link"].includes(route().name)) clearInterval(countdownTimer);
    for (const e of shown) showLeft(e);
  }, 1000);
}

// Filled at once: lists redraw on every event, and an empty countdown until the next tick flickers.
function countdown(id, expiresAtMs) {
  const e = h("span", { id, className: "countdown", dataset: { expires: String(expiresAtMs) } });
  showLeft(e);
  return e;
}

async function viewSetup(main) {
  replace(main,
    heading(t("setup.title")),
    h("h3", {}, t("setup.proposals")),
    h("ul", { id: "proposals", className: "rows" }),
    note("proposalsNote"),
    h("h3", {}, t("chat.title")),
    h("ol", { id: "chat", className: "chat" }),
    h("div", { id: "chatSetUp", hidden: true, className: "note" },
      h("p", {}, t("chat.notSetUp")),
      h("button", { id: "chatToAi", onclick: () => go("/vadu/ai") }, t("chat.openAi"))),
    h("form", { id: "chatForm", onsubmit: (ev) => { ev.preventDefault(); chatSend(); } },
      field("chatText", t("chat.text"), h("textarea", { id: "chatText", rows: 3, maxLength: 4000 })),
      h("div", { className: "row" },
        h("button", { id: "chatSend", type: "submit", className: "primary" }, t("chat.send")),
        h("button", { id: "chatReset", type: "button", onclick: chatReset }, t("chat.reset")))),
    note("chatNote"));
  startCountdowns();
  loadProposals();
  const chat = await run(api.chatGet());
  if (failed(chat)) say("chatNote", errorText(chat), true);
  else renderChat(chat.messages || []);
}

// Events can start loads that overlap; only the newest one draws.
let proposalsLoad = 0;
async function loadProposals() {
  const mine = ++proposalsLoad;
  const a = await run(api.proposals());
  const keys = failed(a) ? null : await run(api.aiGet());
  if (mine !== proposalsLoad) return;
  if (failed(a)) {
    say("proposalsNote", errorText(a), true);
    return;
  }
  S.proposals = a.proposals || [];
  renderProposals(failed(keys) ? null : keys.keys);
}

function endpointLines(label, e) {
  if (!e) return null;
  return h("li", { dir: "auto" }, label, ": ", h("span", { dir: "ltr" }, `${String(e.host || "")}:${String(e.port ?? "")}`), " ",
    t("security." + e.security), " ", t("proposal.user", { user: String(e.username || "") }));
}

// The confirm view shows what the proposal will really do: the servers from its arguments, and
// for AI settings where each slot's key would go.
function proposalDetails(p, keys) {
  const args = p.args || {};
  if (p.kind === "email_account") {
    const s = args.settings || args;
    return h("ul", { className: "details" },
      endpointLines(t("connect.imap"), s.imap), endpointLines(t("connect.smtp"), s.smtp));
  }
  if (p.kind === "ai_settings") {
    return h("ul", { className: "details" }, ["decision", "generative"].map((slot) => {
      const c = (args.config || args)[slot] || { type: "disabled" };
      const host = c.base_url ? hostOf(c.base_url) : "";
      return h("li", {}, t("ai." + slot), ": ", t("aiType." + c.type), c.kind ? " " + t("byok." + c.kind) : "",
        host ? [" ", h("span", { dir: "ltr" }, host)] : null,
        keys && keys[slot] && keys[slot].keyPending ? h("p", { className: "note" }, t("proposal.keyGoesTo", { host: host || t("aiType." + c.type) })) : null);
    }));
  }
  if (p.kind === "line_policy") return h("p", { className: "details" }, args.enabled ? t("proposal.lineOn") : t("proposal.lineOff"));
  return null;
}

// The summary is an object of the kind's own; its names and addresses make the row's title.
function summaryText(p) {
  const s = p.summary;
  if (!s || typeof s !== "object") return String(s || "");
  const parts = [s.displayName || s.label, s.address].filter((x) => typeof x === "string" && x);
  return [...new Set(parts)].join(" · ");
}

// Why a proposal ended or failed, in words where the code is known.
function proposalReason(code) {
  if (i18n.has("proposal.reason." + code)) return t("proposal.reason." + code);
  return codeText(code);
}

// What the person typed and the last outcome of each proposal, by id: the list is redrawn
// whenever any proposal changes, and neither may be lost then.
const proposalNotes = new Map();
function typedPasswords() {
  const out = new Map();
  for (const e of document.querySelectorAll("#proposals input[type=password]"))
    if (e.value) out.set(e.closest(".proposal").dataset.id + "/" + e.id.split("-")[0], e.value);
  return out;
}

function renderProposals(keys) {
  const list = document.getElementById("proposals");
  if (!list) return;
  if (!S.proposals.length) {
    replace(list, h("li", { className: "empty" }, t("setup.noProposals")));
    return;
  }
  const typed = typedPasswords();
  replace(list, S.proposals.map((p, i) => {
    const pending = p.state === "pending";
    const s = (p.args && (p.args.settings || p.args)) || {};
    const smtpHost = s.smtp && s.smtp.host;
    return h("li", { id: "proposal-" + i, className: "proposal state-" + p.state, dataset: { id: p.id } },
      summaryText(p) ? h("p", { className: "summary", dir: "auto" }, summaryText(p)) : null,
      h("p", { className: "meta" }, t("proposal.kind." + p.kind), " · ", String(p.sourceName || p.source || ""), " · ",
        t("proposal.state." + p.state), p.errorCode ? " · " + proposalReason(String(p.errorCode)) : ""),
      pending ? countdown("expires-" + i, p.expiresAtMs) : null,
      proposalDetails(p, keys),
      pending && p.kind === "email_account" ? [
        field("pPassword-" + i, t("proposal.password", { host: String((s.imap && s.imap.host) || "") }), input("pPassword-" + i, { type: "password", autocomplete: "off" })),
        smtpHost ? field("pSmtpPassword-" + i, t("proposal.smtpPassword", { host: String(smtpHost) }), input("pSmtpPassword-" + i, { type: "password", autocomplete: "off" })) : null,
      ] : null,
      pending ? h("div", { className: "row" },
        h("button", { id: "confirm-" + i, className: "primary", onclick: () => confirmProposal(p) }, t("proposal.confirm")),
        h("button", { id: "reject-" + i, onclick: () => rejectProposal(p) }, t("proposal.reject"))) : null,
      note("proposalNote-" + i));
  }));
  S.proposals.forEach((p, i) => {
    for (const kind of ["pPassword", "pSmtpPassword"]) {
      const e = document.getElementById(kind + "-" + i);
      if (e && typed.has(p.id + "/" + kind)) e.value = typed.get(p.id + "/" + kind);
    }
    const n = proposalNotes.get(p.id);
    if (n) say("proposalNote-" + i, n.text, n.bad);
  });
}

async function confirmProposal(p) {
  // By the proposal's id: the list may have been redrawn in another order since.
  const i = S.proposals.findIndex((x) => x.id === p.id);
  const pw = document.getElementById("pPassword-" + i);
  const smtp = document.getElementById("pSmtpPassword-" + i);
  const password = pw ? pw.value : null;
  const smtpPassword = smtp && smtp.value ? smtp.value : null;
  if (pw) pw.value = "";
  if (smtp) smtp.value = "";
  const a = await run(api.proposalConfirm(p.id, password, smtpPassword));
  proposalNotes.set(p.id, { text: failed(a) ? errorText(a) : t("proposal.applied"), bad: failed(a) });
  await loadProposals();
  if (!failed(a)) loadChannels();
}

async function rejectProposal(p) {
  const a = await run(api.proposalReject(p.id));
  if (failed(a)) say("proposalsNote", errorText(a), true);
  await loadProposals();
}

function renderChat(messages) {
  const list = document.getElementById("chat");
  if (list) replace(list, messages.map((m, i) => h("li", { id: "chat-" + i, className: "chatMessage " + String(m.role || "") },
    h("span", { className: "who" }, m.role === "user" ? t("chat.you") : t("chat.assistant")), " ",
    h("span", { className: "text", dir: "auto" }, String(m.text ?? m.content ?? "")))));
}

async function chatSend() {
  const box = document.getElementById("chatText");
  const text = box.value;
  if (text.length > 4000) {
    say("chatNote", t("chat.tooLong"), true);
    return;
  }
  say("chatNote", t("chat.waiting"));
  const a = await run(api.chatSend(text));
  if (failed(a)) {
    // A refused secret does not stay on the screen either.
    if (a.error_code === "secret_in_message") box.value = "";
    // What to set up and where, instead of a bare "not set up".
    const notSetUp = a.error_code === "not_configured";
    const help = document.getElementById("chatSetUp");
    if (help) help.hidden = !notSetUp;
    say("chatNote", notSetUp ? "" : errorText(a), true);
    return;
  }
  const help = document.getElementById("chatSetUp");
  if (help) help.hidden = true;
  box.value = "";
  say("chatNote", "");
  const all = await run(api.chatGet());
  if (!failed(all)) renderChat(all.messages || []);
  loadProposals();
}

async function chatReset() {
  const a = await run(api.chatReset());
  say("chatNote", failed(a) ? errorText(a) : t("chat.resetDone", { count: a.removed }), failed(a));
  if (!failed(a)) renderChat([]);
}

// Assistant link ---------------------------------------------------------------------------

// The link's state changes from outside the window (a program pairs with the code, a program is
// revoked elsewhere): while the view is open it asks again every second and redraws on change.
const LINK_POLL_MS = 1000;
let linkTimer = 0;
let linkShown = "";

async function viewLink(main) {
  replace(main, heading(t("link.title")), h("div", { id: "linkBody" }), note("linkNote"));
  linkShown = "";
  startCountdowns();
  await loadLink();
  clearInterval(linkTimer);
  linkTimer = setInterval(() => {
    if (route().name !== "link") {
      clearInterval(linkTimer);
      return;
    }
    loadLink();
  }, LINK_POLL_MS);
}

// Draws the link's state again when it changed; the screen's note stays.
let linkLoad = 0;
async function loadLink() {
  const mine = ++linkLoad;
  const a = await run(api.linkGet());
  if (mine !== linkLoad || route().name !== "link") return;
  if (failed(a)) {
    say("linkNote", errorText(a), true);
    renderLink(null);
    return;
  }
  const before = S.link;
  S.link = a;
  // A code a program has used (or that ran out) is not shown again.
  if (S.pairCode && (!a.pairing || !a.pairing.active)) S.pairCode = null;
  if (S.pairCode && before && a.clients && before.clients && a.clients.length > before.clients.length) S.pairCode = null;
  const shown = JSON.stringify([a.enabled, a.url, a.stdioCommand, a.errorCode, a.pairing && a.pairing.active, a.clients, S.pairCode]);
  if (shown === linkShown) return;
  linkShown = shown;
  renderLink(a);
}

function renderLink(v) {
  const body = document.getElementById("linkBody");
  if (!body) return;
  const on = Boolean(v && v.enabled);
  const cmd = on && Array.isArray(v.stdioCommand) ? v.stdioCommand.join(" ") : "";
  replace(body,
    h("label", { className: "switch" }, input("linkSwitch", { type: "checkbox", checked: on, onchange: async (ev) => {
      const a = await run(api.linkSet(ev.target.checked));
      if (failed(a)) {
        say("linkNote", errorText(a), true);
        ev.target.checked = false;
        return;
      }
      S.link = a;
      if (!a.enabled) S.pairCode = null;
      linkShown = "";
      renderLink(a);
    } }), t("link.switch")),
    // Where programs connect, only while they can.
    on && v.url ? h("p", {}, t("link.url"), " ", h("code", { id: "linkUrl", dir: "ltr" }, String(v.url))) : null,
    cmd ? h("p", {}, t("link.stdio"), " ", h("code", { id: "linkStdio", dir: "ltr" }, cmd), " ",
      h("button", { id: "copyStdio", onclick: () => copy(cmd) }, t("common.copy"))) : null,
    !on ? h("p", { id: "linkOff", className: "hint" }, t("link.offHint")) : null,
    v && v.errorCode ? h("p", { className: "note bad" }, t("link.error", { reason: codeText(v.errorCode) })) : null,
    h("button", { id: "pair", disabled: !on, onclick: pair }, t("link.pair")),
    S.pairCode && v && v.pairing && v.pairing.active ? h("div", { id: "pairBox", className: "pair" },
      h("p", { id: "pairCode", className: "code", dir: "ltr" }, String(S.pairCode.code)),
      countdown("pairExpires", S.pairCode.expiresAtMs)) : null,
    h("h3", {}, t("link.clients")),
    h("ul", { id: "clients", className: "rows" }, v && v.clients && v.clients.length ? v.clients.map((c, i) =>
      h("li", { dataset: { client: c.id } }, h("span", { className: "name" }, String(c.name || c.id)), " ",
        h("span", { className: "when" }, t("link.lastUsed", { when: formatTime(c.lastUsedAtMs, S.locale) })), " ",
        h("button", { id: "revoke-" + i, onclick: async () => {
          const a = await run(api.linkRevoke(c.id));
          say("linkNote", failed(a) ? errorText(a) : t("link.revoked"), failed(a));
          loadLink();
        } }, t("link.revoke")))) : h("li", { className: "empty" }, t("link.noClients"))));
}

async function pair() {
  const a = await run(api.linkPair());
  if (failed(a)) {
    say("linkNote", errorText(a), true);
    return;
  }
  S.pairCode = { code: a.code, expiresAtMs: a.expiresAtMs };
  await loadLink();
}

async function copy(text) {
  try {
    await navigator.clipboard.writeText(text);
    say("linkNote", t("common.copied"));
  } catch {
    // The clipboard may be refused; the command stays on screen to copy by hand.
    say("linkNote", t("link.copyRefused"), true);
  }
}

// Reset ------------------------------------------------------------------------------------

function viewReset(main) {
  const word = t("reset.word");
  replace(main,
    heading(t("reset.title")),
    h("p", {}, t("reset.explain")),
    h("p", {}, t("reset.typeWord"), " ", h("strong", { id: "resetWord" }, word)),
    h("form", { id: "resetForm", onsubmit: async (ev) => {
      ev.preventDefault();
      if (value("resetInput").trim() !== word) {
        say("resetNote", t("reset.mismatch"), true);
        return;
      }
      const a = await run(api.reset(RESET_WORD));
      if (failed(a)) {
        say("resetNote", errorText(a), true);
        return;
      }
      S.restartRequired = Boolean(a.restartRequired);
      renderBanner();
      say("resetNote", t("reset.done"));
    } },
    field("resetInput", t("reset.input"), input("resetInput", { autocomplete: "off" })),
    h("button", { id: "resetGo", type: "submit", className: "danger" }, t("reset.go"))),
    note("resetNote"));
}

// ---- events ---------------------------------------------------------------------------------

let refreshTimer = 0;
function refreshSoon() {
  clearTimeout(refreshTimer);
  refreshTimer = setTimeout(() => {
    loadCounts();
    loadChannels();
    if (route().name === "threads") loadThreads(false);
  }, 150);
}

function onMessages(payload) {
  for (const m of (payload && payload.messages) || []) upsertMessage(m);
  refreshSoon();
}

function onChannelState(p) {
  if (!p) return;
  const c = S.channels.find((x) => x.channelAccountId === p.channelAccountId);
  if (!c) {
    loadChannels();
    return;
  }
  c.health = p.health;
  c.syncing = p.syncing;
  if ("lastSyncAtMs" in p) c.lastSyncAtMs = p.lastSyncAtMs;
  c.lastErrorCode = p.lastErrorCode;
  renderAccounts();
}

function onReadState(p) {
  if (!p) return;
  const th = S.threads.find((x) => x.threadId === p.threadKey);
  if (th) th.unreadCount = p.unreadCount;
  const c = S.channels.find((x) => x.channelAccountId === p.channelAccountId);
  if (c) c.unreadCount = p.channelUnreadCount;
  renderThreadRows();
  renderAccounts();
  loadCounts();
}

function onSendState(p) {
  if (!p) return;
  const m = S.messages.find((x) => x.id === p.messageId);
  if (!m) return;
  m.sendState = p.sendState;
  m.errorCode = p.errorCode;
  m.lockKept = p.lockKept;
  renderMessages();
}

function onProposal() {
  if (route().name === "setup") loadProposals();
}

document.addEventListener("keydown", (ev) => {
  if (ev.key !== "Escape" || ev.defaultPrevented) return;
  const dialog = document.getElementById("dialog");
  if (dialog && dialog.open) return;
  if (route().name === "thread") {
    ev.preventDefault();
    go("/vadu/threads/" + S.destination);
  }
});

window.addEventListener("languagechange", () => {
  S.locale = normalizeTag(navigator.language) || "en";
  renderFrame();
});

async function start() {
  if (!available()) {
    root.textContent = t("hub.noCore");
    return;
  }
  renderFrame();
  await Promise.all([
    listen("vadu://messages", onMessages),
    listen("vadu://channel-state", onChannelState),
    listen("vadu://read-state", onReadState),
    listen("vadu://send-state", onSendState),
    listen("vadu://setup-proposal", onProposal),
  ]);
  S.status = await run(api.status());
  renderBanner();
  await Promise.all([loadChannels(), loadCounts()]);
  root.dataset.ready = "true";
  if (S.status && S.status.startup_error === KEYSTORE_WAITING) watchHubOpening();
}

// While the hub waits for the keychain's prompt, its status is asked for twice a second: once
// the prompt is answered and the hub opens, the banner goes and the screens load from the
// opened hub at once.
const OPENING_POLL_MS = 500;
function watchHubOpening() {
  const timer = setInterval(async () => {
    const status = await run(api.status());
    if (failed(status) || status.startup_error === KEYSTORE_WAITING) return;
    clearInterval(timer);
    S.status = status;
    renderBanner();
    await Promise.all([loadChannels(), loadCounts()]);
    renderMain();
  }, OPENING_POLL_MS);
}

start();
