// The receiver window's application (placeholder until the front end is built).
window.ui.onEvent(function (event) {
  if (event.kind === "state") document.getElementById("receiver").dataset.state = "ready";
});
