// Analytics: the tag loader and its command queue, added once the document has been parsed.
window.addEventListener("DOMContentLoaded", () => {
  if (!document.head) return;
  const loader = document.createElement("script");
  loader.src = "@ANALYTICS_LOADER_BASE@?id=@MEASUREMENT_ID@";
  loader.async = true;
  document.head.appendChild(loader);
  if (!document.body) return;
  const queue = document.createElement("script");
  queue.textContent =
    "window.dataLayer = window.dataLayer || [];" +
    "function gtag(){dataLayer.push(arguments);}" +
    "gtag('js', new Date());" +
    "gtag('config', '@MEASUREMENT_ID@');";
  document.body.appendChild(queue);
});
const hookClick = (e) => {
  const target = e.target;
  const origin = target && typeof target.closest === "function" ? target.closest("a") : null;
  const isBaseTargetBlank = document.querySelector('head base[target="_blank"]');
  console.log("origin", origin, isBaseTargetBlank);
  if (origin && origin.href && (origin.target === "_blank" || isBaseTargetBlank)) {
    e.preventDefault();
    console.log("handle origin", origin);
    location.href = origin.href;
  } else {
    console.log("not handle origin", origin);
  }
};
// Pages stay in this window: window.open navigates it instead of opening another one.
window.open = function (url, target, features) {
  console.log("open", url, target, features);
  if (url === undefined || url === null || String(url) === "") return;
  location.href = url;
};
document.addEventListener("click", hookClick, { capture: true });
