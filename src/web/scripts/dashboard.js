// The dashboard's script (/admin), served as a file of its own: the page's
// Content-Security-Policy runs no inline script and no inline handler.

// A form that asks before it is sent carries its question in data-confirm
// ("Remove this node?"). Listening on the document also covers the forms
// that the live update below swaps in.
document.addEventListener("submit", function (event) {
  var form = event.target;
  var question = form && form.getAttribute ? form.getAttribute("data-confirm") : null;
  if (question && !window.confirm(question)) event.preventDefault();
});

// Keeps the counts and the node table current without a reload: a long-poll
// of /admin/events answers once the registry's version differs from the one
// this page shows; the page then fetches /admin again (cached on the server
// per version) and swaps its content in place. A refusal (signed out) ends
// the loop; a failure or a busy server pauses it, longer each time.
(function () {
  var main = document.querySelector("main.container");
  var live = document.getElementById("dashboard-live");
  var script = document.currentScript;
  if (!main || !live || !script || !window.fetch || !window.DOMParser) return;
  var version = live.getAttribute("data-version");
  var pause = 0;
  var asked = { credentials: "same-origin", cache: "no-store", redirect: "manual" };
  function refused(r) {
    return r.type === "opaqueredirect" || (r.status >= 400 && r.status <= 499);
  }
  function backOff(r) {
    var after = r ? Number(r.headers.get("Retry-After")) : 0;
    pause = after > 0 ? after * 1000 : Math.min(Math.max(pause * 2, 1000), 30000);
    setTimeout(poll, pause);
  }
  function swap(html) {
    var fresh = new DOMParser().parseFromString(html, "text/html");
    var next = fresh.querySelector("main.container");
    var marker = fresh.getElementById("dashboard-live");
    if (!next || !marker) throw new Error("not a dashboard");
    var notice = main.querySelector(".notice");
    var old = Array.prototype.slice.call(main.childNodes);
    old.forEach(function (n) { if (n !== script) main.removeChild(n); });
    Array.prototype.slice.call(next.childNodes).forEach(function (n) {
      if (n.nodeName !== "SCRIPT") main.insertBefore(document.importNode(n, true), script);
    });
    // The outcome of a bulk action is shown once; it stays until a reload.
    var anchor = main.querySelector(".bulk-actions") || main.querySelector("table");
    if (notice && !main.querySelector(".notice") && anchor) anchor.parentNode.insertBefore(notice, anchor);
    live = document.getElementById("dashboard-live");
    version = marker.getAttribute("data-version");
  }
  function poll() {
    fetch("/admin/events?since=" + encodeURIComponent(version), asked).then(function (r) {
      if (refused(r)) return;
      if (!r.ok) return backOff(r);
      return r.json().then(function (body) {
        if (body.version === version) { pause = 0; return poll(); }
        return fetch("/admin", asked).then(function (page) {
          if (refused(page)) return;
          if (!page.ok) return backOff(page);
          return page.text().then(function (html) { swap(html); pause = 0; poll(); });
        });
      });
    }).catch(function () { backOff(null); });
  }
  poll();
})();
