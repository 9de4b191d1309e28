"""Every message text the stand-in answers with, in one place (tests compare
against these)."""

OK = None  # "msg" of a successful envelope

BAD_SIGN = "sign err"
NO_FILE = "no such file"
NO_ROUTE = "no route"
BAD_JSON = "bad json body"
BAD_PARAM = "param err"
NO_SLOT = "no such upload"
CHUNKED_REFUSED = "chunked request body refused"
LENGTH_REQUIRED = "content-length required"
LENGTH_MISMATCH = "content-length mismatch"
SLOT_BUSY = "upload busy"
CHECK_MISMATCH = "sha1 mismatch"
CHECK_INCOMPLETE = "upload incomplete"
FAULT_STATUS = "fault"
BAD_FAULT = "bad fault"
NO_PACKAGE = "no such package"
