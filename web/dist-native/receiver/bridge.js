// The receiver window's bridge object `ui`: UI calls and the events channel.
(function () {
  const core = window.__PELLACREST__ && window.__PELLACREST__.core;
  let lang = (navigator.language || "en").split("-")[0] || "en";
  if (lang === "pt") lang = "pt-BR";
  const listeners = new Set();
  let subscribed = false;
  function subscribe() {
    if (subscribed || !core) return;
    subscribed = true;
    const events = new core.Channel();
    events.onmessage = function (message) {
      if (!message) return;
      for (const l of Array.from(listeners)) { try { l(message); } catch (e) { console.error(e); } }
    };
    core.invoke("receiver_ui_subscribe", { events }).catch(function () { subscribed = false; });
  }
  window.ui = {
    language: lang,
    call: function (req) {
      if (!core) return Promise.reject("backend");
      return core.invoke("receiver_ui_call", { req });
    },
    onEvent: function (listener) {
      listeners.add(listener);
      subscribe();
      return function () { listeners.delete(listener); };
    },
  };
})();
