// A stand-in for the receiving engine: boots, checks the boot against the engine's bounds,
// reports the outcome to the receiver, keeps every push, and offers the calls a test drives.
(function () {
  const api = window.engineApi;
  const stub = { pushes: [], boot: undefined, problem: undefined, error: undefined };
  api.onPush(function (message) { stub.pushes.push(message); });
  stub.ready = api.boot().then(async function (boot) {
    stub.boot = boot;
    stub.problem = boot === null ? "boot" : window.engineBootProblem(boot);
    const event = stub.problem ? { op: "event", event: "engine.fatal", data: { which: stub.problem } }
                               : { op: "event", event: "engine.booted", data: {} };
    await api.call(event);
    return boot;
  }, function (error) { stub.error = String(error); });

  stub.request = function (req) { return api.call(req); };

  // One transfer: open, each file in chunks of `chunk` bytes, finish, then the roots.
  // files: [{ text }] in manifest order. Answers { sinkId, outcomes } or { error }.
  stub.transfer = async function (payload, files, chunk, roots) {
    try {
      const sinkId = await api.sink.open(payload);
      const outcomes = [];
      const encoder = new TextEncoder();
      for (let i = 0; i < files.length; i++) {
        const bytes = encoder.encode(files[i].text);
        for (let at = 0; at < bytes.length; at += chunk) await api.sink.write(sinkId, i, at, bytes.subarray(at, at + chunk));
        outcomes.push(await api.sink.finish(sinkId, i));
      }
      if (roots) await api.sink.attachRoots(sinkId, roots);
      return { sinkId, outcomes };
    } catch (error) {
      return { error };
    }
  };
  stub.open = function (payload) { return api.sink.open(payload).catch(function (error) { return { error }; }); };
  window.engineStub = stub;
})();
