// The local API as the page calls it. Every call resolves (never rejects) to
// {ok, status, text, data}: data is the parsed JSON of a JSON answer. Failed
// calls carry a readable message through errorMessage().
(function (root) {
  "use strict";

  const JSON_TYPE = "application/json; charset=utf-8";
  const NO_ROUTE = "本地服务没有这个接口";

  function createApi(fetchFn) {
    async function call(method, path, body, wantJson) {
      const init = { method, cache: "no-store", headers: {} };
      if (body !== undefined) {
        init.body = typeof body === "string" ? body : JSON.stringify(body);
        init.headers["Content-Type"] = JSON_TYPE;
      }
      let res;
      try {
        res = await fetchFn(path, init);
      } catch (e) {
        return { ok: false, status: 0, text: "无法连接本地服务:" + (e && e.message ? e.message : String(e)) };
      }
      let text = "";
      try {
        text = await res.text();
      } catch (e) {
        return { ok: false, status: res.status, text: "读取答复失败:" + (e && e.message ? e.message : String(e)) };
      }
      // Without its route a GET falls through to the page's files and gets
      // index.html: that is no answer of the API.
      const type = res.headers && typeof res.headers.get === "function" ? res.headers.get("Content-Type") || "" : "";
      if (/^text\/html/i.test(type)) return { ok: false, status: res.status, text: NO_ROUTE };
      const out = { ok: res.status === 200, status: res.status, text };
      if (out.ok && wantJson) {
        try {
          out.data = JSON.parse(text);
        } catch (e) {
          return { ok: false, status: res.status, text: "答复不是有效的 JSON" };
        }
      }
      return out;
    }
    const tid = (t) => ({ tid: String(t) });
    return {
      call,
      devInfo: () => call("GET", "/dev/info", undefined, true),
      loginGet: () => call("GET", "/login"),
      loginPut: (rec) => call("PUT", "/login", rec),
      loginDel: () => call("DELETE", "/login"),
      openUrl: (url) => call("POST", "/open/url", { url }),
      downPath: () => call("GET", "/down/path", undefined, true),
      downAdd: (tns, loc) => call("PUT", "/down/task", { tns, loc }),
      downList: () => call("GET", "/down/task", undefined, true),
      downRerun: (t) => call("PUT", "/down/taskre", tid(t)),
      downClears: (rmfl) => call("POST", "/down/clears", { rmfl: !!rmfl }),
      downDel: (t, rmfl) => call("POST", "/down/task/del", { tid: String(t), rmfl: !!rmfl }),
      downStop: (t) => call("POST", "/down/task/stop", tid(t)),
      downOpen: (t, isfile) => call("POST", "/down/task/open", { tid: String(t), isfile: !!isfile }),
      upAdd: (items) => call("PUT", "/upload/task", items),
      upList: () => call("GET", "/upload/task", undefined, true),
      upRerun: (t) => call("PUT", "/upload/taskre", tid(t)),
      upClears: () => call("POST", "/upload/clears"),
      upDel: (t) => call("POST", "/upload/task/del", tid(t)),
      upStop: (t) => call("POST", "/upload/task/stop", tid(t)),
      upOpen: (t, isfile) => call("POST", "/upload/task/open", { tid: String(t), isfile: !!isfile }),
      upgradeStart: () => call("POST", "/upgrade/startdown"),
      upgradeInfo: () => call("POST", "/upgrade/downinfo", undefined, true),
      upgradeExecute: () => call("POST", "/upgrade/execute"),
      upgradeCancel: (mustup) => call("POST", "/upgrade/cancel", { mustup: !!mustup }),
    };
  }

  // "<what>: <reason>" for a failed call. The core's own texts ("服务错误:...",
  // "下载配置失败:...", "签名错误") are already readable and are shown as they are.
  function errorMessage(res, what) {
    let reason;
    if (res.status === 0) {
      reason = res.text || "无法连接本地服务";
    } else if (res.text) {
      reason = res.text.length > 300 ? res.text.slice(0, 300) + "…" : res.text;
    } else {
      reason = "请求失败(状态 " + res.status + ")";
    }
    if (res.status === 404) reason = NO_ROUTE + "(" + reason + ")";
    return what ? what + ": " + reason : reason;
  }

  const api = { createApi, errorMessage };
  root.Tovaro = root.Tovaro || {};
  root.Tovaro.api = api;
  if (typeof module !== "undefined" && module.exports) module.exports = api;
})(typeof window !== "undefined" ? window : globalThis);
