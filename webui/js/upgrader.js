// The upgrade dialog (/dlg/upgrader?mustup=&sha1s=&extion=&uninsex=): start
// the updater download, follow its progress, install it, or put it off. With
// mustup the program may not go on without the update: cancelling ends it.
(function (root) {
  "use strict";

  const T = root.Tovaro || {};
  const apiMod = T.api || require("./api.js");
  const util = T.util || require("./util.js");

  const POLL_MS = 500;
  const GRACE_POLLS = 4;  // polls a fresh download may take to report run

  function createUpgrader(deps) {
    const { api, ui, host } = deps;
    const timers = deps.timers || { setInterval: (fn, ms) => setInterval(fn, ms), clearInterval: (id) => clearInterval(id) };
    const q = deps.query || {};
    const state = {
      mustup: q.mustup === "true",
      sha1s: q.sha1s || "",
      extion: q.extion || "",
      uninsex: q.uninsex === "true",
      phase: "idle", // idle, downloading, ready, failed, installing, closing
      len: 0,
      size: 0,
      percent: 0,
    };
    let timer = null;
    let idlePolls = 0;
    let loaded = false;

    const render = () => ui.render(state);
    const fail = (res, what) => {
      ui.error(apiMod.errorMessage(res, what));
      return false;
    };

    function stopPolling() {
      if (timer) timers.clearInterval(timer);
      timer = null;
    }

    function startPolling() {
      idlePolls = 0;
      if (!timer) timer = timers.setInterval(poll, POLL_MS);
    }

    async function poll() {
      const res = await api.upgradeInfo();
      if (!res.ok) {
        stopPolling();
        state.phase = "failed";
        render();
        return fail(res, "读取下载进度");
      }
      const d = res.data || {};
      state.len = Number(d.len) || 0;
      state.size = Number(d.size) || 0;
      state.percent = util.percent(state.len, state.size, undefined);
      if (d.run) {
        state.phase = "downloading";
        idlePolls = 0;
      } else if (state.phase === "downloading") {
        idlePolls += 1;
        const whole = state.size === 0 || state.len >= state.size;
        if (whole && (state.size > 0 || idlePolls >= GRACE_POLLS)) {
          state.phase = "ready";
          if (state.size > 0) state.percent = 100;
          stopPolling();
        } else if (idlePolls >= GRACE_POLLS) {
          state.phase = "failed";
          stopPolling();
          ui.error("升级包下载未完成，请重试");
        }
      }
      render();
      return true;
    }

    async function start() {
      render();
      // A download started earlier in this run may still be going.
      const res = await api.upgradeInfo();
      if (res.ok && res.data && res.data.run) {
        state.phase = "downloading";
        startPolling();
      }
      render();
      if (!loaded) {
        loaded = true;
        host.post("vue:onload");
      }
    }

    async function download() {
      const res = await api.upgradeStart();
      // "is start": a download is already running; follow it.
      if (!res.ok && !/is start/.test(res.text || "")) {
        state.phase = "failed";
        render();
        return fail(res, "下载升级包");
      }
      state.phase = "downloading";
      render();
      startPolling();
      return true;
    }

    async function install() {
      const res = await api.upgradeExecute();
      if (!res.ok) return fail(res, "安装升级");
      stopPolling();
      state.phase = "installing";
      ui.info("正在启动升级程序，程序即将关闭");
      render();
      return true;
    }

    // Puts the update off: the dialog closes, a running download goes on.
    async function later() {
      const res = await api.upgradeCancel(false);
      if (!res.ok) return fail(res, "稍后升级");
      stopPolling();
      host.post("wnd:close");
      return true;
    }

    // Cancels; a mandatory update ends the program a second later.
    async function cancel() {
      const res = await api.upgradeCancel(state.mustup);
      if (!res.ok) return fail(res, "取消升级");
      stopPolling();
      if (state.mustup) {
        state.phase = "closing";
        ui.info("必须升级后才能继续使用，程序即将退出");
        render();
      } else {
        host.post("wnd:close");
      }
      return true;
    }

    return { state, start, poll, download, install, later, cancel, stop: stopPolling };
  }

  const api = { createUpgrader, POLL_MS, GRACE_POLLS };
  root.Tovaro = root.Tovaro || {};
  root.Tovaro.upgrader = api;
  if (typeof module !== "undefined" && module.exports) module.exports = api;
})(typeof window !== "undefined" ? window : globalThis);
