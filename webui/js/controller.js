// The main page's behaviour without the DOM: state, the local API calls,
// the messages of the host (page codes) and the user's actions. main.js binds
// it to the document; tests drive it with a fake API, UI and host.
(function (root) {
  "use strict";

  const T = root.Tovaro || {};
  const apiMod = T.api || require("./api.js");
  const links = T.links || require("./links.js");
  const views = T.views || require("./views.js");

  const PAGE = { WND_STATE: 1, TASK_ADDED: 100, DOWN_RUNNING: 101, FILE_INFO: 102, UP_RUNNING: 103, CHILD_JSON: 104, APP_ARGS: 105 };
  const PATHS = { down: "/download", up: "/upload" };
  const REFRESH_MS = 1000;

  function viewOf(pathname) {
    return pathname === PATHS.up ? "up" : "down";
  }

  // deps: {api, ui: {render(state), error(text), info(text), navigate(path)},
  //        host: {post(text)}, timers: {setInterval, clearInterval}}
  function createApp(deps) {
    const { api, ui, host } = deps;
    const timers = deps.timers || { setInterval: (fn, ms) => setInterval(fn, ms), clearInterval: (id) => clearInterval(id) };
    const state = {
      view: "down",
      maximized: false,
      signedIn: null,
      devinfo: null,
      downRows: [],
      upRows: [],
      downError: null,
      upError: null,
      downRunning: 0,
      upRunning: 0,
      folders: { defpth: "", list: [] },
      folder: "",
      awaitingFolder: false,
      upRequests: [],
      files: [],
      link: null,
    };
    let timer = null;
    let loaded = false;
    const busy = { down: false, up: false };

    const render = () => ui.render(state);
    const fail = (res, what) => {
      ui.error(apiMod.errorMessage(res, what));
      return false;
    };

    async function refreshLogin() {
      const res = await api.loginGet();
      state.signedIn = res.ok;
      if (!res.ok && res.status !== 511) fail(res, "读取登录状态");
      render();
    }

    async function refreshDevInfo() {
      const res = await api.devInfo();
      if (res.ok) state.devinfo = { id: res.data.id, versions: res.data.versions, times: res.data.times };
      else fail(res, "读取设备信息");
      render();
    }

    async function refreshFolders() {
      const res = await api.downPath();
      if (!res.ok) return fail(res, "读取下载目录");
      const d = res.data || {};
      state.folders = { defpth: typeof d.defpth === "string" ? d.defpth : "", list: Array.isArray(d.list) ? d.list : [] };
      if (!state.folder) state.folder = state.folders.defpth;
      render();
      return true;
    }

    async function refreshList(kind) {
      if (busy[kind]) return;
      busy[kind] = true;
      try {
        const res = kind === "down" ? await api.downList() : await api.upList();
        const rowsKey = kind === "down" ? "downRows" : "upRows";
        const errKey = kind === "down" ? "downError" : "upError";
        if (res.ok && Array.isArray(res.data)) {
          state[rowsKey] = res.data;
          state[errKey] = null;
        } else {
          state[errKey] = res.ok ? "列表答复不是数组" : apiMod.errorMessage(res, kind === "down" ? "下载列表" : "上传列表");
        }
        render();
      } finally {
        busy[kind] = false;
      }
    }

    function tick() {
      return refreshList(state.view);
    }

    function show(view, push) {
      state.view = view;
      if (push) ui.navigate(PATHS[view]);
      render();
      return refreshList(view);
    }

    async function start(pathname) {
      state.view = viewOf(pathname);
      render();
      await Promise.all([refreshLogin(), refreshDevInfo(), refreshFolders(), refreshList(state.view)]);
      if (!timer) timer = timers.setInterval(tick, REFRESH_MS);
      if (!loaded) {
        loaded = true;
        host.post("vue:onload");
      }
    }

    function stop() {
      if (timer) timers.clearInterval(timer);
      timer = null;
    }

    // ---- sign-in ----

    async function saveLogin(rec) {
      const res = await api.loginPut(rec);
      if (!res.ok) return fail(res, "登录");
      ui.info("已登录");
      await refreshLogin();
      return true;
    }

    async function logout() {
      const res = await api.loginDel();
      if (!res.ok) return fail(res, "退出登录");
      ui.info("已退出登录");
      await refreshLogin();
      return true;
    }

    // ---- new tasks ----

    async function addDownload(tns, loc) {
      const downpath = (loc && loc.downpath) || state.folder || state.folders.defpth;
      const name = (loc && loc.name) || tns.flname;
      const res = await api.downAdd(tns, { name: String(name), downpath: String(downpath || "") });
      if (!res.ok) return fail(res, "添加下载");
      ui.info("已添加下载:" + name);
      return true;
    }

    async function queueUploads(items) {
      const res = await api.upAdd(items);
      if (!res.ok) return fail(res, "添加上传");
      ui.info("已添加上传:" + items.map((i) => i.name).join("、"));
      return true;
    }

    // A request that names its file is queued at once; one without a file
    // waits for a picked or dropped file.
    async function addUpload(req) {
      if (typeof req.path === "string" && req.path) return queueUploads([req]);
      state.upRequests.push(req);
      render();
      if (state.files.length) return pairUploads();
      ui.info("收到上传请求，请选择或拖入要上传的文件");
      return true;
    }

    async function pairUploads() {
      const items = [];
      while (state.upRequests.length && state.files.length) {
        const req = state.upRequests.shift();
        const f = state.files.shift();
        items.push(Object.assign({}, req, { name: f.name, path: f.path, size: Number(f.size) || 0 }));
      }
      render();
      if (!items.length) return true;
      return queueUploads(items);
    }

    async function handleItems(items) {
      for (const it of items) {
        if (it.kind === "login") await saveLogin(it.record);
        else if (it.kind === "down") await addDownload(it.record, it.loc);
        else if (it.kind === "upload") await addUpload(it.record);
        else if (it.kind === "url") {
          state.link = it.url;
          ui.info("收到链接:" + it.url);
          render();
        } else ui.error("无法识别的内容:" + String(it.text).slice(0, 120));
      }
    }

    function paste(text) {
      const items = links.items(text);
      if (!items.length) {
        ui.error("请先粘贴登录信息、下载凭证或上传请求");
        return Promise.resolve(false);
      }
      return handleItems(items).then(() => true);
    }

    // ---- files and folders from the host ----

    function onFileInfo(info) {
      if (!info || typeof info !== "object") return;
      const code = Number(info.code);
      if (code !== 1 && code !== 2) {
        ui.error("无法读取文件信息:" + (info.path || info.name || ""));
        return;
      }
      if (state.awaitingFolder && code === 2) {
        state.awaitingFolder = false;
        state.folder = info.path;
        render();
        return;
      }
      // A file means the folder picker was left without a choice.
      state.awaitingFolder = false;
      if (!state.files.some((f) => f.path === info.path)) {
        state.files.push({ name: info.name, path: info.path, size: code === 1 ? Number(info.size) || 0 : 0 });
      }
      if (state.view !== "up") show("up", true);
      render();
      if (state.upRequests.length) pairUploads();
    }

    function chooseFolder() {
      state.awaitingFolder = true;
      host.post("wnd:selectfolder");
    }

    function pickFiles() {
      host.post("wnd:selectfile");
    }

    function unpick(i) {
      state.files.splice(Number(i), 1);
      render();
    }

    // ---- task actions ----

    const DOWN_ACTS = {
      stop: (t) => api.downStop(t),
      rerun: (t) => api.downRerun(t),
      del: (t) => api.downDel(t, false),
      delfile: (t) => api.downDel(t, true),
      open: (t) => api.downOpen(t, true),
      folder: (t) => api.downOpen(t, false),
    };
    const UP_ACTS = {
      stop: (t) => api.upStop(t),
      rerun: (t) => api.upRerun(t),
      del: (t) => api.upDel(t),
      open: (t) => api.upOpen(t, false),
      view: (t) => api.upOpen(t, true),
    };
    const ACT_TEXT = { stop: "停止", rerun: "重新开始", del: "删除", delfile: "删除文件", open: "打开", folder: "打开文件夹", view: "在线查看" };

    async function action(kind, act, tid) {
      const table = kind === "down" ? DOWN_ACTS : UP_ACTS;
      if (!table[act]) return false;
      const res = await table[act](tid);
      if (!res.ok) fail(res, ACT_TEXT[act]);
      await refreshList(kind);
      return res.ok;
    }

    async function clearFinished(kind, rmfl) {
      const res = kind === "down" ? await api.downClears(rmfl) : await api.upClears();
      if (!res.ok) fail(res, "清除已完成");
      await refreshList(kind);
      return res.ok;
    }

    async function openLink(url) {
      const res = await api.openUrl(url);
      if (!res.ok) return fail(res, "打开链接");
      return true;
    }

    // ---- window ----

    const windowCmd = (cmd) => host.post("wnd:" + cmd);
    function toggleMax() {
      windowCmd(state.maximized ? "restore" : "max");
    }

    // ---- page messages of the host: {code, msg, data} ----

    function onHostMessage(m) {
      if (!m || typeof m !== "object") return;
      const data = m.data;
      switch (Number(m.code)) {
        case PAGE.WND_STATE:
          state.maximized = String(m.msg) === "2";
          render();
          break;
        case PAGE.TASK_ADDED:
          if (data && data.path === PATHS.up) show("up", true);
          else show("down", true);
          break;
        case PAGE.DOWN_RUNNING:
          state.downRunning = data && Number.isFinite(Number(data.len)) ? Number(data.len) : views.running(state.downRows);
          render();
          refreshList("down");
          break;
        case PAGE.UP_RUNNING:
          state.upRunning = data && Number.isFinite(Number(data.len)) ? Number(data.len) : views.running(state.upRows);
          render();
          refreshList("up");
          break;
        case PAGE.FILE_INFO:
          onFileInfo(data);
          break;
        case PAGE.CHILD_JSON:
          if (data !== null && data !== undefined) handleItems(links.items(data));
          break;
        case PAGE.APP_ARGS:
          handleItems(links.fromAppArgs(data));
          break;
        default:
          break;
      }
    }

    return {
      state, start, stop, tick, show, refreshList, refreshLogin, refreshFolders,
      saveLogin, logout, addDownload, addUpload, paste, onHostMessage, onFileInfo,
      chooseFolder, pickFiles, unpick, action, clearFinished, openLink, windowCmd, toggleMax,
      setFolder: (f) => { state.folder = String(f); render(); },
    };
  }

  const api = { createApp, viewOf, PAGE, PATHS, REFRESH_MS };
  root.Tovaro = root.Tovaro || {};
  root.Tovaro.controller = api;
  if (typeof module !== "undefined" && module.exports) module.exports = api;
})(typeof window !== "undefined" ? window : globalThis);
