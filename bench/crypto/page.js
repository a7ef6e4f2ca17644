// Runs the measurement in a page; the JSON result lands in document.title and
// in window.kavriCryptoBenchResult (or {"error": ...} when it failed).
(function () {
  "use strict";
  const params = new URLSearchParams(location.search);
  const options = params.has("quick") ? { rounds: 1, ms: 100 } : {};
  if (params.has("iterations")) options.iterations = Number(params.get("iterations"));
  window.KavriCryptoBench.run(window.KavriCrypto, options).then(
    (result) => {
      result.engine = navigator.userAgent;
      return result;
    },
    (e) => ({ error: String((e && e.stack) || e) })
  ).then((result) => {
    window.kavriCryptoBenchResult = result;
    const text = JSON.stringify(result);
    document.title = text;
    document.getElementById("out").textContent = JSON.stringify(result, null, 2);
  });
})();
