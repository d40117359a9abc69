// Runs before any module: paints the stored theme on the first frame and
// removes the splash once it has faded out.
(function () {
  try {
    var stored = localStorage.getItem("murmex-theme");
    var dark = stored === "dark" || (!stored && window.matchMedia("(prefers-color-scheme: dark)").matches);
    if (dark) document.documentElement.classList.add("dark");
  } catch (e) {
    // storage unavailable: the settings apply the theme shortly
  }
  window.addEventListener("load", function () {
    setTimeout(function () {
      var splash = document.getElementById("splash");
      if (splash) splash.remove();
    }, 1200);
  });
})();
