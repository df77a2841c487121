// The receiving engine (placeholder until the front end is built): boots once per load.
window.engineApi.onPush(function () {});
window.engineApi.boot().catch(function (error) {
  window.engineApi.call({ op: "event", event: "engine.fatal", data: { error: String(error) } }).catch(function () {});
});
