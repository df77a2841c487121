// The hidden print page. It shows one file so that the desktop program can print it: a PDF, a
// picture, or text (a received text file or the temporary file of a ticket). Its parameters
// come in the address's fragment ("v=1&kind=...&path=..."); its state is in the body's data
// attributes, which the program reads: ready "true" once shown, or ready "false" with error
// set to "bad_request", "backend" or "load_failed"; afterprint "true" after printing.
(function () {
  "use strict";
  const KINDS = ["pdf", "image", "text", "ticket"];
  const TEXT_LIMIT = 65536;

  function params() {
    const out = {};
    const raw = location.hash.replace(/^#/, "");
    if (raw === "") return out;
    for (const pair of raw.split("&")) {
      const eq = pair.indexOf("=");
      if (eq < 0) continue;
      out[pair.slice(0, eq)] = decodeURIComponent(pair.slice(eq + 1));
    }
    return out;
  }

  function isAbsolute(path) {
    return path.startsWith("/") || /^[A-Za-z]:[\\/]/.test(path) || path.startsWith("\\\\");
  }

  async function readText(url) {
    const response = await fetch(url);
    if (!response.ok) throw new Error("status " + response.status);
    const reader = response.body.getReader();
    const chunks = [];
    let size = 0;
    while (size < TEXT_LIMIT) {
      const { done, value } = await reader.read();
      if (done) break;
      chunks.push(value);
      size += value.length;
    }
    reader.cancel().catch(function () {});
    const bytes = new Uint8Array(Math.min(size, TEXT_LIMIT));
    let at = 0;
    for (const chunk of chunks) {
      const part = chunk.subarray(0, Math.min(chunk.length, bytes.length - at));
      bytes.set(part, at);
      at += part.length;
      if (at >= bytes.length) break;
    }
    return new TextDecoder("utf-8", { fatal: false }).decode(bytes);
  }

  function showImage(body, url) {
    return new Promise(function (resolve, reject) {
      const img = document.createElement("img");
      img.alt = "";
      img.onload = resolve;
      img.onerror = reject;
      img.src = url;
      body.appendChild(img);
    });
  }

  async function start() {
    const body = document.body;
    body.dataset.ready = "false";
    window.addEventListener("afterprint", function () { body.dataset.afterprint = "true"; });
    const fail = function (code) {
      body.dataset.ready = "false";
      body.dataset.error = code;
    };

    let p;
    try {
      p = params();
    } catch (e) {
      fail("bad_request");
      return;
    }
    const path = typeof p.path === "string" ? p.path : "";
    if (p.v !== "1" || !KINDS.includes(p.kind) || !isAbsolute(path) || path.includes("\0")) {
      fail("bad_request");
      return;
    }
    const bridge = window.__PELLACREST__;
    const assetUrl = bridge && bridge.core && bridge.core.convertFileSrc;
    if (typeof assetUrl !== "function") {
      fail("backend");
      return;
    }
    let url;
    try {
      url = await assetUrl(path);
    } catch (e) {
      fail("backend");
      return;
    }
    body.dataset.kind = p.kind;

    try {
      if (p.kind === "pdf") {
        const object = document.createElement("object");
        object.type = "application/pdf";
        object.data = url;
        body.appendChild(object);
      } else if (p.kind === "image") {
        await showImage(body, url);
      } else {
        const pre = document.createElement("pre");
        pre.textContent = await readText(url);
        body.appendChild(pre);
      }
    } catch (e) {
      fail("load_failed");
      return;
    }
    body.dataset.ready = "true";
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
