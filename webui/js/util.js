// Small helpers of the page: escaping, sizes, speeds, status texts.
(function (root) {
  "use strict";

  const STATUS_TEXT = { 0: "等待中", 1: "进行中", 5: "已完成", 6: "已停止", 7: "失败" };

  function escapeHtml(v) {
    return String(v === undefined || v === null ? "" : v)
      .replace(/&/g, "&amp;")
      .replace(/</g, "&lt;")
      .replace(/>/g, "&gt;")
      .replace(/"/g, "&quot;")
      .replace(/'/g, "&#39;");
  }

  function fmtSize(n) {
    n = Number(n);
    if (!Number.isFinite(n) || n < 0) n = 0;
    const units = ["B", "KB", "MB", "GB", "TB"];
    let i = 0;
    while (n >= 1024 && i < units.length - 1) {
      n /= 1024;
      i += 1;
    }
    return (i === 0 ? String(Math.round(n)) : n.toFixed(n >= 100 ? 0 : n >= 10 ? 1 : 2)) + " " + units[i];
  }

  function fmtSpeed(n) {
    return fmtSize(n) + "/s";
  }

  function statusText(code) {
    return Object.prototype.hasOwnProperty.call(STATUS_TEXT, code) ? STATUS_TEXT[code] : "状态 " + code;
  }

  // Percent done, 0 to 100; a finished task is whole even when its size is 0.
  function percent(done, total, status) {
    if (status === 5) return 100;
    done = Number(done) || 0;
    total = Number(total) || 0;
    if (total <= 0) return 0;
    return Math.max(0, Math.min(100, Math.floor((done * 100) / total)));
  }

  // The query of an address as a plain object (the last value of a key wins).
  function parseQuery(search) {
    const out = {};
    const q = String(search || "").replace(/^[^?]*\?/, "").replace(/#.*$/, "");
    if (!q) return out;
    for (const part of q.split("&")) {
      if (!part) continue;
      const i = part.indexOf("=");
      const k = i < 0 ? part : part.slice(0, i);
      const v = i < 0 ? "" : part.slice(i + 1);
      try {
        out[decodeURIComponent(k.replace(/\+/g, " "))] = decodeURIComponent(v.replace(/\+/g, " "));
      } catch (e) {
        // A malformed escape leaves that pair out.
      }
    }
    return out;
  }

  const api = { escapeHtml, fmtSize, fmtSpeed, statusText, percent, parseQuery, STATUS_TEXT };
  root.Tovaro = root.Tovaro || {};
  root.Tovaro.util = api;
  if (typeof module !== "undefined" && module.exports) module.exports = api;
})(typeof window !== "undefined" ? window : globalThis);
