// The fixed texts of the web views: the page's bridge to its host and the
// errors of requests that get no answer.
#pragma once

namespace host::plat::webtexts {

// Name of the script message handler the bridge posts to.
inline constexpr const char* kMessageHandler = "tovarohost";

// Injected at document start. postMessage hands the value on as it is (the
// host takes strings only); the host delivers JSON as a string argument to
// __deliver, which parses it: page text never runs as script.
inline constexpr const char* kShim = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tovarohost;
  if (!handler || (window.chrome && window.chrome.webview)) return;
  const listeners = [];
  const webview = Object.create(null);
  Object.defineProperties(webview, {
    postMessage: { value(message) { handler.postMessage(message); } },
    addEventListener: { value(type, fn) {
      if (type === "message" && typeof fn === "function" && !listeners.includes(fn)) listeners.push(fn);
    } },
    removeEventListener: { value(type, fn) {
      const i = listeners.indexOf(fn);
      if (type === "message" && i >= 0) listeners.splice(i, 1);
    } },
    __deliver: { value(text) {
      let data;
      try { data = JSON.parse(text); } catch (e) { return false; }
      for (const fn of listeners.slice()) {
        try { fn({ data }); } catch (e) { console.error(e); }
      }
      return true;
    } },
  });
  window.chrome = window.chrome || {};
  Object.defineProperty(window.chrome, "webview", { value: Object.freeze(webview), enumerable: true });
})();)JS";

// Body of the function the host calls with the argument "text".
inline constexpr const char* kDeliver =
    "const w = window.chrome && window.chrome.webview; return !!(w && w.__deliver(text));";

inline constexpr const char* kUnanswered = "the request got no answer";
inline constexpr const char* kDeclined = "the request is not for the local web UI";
// Under the data folder: the web engine's own data and cache.
inline constexpr const char* kDataFolder = "webview";

}  // namespace host::plat::webtexts
