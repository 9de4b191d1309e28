"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const views = require("../../webui/js/views.js");

const row = (over) =>
  Object.assign({ tid: "t1", name: "a.txt", path: "/d/a.txt", flext: ".txt", flsz: 200, flexsit: false, status: 1, result: null, downsz: 50, upnsz: 0, speedln: 2048 }, over);
const acts = (html) => [...html.matchAll(/data-act="([a-z]+)"/g)].map((m) => m[1]);

test("a download row shows progress, speed, status and result", () => {
  const html = views.row("down", row({}));
  assert.match(html, /width:25%/);
  assert.match(html, /50 B \/ 200 B/);
  assert.match(html, /2\.00 KB\/s/);
  assert.match(html, /进行中/);
  assert.deepEqual(acts(html), ["stop", "del", "delfile"]);

  const failed = views.row("down", row({ status: 7, result: "sha1 match err", speedln: 999 }));
  assert.doesNotMatch(failed, /KB\/s/); // speed only while running
  assert.match(failed, /失败/);
  assert.match(failed, /sha1 match err/);
  assert.deepEqual(acts(failed), ["rerun", "del", "delfile"]);

  const done = views.row("down", row({ status: 5, flexsit: true, downsz: 200 }));
  assert.match(done, /width:100%/);
  assert.deepEqual(acts(done), ["rerun", "open", "folder", "del", "delfile"]);
});

test("an upload row counts upnsz and offers the web view when finished", () => {
  const html = views.row("up", row({ status: 5, upnsz: 200, downsz: 0, flexsit: true }));
  assert.match(html, /200 B \/ 200 B/);
  assert.deepEqual(acts(html), ["rerun", "open", "view", "del"]);
});

test("texts from rows are escaped", () => {
  const html = views.list("down", [row({ name: "<script>x</script>", tid: 'a"b', result: "<b>", path: '"><i>' })]);
  assert.doesNotMatch(html, /<script>|<b>|<i>/);
  assert.match(html, /data-tid="a&quot;b"/);
});

test("empty lists and running counts", () => {
  assert.match(views.list("down", []), /没有下载任务/);
  assert.match(views.list("up", null), /没有上传任务/);
  assert.equal(views.running([row({}), row({ status: 5 }), row({ status: 1 })]), 2);
  assert.match(views.pending([{ name: "<x>", path: "/p", size: 3 }]), /&lt;x&gt;/);
});
