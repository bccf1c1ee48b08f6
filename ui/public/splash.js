// Asks the back end to hand over to the main window 3.8 s after the page is
// ready. The shell's script interface may appear late: look for it every
// 100 ms, 40 more times, then give up (the back end's fallback ends the
// splash on its own).
(function () {
  var started = false;
  var DELAY_MS = 3800;
  var RETRY_MS = 100;
  var RETRIES = 40;

  function findInvoke() {
    var shell = window.__QX_SHELL__;
    return shell && typeof shell.invoke === "function" ? shell.invoke : null;
  }

  function request(attemptsLeft) {
    var invoke = findInvoke();
    if (!invoke) {
      if (attemptsLeft > 0) setTimeout(function () { request(attemptsLeft - 1); }, RETRY_MS);
      return;
    }
    Promise.resolve()
      .then(function () { return invoke("transition_to_main_window"); })
      .catch(function (error) { console.error("Splash transition error:", error); });
  }

  function start() {
    if (started) return;
    started = true;
    setTimeout(function () { request(RETRIES); }, DELAY_MS);
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
