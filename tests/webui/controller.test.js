"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { createApp } = require("../../webui/js/controller.js");
const { fakeLocalApi, fakeUi, fakeHost, fakeTimers, settle } = require("./fakes.js");

const ticket = { tid: "t1", tms: "1", sign: "s", downhost: "https://d.example", flname: "a.txt", flext: ".txt", flsz: 5 };
const login = { token: "tok", uid: "10000000001", times: "1700000000000", sign: "abc" };
const upreq = { uid: "10000000001", tid: "u1", fenlei: "0", amts: "0", uphost: "h", uphosts: "h", times: "1", sign: "s" };
const row = { tid: "t1", name: "a.txt", path: "/d/a.txt", flext: ".txt", flsz: 5, flexsit: false, status: 1, result: null, downsz: 1, speedln: 1 };

function setup(extra) {
  const local = fakeLocalApi(
    Object.assign(
      {
        "GET /login": { status: 511, body: "token err" },
        "GET /dev/info": { status: 200, body: { id: "dev1", times: "1", token: "x", versions: "0.4.15" } },
        "GET /down/path": { status: 200, body: { defpth: "桌面", list: ["桌面", "我的下载(\\Downloads)"] } },
        "GET /down/task": { status: 200, body: [row] },
        "GET /upload/task": { status: 500, body: "服务错误:no token" },
        "PUT /down/task": { status: 200, body: "ok" },
        "PUT /login": { status: 200, body: "ok" },
        "PUT /upload/task": { status: 200, body: "ok" },
      },
      extra || {}
    )
  );
  const ui = fakeUi();
  const host = fakeHost();
  const timers = fakeTimers();
  const app = createApp({ api: local.api, ui, host, timers });
  const calls = (key) => local.calls.filter((c) => c.method + " " + c.path === key);
  return { local, ui, host, timers, app, calls };
}

test("start loads the page state, polls every second and reports onload once", async () => {
  const t = setup();
  await t.app.start("/download");
  assert.deepEqual(t.host.posts, ["vue:onload"]);
  assert.equal(t.app.state.view, "down");
  assert.equal(t.app.state.signedIn, false); // 511 "token err" is the signed-out answer, not an error
  assert.deepEqual(t.app.state.devinfo, { id: "dev1", versions: "0.4.15", times: "1" });
  assert.equal(t.app.state.folder, "桌面");
  assert.deepEqual(t.app.state.downRows, [row]);
  assert.deepEqual(t.timers.active().map((i) => i.ms), [1000]);
  await t.timers.fire();
  assert.equal(t.calls("GET /down/task").length, 2);
  await t.app.start("/download");
  assert.deepEqual(t.host.posts, ["vue:onload"]);
  assert.equal(t.timers.active().length, 1);
  assert.deepEqual(t.ui.errors, []);
});

test("forwarded links sign in and add a download into the chosen folder", async () => {
  const t = setup();
  await t.app.start("/");
  t.app.chooseFolder();
  assert.equal(t.host.posts.at(-1), "wnd:selectfolder");
  t.app.onHostMessage({ code: 102, msg: "", data: { code: 2, name: "dl", path: "/home/u/dl" } });
  const datas = (type, data) => JSON.stringify({ type, data });
  t.app.onHostMessage({ code: 105, msg: "send web2msg", data: { code: "2", datas: datas("login", login) } });
  t.app.onHostMessage({ code: 105, msg: "send web2msg", data: { code: "2", datas: datas("down", ticket) } });
  await settle();
  await settle();
  assert.deepEqual(t.calls("PUT /login").map((c) => c.body), [login]);
  assert.deepEqual(t.calls("PUT /down/task").map((c) => c.body), [{ tns: ticket, loc: { name: "a.txt", downpath: "/home/u/dl" } }]);
  assert.deepEqual(t.ui.errors, []);
});

test("page codes: task added, running counts and window state", async () => {
  const t = setup({ "GET /upload/task": { status: 200, body: [] } });
  await t.app.start("/download");
  t.app.onHostMessage({ code: 100, msg: "send web2msg", data: { path: "/upload" } });
  await settle();
  assert.deepEqual(t.ui.paths, ["/upload"]);
  assert.equal(t.app.state.view, "up");
  assert.equal(t.calls("GET /upload/task").length, 1);

  const before = t.calls("GET /down/task").length;
  t.app.onHostMessage({ code: 101, msg: "send web2msg", data: { len: 3 } });
  t.app.onHostMessage({ code: 103, msg: "send web2msg", data: { len: 2 } });
  await settle();
  assert.equal(t.app.state.downRunning, 3);
  assert.equal(t.app.state.upRunning, 2);
  assert.equal(t.calls("GET /down/task").length, before + 1);

  t.app.onHostMessage({ code: 1, msg: "2", data: null });
  t.app.toggleMax();
  t.app.onHostMessage({ code: 1, msg: "1", data: null });
  t.app.toggleMax();
  assert.deepEqual(t.host.posts.slice(-2), ["wnd:restore", "wnd:max"]);
  t.app.onHostMessage("not an envelope");
  t.app.onHostMessage({ code: 999 });
});

