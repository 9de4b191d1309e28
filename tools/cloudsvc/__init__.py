"""The local stand-in of the cloud service (standard library only).

server    the HTTP/1.1 server: request log, faults, control endpoint, body writer
download  GET /app/down/download (task downloads by ticket)
uploads   the four upload endpoints, received bytes kept on disk
packages  the version check and the package downloads
records   service key, signs, tickets, upload requests, sign-in records, links
netbits   TLS, port file, the tests' byte pattern
texts     the stand-in's own message texts
"""
