// The end-to-end tests' page: it records when its script first ran and
// every event it hears, for the tests to read through WebDriver.
window.pageStarted = performance.timeOrigin + performance.now();
window.heard = [];
if (window.orvane) {
  window.listening = Promise.all(
    ["audit-update", "tray-update", "window:focus", "window:blur"].map((name) =>
      window.orvane.listen(name, (payload) => window.heard.push({ event: name, payload })),
    ),
  );
}
document.title = "Orvane";
