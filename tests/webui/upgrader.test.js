"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { createUpgrader, GRACE_POLLS } = require("../../webui/js/upgrader.js");
const { fakeLocalApi, fakeUi, fakeHost, fakeTimers } = require("./fakes.js");

function setup(query, answers) {
  const info = { run: false, len: 0, size: 0 };
  const local = fakeLocalApi(
    Object.assign(
      {
        "POST /upgrade/downinfo": () => ({ status: 200, body: info }),
        "POST /upgrade/startdown": { status: 200, body: "ok" },
        "POST /upgrade/execute": { status: 200, body: "ok" },
        "POST /upgrade/cancel": { status: 200, body: "ok" },
      },
      answers || {}
    )
  );
  const ui = fakeUi();
  const host = fakeHost();
  const timers = fakeTimers();
  const dlg = createUpgrader({ api: local.api, ui, host, timers, query });
  const calls = (key) => local.calls.filter((c) => c.method + " " + c.path === key);
  return { info, local, ui, host, timers, dlg, calls };
}

test("download, progress, install", async () => {
  const t = setup({ mustup: "false", sha1s: "ab", extion: "zip", uninsex: "false" });
  await t.dlg.start();
  assert.deepEqual(t.host.posts, ["vue:onload"]);
  assert.equal(t.dlg.state.phase, "idle");
  await t.dlg.download();
  assert.equal(t.calls("POST /upgrade/startdown").length, 1);
  Object.assign(t.info, { run: true, len: 25, size: 100 });
  await t.timers.fire();
  assert.equal(t.dlg.state.phase, "downloading");
  assert.equal(t.dlg.state.percent, 25);
  Object.assign(t.info, { run: false, len: 100 });
  await t.timers.fire();
  assert.equal(t.dlg.state.phase, "ready");
  assert.equal(t.timers.active().length, 0);
  await t.dlg.install();
  assert.equal(t.dlg.state.phase, "installing");
  assert.equal(t.calls("POST /upgrade/execute").length, 1);
  assert.deepEqual(t.ui.errors, []);
});

test("a download that stops short is reported, and can be retried", async () => {
  const t = setup({ mustup: "false" });
  await t.dlg.start();
  await t.dlg.download();
  Object.assign(t.info, { run: true, len: 10, size: 100 });
  await t.timers.fire();
  t.info.run = false;
  for (let i = 0; i < GRACE_POLLS; i += 1) await t.timers.fire();
  assert.equal(t.dlg.state.phase, "failed");
  assert.deepEqual(t.ui.errors, ["升级包下载未完成，请重试"]);
  await t.dlg.download();
  assert.equal(t.dlg.state.phase, "downloading");
});

test("errors of the upgrade routes are shown; a running download is followed", async () => {
  const t = setup({ mustup: "false" }, {
    "POST /upgrade/execute": { status: 500, body: "服务错误:未下载升级包" },
    "POST /upgrade/startdown": { status: 500, body: "服务错误:is start" },
  });
  await t.dlg.install();
  assert.deepEqual(t.ui.errors, ["安装升级: 服务错误:未下载升级包"]);
  await t.dlg.download(); // "is start": one is already running
  assert.equal(t.dlg.state.phase, "downloading");
  assert.equal(t.ui.errors.length, 1);
});

test("later and cancel", async () => {
  const opt = setup({ mustup: "false" });
  await opt.dlg.later();
  assert.deepEqual(opt.calls("POST /upgrade/cancel").map((c) => c.body), [{ mustup: false }]);
  assert.equal(opt.host.posts.at(-1), "wnd:close");

  // A mandatory update: cancelling tells the core, which ends the program.
  const must = setup({ mustup: "true" });
  await must.dlg.cancel();
  assert.deepEqual(must.calls("POST /upgrade/cancel").map((c) => c.body), [{ mustup: true }]);
  assert.equal(must.dlg.state.phase, "closing");
  assert.ok(!must.host.posts.includes("wnd:close"));
});
