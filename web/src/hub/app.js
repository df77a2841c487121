// The hub page: calls the core through the global scripting object.
const core = window.__PELLACREST__ && window.__PELLACREST__.core;
const status = document.getElementById("status");
if (!core) {
  status.textContent = "The desktop core is not reachable.";
} else {
  core.invoke("hub_status", {}).then(
    (answer) => { status.textContent = "Hub: " + JSON.stringify(answer); },
    (error) => { status.textContent = "Hub: " + String(error); });
}
