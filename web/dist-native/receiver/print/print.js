// The hidden print page (placeholder until the print page is built).
document.addEventListener("DOMContentLoaded", function () {
  if (!window.__PELLACREST__) document.body.dataset.error = "backend";
});
