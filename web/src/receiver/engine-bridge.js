// The engine page's bridge object `engineApi`: boot with a push channel, calls and legs.
(function () {
  const core = window.__PELLACREST__ && window.__PELLACREST__.core;
  function need() {
    if (!core || typeof core.invoke !== "function") throw new Error("the desktop core is not reachable");
    return core;
  }
  const pushListeners = new Set();
  const waiting = [];
  const legs = new Map();
  const legBacklog = new Map();
  function toLeg(leg, frame) {
    const handler = legs.get(leg);
    if (handler) { handler(frame); return; }
    if (!legBacklog.has(leg)) legBacklog.set(leg, []);
    legBacklog.get(leg).push(frame);
  }
  function onPushMessage(message) {
    if (message && message.type === "legFrame" && typeof message.leg === "number") {
      toLeg(message.leg, { text: typeof message.text === "string" ? message.text : "" });
      return;
    }
    if (message && message.type === "legClose" && typeof message.leg === "number") {
      toLeg(message.leg, { close: { code: message.code || 1006, reason: message.reason || "" } });
      return;
    }
    if (pushListeners.size === 0) { waiting.push(message); return; }
    for (const l of Array.from(pushListeners)) { try { l(message); } catch (e) { console.error(e); } }
  }
  window.engineApi = {
    boot: function () {
      const push = new (need().Channel)();
      push.onmessage = onPushMessage;
      return need().invoke("receiver_engine_boot", { push });
    },
    call: function (req) { return need().invoke("receiver_engine_call", { req }); },
    onPush: function (listener) {
      pushListeners.add(listener);
      while (waiting.length) listener(waiting.shift());
      return function () { pushListeners.delete(listener); };
    },
    // A transfer's sink: the file bytes travel as a raw body addressed by three headers.
    sink: {
      open: function (payload) { return need().invoke("receiver_sink_open", { payload }); },
      write: function (sinkId, file, offset, bytes) {
        return need().invoke("receiver_sink_write", bytes, {
          headers: { "x-sink-id": String(sinkId), "x-file": String(file), "x-offset": String(offset) },
        });
      },
      finish: function (sinkId, file) { return need().invoke("receiver_sink_finish", { sinkId, file }); },
      abortFile: function (sinkId, file) { return need().invoke("receiver_sink_abort_file", { sinkId, file }); },
      abort: function (sinkId) { return need().invoke("receiver_sink_abort", { sinkId }); },
      attachRoots: function (sinkId, roots) { return need().invoke("receiver_sink_attach_roots", { sinkId, roots }); },
    },
    leg: {
      open: async function (onFrame) {
        const leg = await need().invoke("onsite_leg_open", {});
        legs.set(leg, onFrame);
        for (const frame of legBacklog.get(leg) || []) onFrame(frame);
        legBacklog.delete(leg);
        return leg;
      },
      send: function (leg, text) { return need().invoke("onsite_leg_send", { leg, text }); },
      close: function (leg) { legs.delete(leg); return need().invoke("onsite_leg_close", { leg }); },
    },
  };
})();
