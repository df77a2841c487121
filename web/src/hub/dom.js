// Small DOM helpers. Text from mail, models and the core only ever becomes a text node.

export function h(tag, props, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith("on") && typeof v === "function") e.addEventListener(k.slice(2), v);
    else if (k === "className") e.className = v;
    else if (k === "dataset") Object.assign(e.dataset, v);
    else if (k in e && typeof e[k] !== "object") e[k] = v;
    else e.setAttribute(k, v === true ? "" : String(v));
  }
  append(e, children);
  return e;
}

function append(e, children) {
  for (const c of children) {
    if (c === undefined || c === null || c === false) continue;
    if (Array.isArray(c)) append(e, c);
    else if (c instanceof Node) e.appendChild(c);
    else e.appendChild(document.createTextNode(String(c)));
  }
}

export function replace(target, ...children) {
  const focused = document.activeElement && target.contains(document.activeElement) ? document.activeElement.id : "";
  target.replaceChildren();
  append(target, children);
  // A list redrawn by an event keeps the focus where it was.
  if (focused) {
    const again = document.getElementById(focused);
    if (again) again.focus();
  }
}

// Arrows move between the items of a list (mirrored for a right-to-left page), Home and End
// go to its ends; Enter is the items' own (they are buttons).
export function listKeys(list, itemSelector) {
  list.addEventListener("keydown", (ev) => {
    const items = Array.from(list.querySelectorAll(itemSelector)).filter((e) => !e.disabled);
    const at = items.indexOf(document.activeElement);
    if (at < 0) return;
    const rtl = document.documentElement.dir === "rtl";
    let next = -1;
    if (ev.key === "ArrowDown" || ev.key === (rtl ? "ArrowLeft" : "ArrowRight")) next = Math.min(items.length - 1, at + 1);
    else if (ev.key === "ArrowUp" || ev.key === (rtl ? "ArrowRight" : "ArrowLeft")) next = Math.max(0, at - 1);
    else if (ev.key === "Home") next = 0;
    else if (ev.key === "End") next = items.length - 1;
    if (next < 0) return;
    ev.preventDefault();
    items[next].focus();
  });
}

// One formatter per locale and kind for the page's life. Each Intl object holds native ICU
// state the script's collector does not weigh, so building one per row and message grew the
// page by hundreds of megabytes over a day of mail.
const formatters = new Map();
export function intl(kind, locale, options) {
  const key = kind + "|" + locale + "|" + JSON.stringify(options || {});
  let f = formatters.get(key);
  if (!f) {
    f = new Intl[kind](locale, options);
    formatters.set(key, f);
  }
  return f;
}

export function formatBytes(n, locale) {
  const units = ["B", "KB", "MB", "GB"];
  let v = Number(n) || 0;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  return intl("NumberFormat", locale, { maximumFractionDigits: u ? 1 : 0 }).format(v) + " " + units[u];
}

export function formatTime(ms, locale) {
  if (typeof ms !== "number") return "";
  return intl("DateTimeFormat", locale, { dateStyle: "medium", timeStyle: "short" }).format(new Date(ms));
}

// Host of a URL text, or the text itself when it is not one.
export function hostOf(url) {
  try {
    return new URL(String(url)).host;
  } catch {
    return String(url || "");
  }
}