test("every failed answer becomes a readable message", async () => {
  const t = setup({
    "POST /down/task/stop": { status: 511, body: "下载配置失败:未找到下载任务实例" },
    "POST /down/clears": new Error("connection refused"),
    "PUT /down/task": { status: 500, body: "服务错误:无法创建下载目录，请换个路径试试" },
    "GET /login": { status: 500, body: "服务错误:app get kvdb err" },
  });
  await t.app.start("/upload");
  assert.equal(t.app.state.upError, "上传列表: 服务错误:no token");
  assert.ok(t.ui.errors.includes("读取登录状态: 服务错误:app get kvdb err"));
  await t.app.action("down", "stop", "t9");
  await t.app.clearFinished("down", true);
  await t.app.addDownload(ticket);
  await t.app.paste("what is this");
  await t.app.action("down", "open", "t1"); // no such answer: 404 from the router
  assert.deepEqual(t.ui.errors.slice(1), [
    "停止: 下载配置失败:未找到下载任务实例",
    "清除已完成: 无法连接本地服务:connection refused",
    "添加下载: 服务错误:无法创建下载目录，请换个路径试试",
    "无法识别的内容:what is this",
    "打开: 本地服务没有这个接口(Not found Path)",
  ]);
  assert.deepEqual(t.calls("POST /down/task/stop").map((c) => c.body), [{ tid: "t9" }]);
  assert.deepEqual(t.calls("POST /down/task/open").map((c) => c.body), [{ tid: "t1", isfile: true }]);
});

test("an upload request waits for its file, then goes out with the file's name, path and size", async () => {
  const t = setup({ "GET /upload/task": { status: 200, body: [] } });
  await t.app.start("/download");
  t.app.onHostMessage({ code: 105, msg: "send web2msg", data: { code: "2", datas: JSON.stringify({ type: "upload", data: upreq }) } });
  await settle();
  assert.equal(t.calls("PUT /upload/task").length, 0);
  t.app.onHostMessage({ code: 102, msg: "", data: { code: 1, name: "b.bin", ext: "bin", size: 42, path: "/home/u/b.bin" } });
  t.app.onHostMessage({ code: 102, msg: "", data: { code: 13, path: "/nope" } });
  await settle();
  assert.deepEqual(t.calls("PUT /upload/task").map((c) => c.body), [[Object.assign({}, upreq, { name: "b.bin", path: "/home/u/b.bin", size: 42 })]]);
  assert.equal(t.app.state.view, "up"); // a dropped file shows the upload list
  assert.deepEqual(t.app.state.files, []);
  assert.deepEqual(t.ui.errors, ["无法读取文件信息:/nope"]);

  // The folder picker left without a choice, then a file and a folder dropped:
  // both are for uploading, the download folder stays.
  t.app.chooseFolder();
  t.app.onHostMessage({ code: 102, msg: "", data: { code: 1, name: "d", size: 1, path: "/d" } });
  t.app.onHostMessage({ code: 102, msg: "", data: { code: 2, name: "dir", path: "/dir" } });
  assert.equal(t.app.state.folder, "桌面");
  assert.deepEqual(t.app.state.files.map((f) => f.path), ["/d", "/dir"]);
  t.app.unpick(0);
  t.app.unpick(0);

  // A request that names its file is queued at once.
  await t.app.paste(JSON.stringify(Object.assign({}, upreq, { tid: "u2", name: "c", path: "/c", size: 1 })));
  assert.equal(t.calls("PUT /upload/task").length, 2);
});

test("an API path without its route (the page's index comes back) is no answer", async () => {
  const t = setup({
    "GET /login": { status: 200, body: "<!doctype html>", type: "text/html; charset=utf-8" },
    "GET /down/task": { status: 200, body: "<!doctype html>", type: "text/html; charset=utf-8" },
  });
  await t.app.start("/download");
  assert.equal(t.app.state.signedIn, false);
  assert.ok(t.ui.errors.includes("读取登录状态: 本地服务没有这个接口"));
  assert.equal(t.app.state.downError, "下载列表: 本地服务没有这个接口");
});
