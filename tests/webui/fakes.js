// Fakes for the page's modules: a local API answering from a table, a UI and
// a host that record what they are given, and timers that tests fire.
"use strict";

const { createApi } = require("../../webui/js/api.js");

// answers: {"GET /down/task": {status, body, type?} | (req) => {...}}; body
// objects are sent as JSON text. Unlisted calls answer 404 "Not found Path".
function fakeLocalApi(answers) {
  const calls = [];
  const fetchFn = async (path, init) => {
    const req = { method: init.method, path, body: init.body === undefined ? undefined : JSON.parse(init.body) };
    calls.push(req);
    let a = answers[init.method + " " + path];
    if (typeof a === "function") a = a(req);
    if (a instanceof Error) throw a;
    if (!a) a = { status: 404, body: "Not found Path" };
    const text = typeof a.body === "string" ? a.body : a.body === undefined ? "" : JSON.stringify(a.body);
    const type = a.type || (typeof a.body === "string" ? "text/plain; charset=utf-8" : "application/json; charset=utf-8");
    return { status: a.status, headers: { get: (n) => (n.toLowerCase() === "content-type" ? type : null) }, text: async () => text };
  };
  return { api: createApi(fetchFn), calls, answers };
}

function fakeUi() {
  return {
    errors: [],
    infos: [],
    paths: [],
    renders: 0,
    render() {
      this.renders += 1;
    },
    error(t) {
      this.errors.push(t);
    },
    info(t) {
      this.infos.push(t);
    },
    navigate(p) {
      this.paths.push(p);
    },
  };
}

function fakeHost() {
  return {
    posts: [],
    post(t) {
      this.posts.push(t);
    },
  };
}

function fakeTimers() {
  const t = {
    intervals: [],
    setInterval(fn, ms) {
      t.intervals.push({ fn, ms, on: true });
      return t.intervals.length;
    },
    clearInterval(id) {
      if (t.intervals[id - 1]) t.intervals[id - 1].on = false;
    },
    async fire() {
      for (const i of t.intervals) if (i.on) await i.fn();
    },
    active() {
      return t.intervals.filter((i) => i.on);
    },
  };
  return t;
}

// Lets pending promise chains run.
const settle = () => new Promise((r) => setImmediate(r));

module.exports = { fakeLocalApi, fakeUi, fakeHost, fakeTimers, settle };
