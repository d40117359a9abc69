// Asks the backend for one answer through the page bridge and shows it.
(function () {
  const out = document.getElementById("bridge");
  const api = window.__MURMEX__;
  if (!api) {
    out.textContent = "bridge missing";
    return;
  }
  api.invoke("get_pill_position", {}).then(
    (value) => { out.textContent = "get_pill_position → " + JSON.stringify(value); document.title = "murmex · bridge ok"; },
    (error) => { out.textContent = "error: " + String(error); document.title = "murmex · bridge error"; }
  );
})();
