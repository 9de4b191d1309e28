"use strict";
// The package's own files: the page refers to them by absolute paths without
// query strings, loads nothing from outside, and uses only endings the
// router gives a content type.
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");

const root = path.join(__dirname, "..", "..", "webui");

function files(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => (e.isDirectory() ? files(path.join(dir, e.name)) : [path.join(dir, e.name)]));
}

test("index.html refers only to files of the package", () => {
  const html = fs.readFileSync(path.join(root, "index.html"), "utf8");
  const refs = [...html.matchAll(/\b(?:src|href)="([^"]*)"/g)].map((m) => m[1]);
  assert.ok(refs.length >= 3);
  for (const ref of refs) {
    if (ref === "data:,") continue;
    if (ref === "/download" || ref === "/upload") continue; // the page's own views
    assert.match(ref, /^\/[^?#]*$/, ref);
    assert.ok(fs.existsSync(path.join(root, ref)), ref + " is in the package");
  }
});

test("no external resources and only served file types", () => {
  for (const f of files(root)) {
    assert.match(f, /\.(html|js|css|ico)$/, f);
    const text = fs.readFileSync(f, "utf8");
    assert.doesNotMatch(text, /(?:src|href)\s*=\s*["']?(?:https?:)?\/\//i, f);
    assert.doesNotMatch(text, /@import|url\(\s*["']?(?:https?:)?\/\//i, f);
  }
});

test("every element the page script looks up is in index.html", () => {
  const html = fs.readFileSync(path.join(root, "index.html"), "utf8");
  const ids = new Set([...html.matchAll(/\bid="([^"]+)"/g)].map((m) => m[1]));
  const main = fs.readFileSync(path.join(root, "js", "main.js"), "utf8");
  const used = [...main.matchAll(/\$\("([^"]+)"\)/g)].map((m) => m[1]);
  assert.ok(used.length > 10);
  for (const id of used) assert.ok(ids.has(id), "#" + id);
});
