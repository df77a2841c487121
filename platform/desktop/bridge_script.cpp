/*
 * Builds the JavaScript that gives a page its command, channel and event API. The text is fixed
 * apart from two origin markers filled in on each call. Page code calls invoke and listen, while
 * __channel and __event are the entry points through which messages and events are delivered to
 * the page.
 */
#include "platform/desktop/bridge_script.hpp"

#include <fmt/format.h>

#include "platform/desktop/origins.hpp"

namespace pellacrest::platform::desktop {

// A channel message that arrives early waits in _pending: if index 1 comes before 0, nothing is
// delivered until 0 arrives, then both run in order, so a skipped index stalls its channel. listen
// stores the handler before invoking the command, so an event that arrives during the call is not
// lost, and takes it out again if the command fails. The first-line guard matters because the
// property is not configurable, and defining it a second time would throw.
std::string bridge_script() {
  // Channel messages carry an index so they reach onmessage in send order; calls answer 200
  // for a resolved value and 400 for a rejected one, both as JSON text.
  static constexpr const char* kScript = R"JS((function () {
  if (window.__PELLACREST__) return;
  const IPC = "@IPC@/";
  let nextChannel = 1;
  const channels = new Map();
  class Channel {
    constructor() {
      this.id = nextChannel++;
      this.onmessage = function () {};
      this._next = 0;
      this._pending = new Map();
      channels.set(this.id, this);
    }
    toJSON() { return "__CHANNEL__:" + this.id; }
  }
  function deliverChannel(id, index, message) {
    const c = channels.get(id);
    if (!c) return;
    c._pending.set(index, message);
    while (c._pending.has(c._next)) {
      const m = c._pending.get(c._next);
      c._pending.delete(c._next);
      c._next++;
      try { c.onmessage(m); } catch (e) { console.error(e); }
    }
  }
  async function invoke(cmd, args, options) {
    const headers = Object.assign({}, (options && options.headers) || {});
    let body;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      headers["Content-Type"] = "application/octet-stream";
      body = args;
    } else {
      headers["Content-Type"] = "application/json";
      body = JSON.stringify(args === undefined ? {} : args);
    }
    const response = await fetch(IPC + encodeURIComponent(cmd), { method: "POST", body, headers });
    const text = await response.text();
    let value;
    try { value = JSON.parse(text); } catch (e) { value = text; }
    if (response.status === 200) return value;
    throw value;
  }
  const listeners = new Map();
  let nextListener = 1;
  async function listen(event, handler) {
    const id = nextListener++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    try {
      await invoke("plugin:event|listen", { event, handler: id });
    } catch (e) {
      listeners.get(event).delete(id);
      throw e;
    }
    return async function () {
      const m = listeners.get(event);
      if (m) m.delete(id);
      await invoke("plugin:event|unlisten", { event, eventId: id });
    };
  }
  function deliverEvent(event, payload) {
    const m = listeners.get(event);
    if (!m) return;
    for (const h of Array.from(m.values())) {
      try { h({ event, payload }); } catch (e) { console.error(e); }
    }
  }
  // A granted local file as the asset protocol serves it.
  function convertFileSrc(path) {
    return "@ASSET@/" + encodeURIComponent(path);
  }
  Object.defineProperty(window, "__PELLACREST__", {
    value: Object.freeze({
      core: Object.freeze({ invoke, Channel, convertFileSrc }),
      event: Object.freeze({ listen }),
      __channel: deliverChannel,
      __event: deliverEvent,
    }),
    writable: false,
    configurable: false,
  });
})();
)JS";
  std::string text(kScript);
  const std::string marker = "@IPC@";
  // Only the first occurrence is replaced, so each marker must stand in the script exactly once.
  // If one were missing, find would return npos and replace would throw std::out_of_range.
  text.replace(text.find(marker), marker.size(), command_origin());
  const std::string asset_marker = "@ASSET@";
  // This is the same origin that asset_url_for uses, so URLs made in the page and in C++ have one
  // form.
  text.replace(text.find(asset_marker), asset_marker.size(), asset_origin());
  return text;
}

}  // namespace pellacrest::platform::desktop
