"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const util = require("../../webui/js/util.js");
const links = require("../../webui/js/links.js");

const ticket = { tid: "t1", tms: "1700000000000", sign: "s", downhost: "https://d.example", flname: "a.txt", flext: ".txt", flsz: 5 };
const login = { token: "tok", uid: "10000000001", times: "1700000000000", sign: "abc" };
const upreq = { uid: "10000000001", tid: "u1", fenlei: "0", amts: "0", uphost: "h", uphosts: "h", times: "1", sign: "s" };

test("escaping and formatting", () => {
  assert.equal(util.escapeHtml(`<img src=x onerror="a('b')">&`), "&lt;img src=x onerror=&quot;a(&#39;b&#39;)&quot;&gt;&amp;");
  assert.equal(util.escapeHtml(null), "");
  for (const [n, want] of [[0, "0 B"], [1023, "1023 B"], [1536, "1.50 KB"], [10 * 1048576, "10.0 MB"], [-1, "0 B"], ["x", "0 B"]]) {
    assert.equal(util.fmtSize(n), want, String(n));
  }
  assert.equal(util.percent(50, 200, 1), 25);
  assert.equal(util.percent(0, 0, 5), 100); // a finished empty file is whole
  assert.equal(util.percent(10, 0, 1), 0);
  assert.equal(util.percent(300, 200, 1), 100);
  assert.deepEqual(util.parseQuery("/dlg/upgrader?mustup=true&sha1s=ab%20c&x=1&x=2&bad=%E0"), { mustup: "true", sha1s: "ab c", x: "2" });
});

test("links carry sign-in records, tickets and upload requests", () => {
  const link = (type, data) => "tovaro://open?" + new URLSearchParams({ datas: JSON.stringify({ type, data }) });
  const cases = [
    [link("login", login), [{ kind: "login", record: login }]],
    [link("down", ticket), [{ kind: "down", record: ticket }]],
    [link("upload", upreq), [{ kind: "upload", record: upreq }]],
    [JSON.stringify(ticket), [{ kind: "down", record: ticket }]],
    [{ tns: ticket, loc: { name: "b.txt", downpath: "/tmp" } }, [{ kind: "down", record: ticket, loc: { name: "b.txt", downpath: "/tmp" } }]],
    [[login, ticket], [{ kind: "login", record: login }, { kind: "down", record: ticket }]],
    ["tovaro://open?downurl=https%3A%2F%2Fx.example%2Fa", [{ kind: "url", url: "https://x.example/a" }]],
    ["", []],
  ];
  for (const [value, want] of cases) assert.deepEqual(links.items(value), want, JSON.stringify(value));
  // What does not fit is reported, never dropped silently.
  for (const value of ["hello", "{not json", { a: 1 }, 5, { type: "login", data: ticket }]) {
    const got = links.items(value);
    assert.equal(got.length, 1, JSON.stringify(value));
    assert.equal(got[0].kind, "unknown", JSON.stringify(value));
  }
});

test("forwarded command lines (page code 105)", () => {
  const datas = JSON.stringify({ type: "down", data: ticket });
  assert.deepEqual(links.fromAppArgs({ code: "2", datas }), [{ kind: "down", record: ticket }]);
  assert.deepEqual(links.fromAppArgs({ code: "3", url: "https://x.example/f" }), [{ kind: "url", url: "https://x.example/f" }]);
  // Code 1: the arguments' JSON array as one JSON string; the program path is skipped.
  const args = JSON.stringify(["/usr/bin/tovaro", "tovaro://open?datas=" + encodeURIComponent(JSON.stringify(login))]);
  assert.deepEqual(links.fromAppArgs({ code: "1", datas: args }), [{ kind: "login", record: login }]);
  assert.deepEqual(links.fromAppArgs({ code: "1", datas: JSON.stringify(["/usr/bin/tovaro"]) }), []);
  assert.deepEqual(links.fromAppArgs({ code: "1", datas: "[broken" }), []);
  assert.deepEqual(links.fromAppArgs(null), []);
});
