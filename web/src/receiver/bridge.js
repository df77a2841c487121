// The receiver window's bridge object `ui`: its calls to the core, the events channel, and the
// QR pictures that the state's links need before the window shows them.
import qrcode from "qrcode-generator";

const core = window.__PELLACREST__ && window.__PELLACREST__.core;

let language = String(navigator.language || "en").split("-")[0] || "en";
if (language === "pt") language = "pt-BR";

const QR_SIZE = 240;

// A PNG data URL of `text`: 240 pixels wide, one module of margin, error correction M. Whole
// pixels per module keep the code sharp for a phone's camera; what is left over stays white.
function qrDataUrl(text) {
  const code = qrcode(0, "M");
  code.addData(text, "Byte");
  code.make();
  const count = code.getModuleCount();
  const cell = Math.max(1, Math.floor(QR_SIZE / (count + 2)));
  const offset = Math.floor((QR_SIZE - cell * count) / 2);
  const canvas = document.createElement("canvas");
  canvas.width = QR_SIZE;
  canvas.height = QR_SIZE;
  const ctx = canvas.getContext("2d");
  ctx.fillStyle = "#ffffff";
  ctx.fillRect(0, 0, QR_SIZE, QR_SIZE);
  ctx.fillStyle = "#000000";
  for (let r = 0; r < count; r++) {
    for (let c = 0; c < count; c++) {
      if (code.isDark(r, c)) ctx.fillRect(offset + c * cell, offset + r * cell, cell, cell);
    }
  }
  return canvas.toDataURL("image/png");
}

function tryQr(text) {
  try {
    return qrDataUrl(text);
  } catch (e) {
    return undefined;
  }
}

function withQr(state) {
  if (!state || typeof state !== "object") return state;
  const pairing = state.pairing;
  if (pairing && typeof pairing.link === "string" && pairing.link && !pairing.qr) {
    const qr = tryQr(pairing.link);
    if (qr) pairing.qr = qr;
  }
  const onsite = state.onsite;
  if (onsite && typeof onsite.url === "string" && onsite.url && !onsite.qrDataUrl) {
    const qr = tryQr(typeof onsite.qrUrl === "string" && onsite.qrUrl ? onsite.qrUrl : onsite.url);
    if (qr) onsite.qrDataUrl = qr;
  }
  return state;
}

const listeners = new Set();
let subscribed = false;

function subscribe() {
  if (subscribed || !core) return;
  subscribed = true;
  const events = new core.Channel();
  events.onmessage = function (message) {
    if (!message) return;
    if (message.kind === "state" && message.data) withQr(message.data);
    for (const l of Array.from(listeners)) {
      try {
        l(message);
      } catch (e) {
        console.error(e);
      }
    }
  };
  core.invoke("receiver_ui_subscribe", { events }).catch(function () {
    subscribed = false;
  });
}

// The clipboard API wants a gesture the page may no longer hold once the answer is back; the
// older copy command works from a selection. A clipboard that refuses is not an error.
async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch (e) {
    // fall through
  }
  try {
    const area = document.createElement("textarea");
    area.value = text;
    area.setAttribute("readonly", "");
    area.style.position = "fixed";
    area.style.opacity = "0";
    document.body.append(area);
    area.select();
    document.execCommand("copy");
    area.remove();
  } catch (e) {
    // nothing more to try
  }
}

async function call(req) {
  if (!core) throw "backend";
  const answer = await core.invoke("receiver_ui_call", { req });
  if (req && req.op === "getState") return withQr(answer);
  if (req && req.op === "copyDiagnostics" && answer && answer.ok === true && typeof answer.text === "string") {
    await copyText(answer.text);
  }
  return answer;
}

window.ui = {
  language,
  call,
  copyText,
  onEvent(listener) {
    listeners.add(listener);
    subscribe();
    return function () {
      listeners.delete(listener);
    };
  },
};
