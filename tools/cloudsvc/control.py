"""The control endpoint, /_ctl/{name} (not logged, never faulted):

  GET    ping                    {"port": P}
  GET    log                     the request log: [{seq, method, target, host, headers, time}]
  DELETE log                     clears it
  POST   faults                  a fault object or an array of them -> {"ids": [...]}
  GET    faults                  the faults still armed
  DELETE faults                  clears every fault
  POST   version                 {"app": {"file": NAME, ...}|null, "ui": ..., "mustup": bool}
  GET    ticket?file=REL[&downhost=URL]      a download ticket of root/files/REL
  POST   upreq {"path", "uphosts", "uid"?, "size"?, "name"?}   a signed upload request
  GET    signin[?uid=&token=]    a sign-in record (needs the token salt)
"""
from . import records


def _body(h):
    v = h.read_json()
    if v is None:
        raise ValueError("body is no JSON")
    return v


def register(svc, salt=None):
    log, faults = svc.log, svc.faults

    def add_faults(h, q):
        v = _body(h)
        return {"ids": faults.add(v if isinstance(v, list) else [v])}

    def clear_faults(h, q):
        faults.clear()
        return {"ok": True}

    def clear_log(h, q):
        log.clear()
        return {"ok": True}

    def version(h, q):
        svc.offer.set(svc.root, _body(h))
        return svc.offer.get()

    def ticket(h, q):
        return records.make_ticket(svc.root, q["file"], q.get("downhost") or svc.base_url(h))

    def upreq(h, q):
        v = _body(h)
        return records.make_upreq(svc.root, v["path"], v.get("uphosts") or svc.base_url(h),
                                  uid=v.get("uid", "10000000001"), size=v.get("size"), name=v.get("name"))

    def signin(h, q):
        if not salt:
            raise ValueError("no token salt configured")
        return records.make_signin(salt, uid=q.get("uid") or "10000000001", token=q.get("token"))

    svc.control("GET", "ping", lambda h, q: {"port": svc.port})
    svc.control("GET", "log", lambda h, q: log.list())
    svc.control("DELETE", "log", clear_log)
    svc.control("POST", "faults", add_faults)
    svc.control("GET", "faults", lambda h, q: faults.view())
    svc.control("DELETE", "faults", clear_faults)
    svc.control("POST", "version", version)
    svc.control("GET", "ticket", ticket)
    svc.control("POST", "upreq", upreq)
    svc.control("GET", "signin", signin)
