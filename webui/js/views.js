// The task lists as HTML, from the rows the list routes answer. Every text
// from a row is escaped; buttons carry data-act and data-tid for the page's
// one click handler.
(function (root) {
  "use strict";

  const util = root.Tovaro && root.Tovaro.util ? root.Tovaro.util : require("./util.js");
  const esc = util.escapeHtml;

  const btn = (act, tid, label, extra) =>
    '<button type="button" class="act' + (extra ? " " + extra : "") + '" data-act="' + act + '" data-tid="' + esc(tid) + '">' + label + "</button>";

  // kind: "down" (done bytes in downsz) or "up" (in upnsz).
  function row(kind, r) {
    const done = kind === "down" ? r.downsz : r.upnsz;
    const status = Number(r.status);
    const active = status === 0 || status === 1;
    const pct = util.percent(done, r.flsz, status);
    const acts = [];
    if (active) acts.push(btn("stop", r.tid, "停止"));
    else acts.push(btn("rerun", r.tid, "重新开始"));
    if (kind === "down") {
      if (r.flexsit) {
        acts.push(btn("open", r.tid, "打开"));
        acts.push(btn("folder", r.tid, "打开文件夹"));
      }
      acts.push(btn("del", r.tid, "删除任务"));
      acts.push(btn("delfile", r.tid, "删除任务和文件", "danger"));
    } else {
      if (r.flexsit) acts.push(btn("open", r.tid, "打开文件"));
      if (status === 5) acts.push(btn("view", r.tid, "在线查看"));
      acts.push(btn("del", r.tid, "删除任务"));
    }
    const result = r.result === null || r.result === undefined ? "" : String(r.result);
    return (
      '<div class="task st-' + status + '" data-tid="' + esc(r.tid) + '">' +
      '<div class="t-name" title="' + esc(r.path) + '">' + esc(r.name) + "</div>" +
      '<div class="t-size">' + esc(util.fmtSize(done)) + " / " + esc(util.fmtSize(r.flsz)) + "</div>" +
      '<div class="t-bar"><div class="t-fill" style="width:' + pct + '%"></div></div>' +
      '<div class="t-pct">' + pct + "%</div>" +
      '<div class="t-speed">' + (status === 1 ? esc(util.fmtSpeed(r.speedln)) : "") + "</div>" +
      '<div class="t-status">' + esc(util.statusText(status)) + "</div>" +
      '<div class="t-result" title="' + esc(result) + '">' + esc(result) + "</div>" +
      '<div class="t-acts">' + acts.join("") + "</div>" +
      "</div>"
    );
  }

  function list(kind, rows) {
    if (!Array.isArray(rows) || rows.length === 0) {
      return '<div class="empty">' + (kind === "down" ? "没有下载任务" : "没有上传任务") + "</div>";
    }
    return rows.map((r) => row(kind, r)).join("");
  }

  // Tasks that are running, counted from the rows.
  function running(rows) {
    return Array.isArray(rows) ? rows.filter((r) => Number(r.status) === 1).length : 0;
  }

  // The files waiting for an upload request.
  function pending(files) {
    if (!files.length) return '<div class="empty">把文件拖到窗口里，或点“选择文件”</div>';
    return files
      .map(
        (f, i) =>
          '<div class="pick"><span class="p-name" title="' + esc(f.path) + '">' + esc(f.name) + "</span>" +
          '<span class="p-size">' + esc(util.fmtSize(f.size)) + "</span>" +
          '<button type="button" class="act" data-act="unpick" data-tid="' + i + '">移除</button></div>'
      )
      .join("");
  }

  const api = { row, list, running, pending };
  root.Tovaro = root.Tovaro || {};
  root.Tovaro.views = api;
  if (typeof module !== "undefined" && module.exports) module.exports = api;
})(typeof window !== "undefined" ? window : globalThis);
