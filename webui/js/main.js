// Binds the page to the document: the host bridge, the title bar, the views
// and their buttons, and routing on location.pathname (/download, /upload,
// /dlg/upgrader).
(function () {
  "use strict";

  const T = window.Tovaro;
  const $ = (id) => document.getElementById(id);
  // The host's bridge is looked up when it is used: a host may add it after
  // the page's scripts have started.
  const bridge = () => (window.chrome && window.chrome.webview ? window.chrome.webview : null);
  const pending = [];
  const host = {
    post(text) {
      const b = bridge();
      if (b) return b.postMessage(text);
      pending.push(text);
      withBridge(() => {});
    },
  };
  const api = T.api.createApi((path, init) => window.fetch(path, init));

  function toast(text, kind) {
    const el = document.createElement("div");
    el.className = "toast " + kind;
    el.textContent = text;
    el.title = "点击关闭";
    el.addEventListener("click", () => el.remove());
    $("toasts").appendChild(el);
    setTimeout(() => el.remove(), kind === "error" ? 12000 : 4000);
  }
  const baseUi = {
    error: (t) => toast(t, "error"),
    info: (t) => toast(t, "info"),
  };

  // ---- title bar ----

  let toggleMax = () => host.post("wnd:max");
  function bindTitlebar() {
    // The whole bar but its buttons moves the window.
    const bar = $("titlebar");
    const onBar = (e) => !e.target.closest("button");
    bar.addEventListener("mousedown", (e) => {
      if (e.button === 0 && onBar(e)) host.post("wnd:drag");
    });
    bar.addEventListener("mouseup", (e) => {
      if (onBar(e)) host.post("wnd:dragend");
    });
    bar.addEventListener("dblclick", (e) => {
      if (onBar(e) && !document.body.classList.contains("small")) toggleMax();
    });
    for (const b of document.querySelectorAll("[data-wnd]")) {
      b.addEventListener("click", () => {
        if (b.dataset.wnd === "max") toggleMax();
        else if (b.dataset.wnd !== "close" || !onClose) host.post("wnd:" + b.dataset.wnd);
        else onClose();
      });
    }
  }
  let onClose = null;

  // Runs fn once the bridge is there (at once, or after it comes, for at
  // most 5 s); what was posted before then is sent first.
  const waiting = [];
  let polling = false;
  function withBridge(fn) {
    if (bridge()) return fn(bridge());
    waiting.push(fn);
    if (polling) return;
    polling = true;
    let tries = 0;
    const t = setInterval(() => {
      tries += 1;
      if (!bridge() && tries < 100) return;
      clearInterval(t);
      if (!bridge()) return;
      while (pending.length) bridge().postMessage(pending.shift());
      while (waiting.length) waiting.shift()(bridge());
    }, 50);
  }

  function onHost(handler) {
    withBridge((b) =>
      b.addEventListener("message", (ev) => {
        let m = ev.data;
        if (typeof m === "string") {
          try {
            m = JSON.parse(m);
          } catch (e) {
            return;
          }
        }
        handler(m);
      })
    );
  }

  // ---- the main page ----

  function startMain() {
    $("app-main").hidden = false;
    let last = {};
    const ui = Object.assign({}, baseUi, {
      navigate(path) {
        if (location.pathname !== path) history.pushState({}, "", path);
      },
      render(s) {
        $("view-down").hidden = s.view !== "down";
        $("view-up").hidden = s.view !== "up";
        for (const a of document.querySelectorAll("[data-nav]")) a.classList.toggle("on", a.dataset.nav === s.view);
        badge("badge-down", s.downRunning);
        badge("badge-up", s.upRunning);
        $("btn-max").innerHTML = s.maximized ? "&#10697;" : "&#9633;";
        $("btn-max").title = s.maximized ? "还原" : "最大化";
        $("login-state").textContent =
          s.signedIn === null ? "正在读取登录状态…" : s.signedIn ? "已登录" : "未登录:请粘贴登录信息或打开登录链接";
        $("login-state").className = "login-state" + (s.signedIn ? " on" : "");
        $("btn-logout").hidden = !s.signedIn;
        $("devinfo").textContent = s.devinfo ? "版本 " + s.devinfo.versions + " · 设备 " + s.devinfo.id : "";
        renderFolders(s);
        const downHtml = T.views.list("down", s.downRows);
        if (downHtml !== last.down) $("down-list").innerHTML = last.down = downHtml;
        const upHtml = T.views.list("up", s.upRows);
        if (upHtml !== last.up) $("up-list").innerHTML = last.up = upHtml;
        const pendHtml = T.views.pending(s.files);
        if (pendHtml !== last.pend) $("pending").innerHTML = last.pend = pendHtml;
        listError("down-error", s.downError);
        listError("up-error", s.upError);
        $("upreq-state").textContent = s.upRequests.length
          ? "有 " + s.upRequests.length + " 个上传请求等待文件"
          : "上传请求通过链接到达或粘贴";
        $("link-box").hidden = !s.link;
        if (s.link) $("link-url").textContent = s.link;
      },
    });
    function badge(id, n) {
      $(id).hidden = !(n > 0);
      $(id).textContent = String(n);
    }
    function listError(id, text) {
      $(id).hidden = !text;
      $(id).textContent = text || "";
    }
    function renderFolders(s) {
      const opts = [];
      const seen = new Set();
      for (const f of [s.folder, s.folders.defpth].concat(s.folders.list)) {
        if (f && !seen.has(f)) {
          seen.add(f);
          opts.push(f);
        }
      }
      const key = opts.join("\n") + "\n" + s.folder;
      if (key === last.folders) return;
      last.folders = key;
      const sel = $("folder");
      sel.innerHTML = "";
      for (const f of opts) {
        const o = document.createElement("option");
        o.value = f;
        o.textContent = f;
        o.selected = f === s.folder;
        sel.appendChild(o);
      }
    }

    const app = T.controller.createApp({ api, ui, host });
    toggleMax = () => app.toggleMax();
    onHost((m) => app.onHostMessage(m));

    for (const a of document.querySelectorAll("[data-nav]")) {
      a.addEventListener("click", (e) => {
        e.preventDefault();
        app.show(a.dataset.nav, true);
      });
    }
    window.addEventListener("popstate", () => app.show(T.controller.viewOf(location.pathname), false));
    $("btn-paste").addEventListener("click", async () => {
      if (await app.paste($("paste").value)) $("paste").value = "";
    });
    $("btn-logout").addEventListener("click", () => app.logout());
    $("folder").addEventListener("change", (e) => app.setFolder(e.target.value));
    $("btn-folder").addEventListener("click", () => app.chooseFolder());
    $("btn-pick").addEventListener("click", () => app.pickFiles());
    $("btn-clear-down").addEventListener("click", () => app.clearFinished("down", $("clear-rmfl").checked));
    $("btn-clear-up").addEventListener("click", () => app.clearFinished("up"));
    $("link-url").addEventListener("click", (e) => {
      e.preventDefault();
      if (app.state.link) app.openLink(app.state.link);
    });
    const onAct = (kind) => (e) => {
      const b = e.target.closest("button[data-act]");
      if (b) app.action(kind, b.dataset.act, b.dataset.tid);
    };
    $("down-list").addEventListener("click", onAct("down"));
    $("up-list").addEventListener("click", onAct("up"));
    $("pending").addEventListener("click", (e) => {
      const b = e.target.closest("button[data-act=unpick]");
      if (b) app.unpick(b.dataset.tid);
    });
    // Files dragged over the window: the host shows its drop picture and
    // hands the dropped paths back as file information.
    let lastDrop = 0;
    document.addEventListener("dragenter", (e) => {
      e.preventDefault();
      const now = Date.now();
      if (now - lastDrop > 1000) {
        lastDrop = now;
        host.post("wnd:dropover");
      }
    });
    document.addEventListener("dragover", (e) => e.preventDefault());
    document.addEventListener("drop", (e) => e.preventDefault());

    app.start(location.pathname);
  }

  // ---- the upgrade dialog ----

  function startUpgrader() {
    $("dlg-upgrader").hidden = false;
    // A fixed-size dialog: it only closes.
    document.body.classList.add("small");
    for (const b of document.querySelectorAll("[data-wnd=min],[data-wnd=max]")) b.hidden = true;
    const ui = Object.assign({}, baseUi, {
      render(s) {
        $("upg-note").textContent =
          (s.mustup ? "这是必须安装的更新。" : "可以现在升级，也可以稍后再说。") +
          (s.uninsex ? "安装时会先卸载当前版本。" : "");
        $("upg-fill").style.width = s.percent + "%";
        const phaseText = {
          idle: "",
          downloading: "正在下载 " + T.util.fmtSize(s.len) + " / " + T.util.fmtSize(s.size),
          ready: "下载完成，可以安装",
          failed: "下载未完成",
          installing: "正在启动升级程序…",
          closing: "程序即将退出…",
        };
        $("upg-progress").textContent = phaseText[s.phase] || "";
        $("upg-download").hidden = s.phase !== "idle" && s.phase !== "failed";
        $("upg-download").textContent = s.phase === "failed" ? "重试" : "下载";
        $("upg-install").hidden = s.phase !== "ready";
        $("upg-later").hidden = s.mustup;
        $("upg-cancel").textContent = s.mustup ? "退出程序" : "取消";
        const done = s.phase === "installing" || s.phase === "closing";
        for (const id of ["upg-download", "upg-install", "upg-later", "upg-cancel"]) $(id).disabled = done;
      },
    });
    const dlg = T.upgrader.createUpgrader({ api, ui, host, query: T.util.parseQuery(location.search) });
    onClose = () => dlg.cancel();
    $("upg-download").addEventListener("click", () => dlg.download());
    $("upg-install").addEventListener("click", () => dlg.install());
    $("upg-later").addEventListener("click", () => dlg.later());
    $("upg-cancel").addEventListener("click", () => dlg.cancel());
    dlg.start();
  }

  bindTitlebar();
  if (location.pathname === "/dlg/upgrader") startUpgrader();
  else startMain();
})();
