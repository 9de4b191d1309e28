// What a forwarded link, a dialog's message or a pasted text carries: a
// sign-in record, a download ticket or an upload request. Links are
// SCHEME://HOST?datas=JSON (JSON is {"type":"login"|"down"|"upload","data":...}
// or the bare record) or SCHEME://HOST?downurl=ADDRESS.
(function (root) {
  "use strict";

  const util = root.Tovaro && root.Tovaro.util ? root.Tovaro.util : require("./util.js");

  const LOGIN_KEYS = ["token", "uid", "times", "sign"];
  const TICKET_KEYS = ["tid", "tms", "sign", "downhost", "flname", "flext", "flsz"];
  const UPREQ_KEYS = ["uid", "tid", "fenlei", "amts", "uphost", "uphosts", "times", "sign"];
  const TYPES = { login: "login", down: "down", download: "down", upload: "upload", up: "upload" };

  const hasAll = (o, keys) => keys.every((k) => Object.prototype.hasOwnProperty.call(o, k));
  const isObj = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

  function ofRecord(o) {
    if (isObj(o.tns) && isObj(o.loc) && hasAll(o.tns, TICKET_KEYS)) return { kind: "down", record: o.tns, loc: o.loc };
    if (hasAll(o, TICKET_KEYS)) return { kind: "down", record: o };
    if (hasAll(o, UPREQ_KEYS)) return { kind: "upload", record: o };
    if (hasAll(o, LOGIN_KEYS)) return { kind: "login", record: o };
    return null;
  }

  // The items a value carries, in order; what is not recognised comes back as
  // {kind:"unknown", text}.
  function items(value) {
    if (typeof value === "string") {
      const t = value.trim();
      if (!t) return [];
      if (t[0] === "{" || t[0] === "[" || t[0] === '"') {
        let parsed;
        try {
          parsed = JSON.parse(t);
        } catch (e) {
          return [{ kind: "unknown", text: t }];
        }
        return items(parsed);
      }
      if (/^[a-zA-Z][a-zA-Z0-9+.-]*:/.test(t) && t.indexOf("?") >= 0) return fromQuery(util.parseQuery(t), t);
      return [{ kind: "unknown", text: t }];
    }
    if (Array.isArray(value)) return value.flatMap(items);
    if (!isObj(value)) return [{ kind: "unknown", text: JSON.stringify(value) }];
    if (typeof value.type === "string" && Object.prototype.hasOwnProperty.call(value, "data")) {
      const want = TYPES[value.type.toLowerCase()];
      const got = items(value.data);
      return got.map((it) => (want && it.kind !== want && it.kind !== "unknown" ? { kind: "unknown", text: JSON.stringify(value) } : it));
    }
    const it = ofRecord(value);
    return [it || { kind: "unknown", text: JSON.stringify(value) }];
  }

  function fromQuery(q, text) {
    const out = [];
    if (Object.prototype.hasOwnProperty.call(q, "datas")) out.push(...items(q.datas));
    if (Object.prototype.hasOwnProperty.call(q, "downurl")) out.push({ kind: "url", url: q.downurl });
    return out.length ? out : [{ kind: "unknown", text }];
  }

  // The data of page code 105 (a forwarded command line).
  function fromAppArgs(data) {
    if (!isObj(data)) return [];
    const code = String(data.code);
    if (code === "2") return items(data.datas === undefined ? "" : data.datas);
    if (code === "3") return typeof data.url === "string" && data.url ? [{ kind: "url", url: data.url }] : [];
    if (code === "1") {
      let args;
      try {
        args = typeof data.datas === "string" ? JSON.parse(data.datas) : data.datas;
      } catch (e) {
        return [];
      }
      if (!Array.isArray(args)) return [];
      // The program path comes first; the remaining arguments may carry links.
      return args.slice(1).filter((a) => typeof a === "string" && a.trim()).flatMap(items);
    }
    return [];
  }

  const api = { items, fromAppArgs };
  root.Tovaro = root.Tovaro || {};
  root.Tovaro.links = api;
  if (typeof module !== "undefined" && module.exports) module.exports = api;
})(typeof window !== "undefined" ? window : globalThis);
