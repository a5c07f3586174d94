#!/usr/bin/env python3
"""Demo origin for Kelvara POS: stands in for the hosted cashier application.

Serves over https on localhost with a self-signed certificate (see demo/cert.sh):

  production origin  https://localhost:PORT        /favicon.ico, /kasir (the demo till), /kasir/alat (a console
                                                    of every command), /pos/desktop-login, /pos/unduh, their
                                                    scripts under /js/ and pictures under /img/, the update
                                                    manifest /pos-desktop/latest.json (with --updates, that
                                                    folder's files; else one that offers nothing), and a few
                                                    pages the window tests use
  second origin      https://localhost:SECOND_PORT  another origin of the same host (access tests)
  plain http         http://localhost:HTTP_PORT     the same host without TLS (access tests)

With port 0 a free port is chosen. Once listening it prints one line "ready PORT SECOND_PORT HTTP_PORT".
Python 3 standard library only.
"""

import argparse
import html
import json
import pathlib
import re
import ssl
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = pathlib.Path(__file__).resolve().parent
PAGES = HERE / "pages"

# Static files by path. Names are matched whole, so no request can reach outside demo/pages.
PAGE_ROUTES = {
    "/kasir": "kasir.html",
    "/kasir/alat": "alat.html",
    "/pos/desktop-login": "desktop-login.html",
    "/pos/unduh": "unduh.html",
}
ASSET_ROUTES = [
    (re.compile(r"/js/([A-Za-z0-9_-]+\.js)"), "js", "text/javascript; charset=utf-8"),
    (re.compile(r"/img/([A-Za-z0-9_-]+\.png)"), "img", "image/png"),
    (re.compile(r"/img/([A-Za-z0-9_-]+\.svg)"), "img", "image/svg+xml"),
]
# An update server's files (scripts/run --update-demo): /pos-desktop/<name> for the files directly
# in this folder, names matched whole.
UPDATES = None
# Without them, the manifest a demo build checks for updates (its default update address is on the
# demo origin): a release older than every build, so the check ends quietly in "up to date".
NO_UPDATE_MANIFEST = json.dumps({
    "version": "0.0.0",
    "notes": "Server demo tidak menerbitkan pembaruan.",
    "url": "https://localhost/pos-desktop/none.tar.gz",
    "signature": "none",
})

# The QR code library the till draws receipt codes with, from Debian's node-qrcode-generator;
# without it receipts carry no code.
QR_LIBRARY = pathlib.Path("/usr/share/javascript/qrcode-generator/qrcode.js")
# Shown while a page's own file is not there yet.
PLACEHOLDERS = {
    "/pos/desktop-login": ("Masuk", "<h1>Masuk ke Kelvara POS</h1><p>Halaman masuk (contoh).</p>"),
    "/pos/unduh": ("Unduh", "<h1>Unduh Kelvara POS</h1><p>Penginstal terbaru (contoh).</p>"),
}


def page(title, body, script=""):
    return (
        "<!doctype html><html lang=\"id\"><head><meta charset=\"utf-8\">"
        f"<title>{html.escape(title)}</title></head><body>{body}"
        + (f"<script>{script}</script>" if script else "")
        + "</body></html>"
    )


class Handler(BaseHTTPRequestHandler):
    server_version = "KelvaraDemo/1"
    role = "prod"  # set per server: prod, second, http
    ports = {}

    def log_message(self, fmt, *args):  # quiet unless asked
        if self.server.verbose:
            super().log_message(fmt, *args)

    def send(self, status, body, content_type="text/html; charset=utf-8", headers=None):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        for key, value in (headers or {}).items():
            self.send_header(key, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        parsed = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(parsed.query)
        path = parsed.path
        routes = {
            "prod": self.prod_routes,
            "second": self.second_routes,
            "http": self.second_routes,
        }[self.role]
        routes(path, query)

    # ---- production origin ----
    def prod_routes(self, path, query):
        if path == "/favicon.ico":
            # Any response will do: the start page only tells reachable from unreachable.
            return self.send(204, b"", "image/vnd.microsoft.icon")
        if path in PAGE_ROUTES:
            file = PAGES / PAGE_ROUTES[path]
            if file.is_file():
                return self.send(200, file.read_bytes())
            if path in PLACEHOLDERS:
                return self.send(200, page(*PLACEHOLDERS[path]))
            return self.send(404, page("Tidak ditemukan", "<p>404</p>"))
        if path == "/pos-desktop/latest.json" and UPDATES is None:
            return self.send(200, NO_UPDATE_MANIFEST, "application/json")
        if path.startswith("/pos-desktop/") and UPDATES is not None:
            name = path[len("/pos-desktop/"):]
            files = {entry.name: entry for entry in UPDATES.iterdir() if entry.is_file()}
            if name in files:
                kind = "application/json" if name.endswith(".json") else "application/octet-stream"
                return self.send(200, files[name].read_bytes(), kind)
            return self.send(404, b"", "text/plain")
        if path == "/js/lib/qrcode.js":
            if QR_LIBRARY.is_file():
                return self.send(200, QR_LIBRARY.read_bytes(), "text/javascript; charset=utf-8")
            return self.send(404, b"", "text/plain")
        for pattern, folder, content_type in ASSET_ROUTES:
            match = pattern.fullmatch(path)
            if match:
                file = PAGES / folder / match.group(1)
                if file.is_file():
                    return self.send(200, file.read_bytes(), content_type)
                return self.send(404, b"", "text/plain")
        if path == "/blank":
            return self.send(200, page(query.get("title", ["blank"])[0], "<p>blank</p>"))
        if path == "/frame-host":
            # A production page that embeds another page in an iframe (access tests).
            src = query.get("src", [""])[0]
            collect = "window.frameReports = []; addEventListener('message', function (e) { frameReports.push(e.data); });"
            return self.send(200, page("frame-host", f"<script>{collect}</script>"
                                                     f"<iframe id=\"f\" src=\"{html.escape(src)}\"></iframe>"))
        if path == "/download":
            return self.send(200, b"receipt,42\n", "text/csv",
                             {"Content-Disposition": "attachment; filename=\"laporan.csv\""})
        if path == "/download-broken":
            # Promises more bytes than it sends, then closes: the transfer fails.
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Disposition", "attachment; filename=\"rusak.bin\"")
            self.send_header("Content-Length", "100000")
            self.end_headers()
            self.wfile.write(b"x" * 10)
            self.wfile.flush()
            self.close_connection = True
            return
        if path == "/hang-up":
            # Window tests: the server hangs up without an answer, as one going away would.
            self.close_connection = True
            return
        if path == "/bench":
            # Cross-origin isolated, so that performance.now() ticks finely for round-trip timing.
            return self.send(200, page("bench", "<p>bench</p>"), headers={
                "Cross-Origin-Opener-Policy": "same-origin", "Cross-Origin-Embedder-Policy": "require-corp"})
        if path == "/status":
            return self.send(500, page("error", "<p>server error</p>"))
        if path == "/redirect":
            # Window tests: a production address that sends the loader elsewhere.
            return self.send(302, b"", "text/plain", {"Location": query.get("to", ["/"])[0]})
        if path == "/attack":
            # Window tests: a production page with the given markup and, optionally, a
            # Content-Security-Policy header (a hostile or broken page of the production origin).
            headers = {"Content-Security-Policy": query["csp"][0]} if "csp" in query else None
            return self.send(200, "<!doctype html><meta charset=\"utf-8\">" + query.get("html", [""])[0],
                             headers=headers)
        return self.send(404, page("Tidak ditemukan", "<p>404</p>"))

    # ---- second origin and plain http ----
    def second_routes(self, path, query):
        if path == "/favicon.ico":
            return self.send(204, b"", "image/vnd.microsoft.icon")
        if path == "/frame":
            # Calls app_info from inside an iframe and reports the outcome to the embedding page.
            script = (
                "var ipc = window.__KELVARA_IPC__;"
                "function report(r){ parent.postMessage(JSON.stringify(r), '*'); }"
                "if (!ipc) report({error: 'no IPC'}); else ipc.invoke('app_info', {})"
                ".then(function(v){ report({value: v}); }, function(e){ report({error: String(e)}); });"
            )
            return self.send(200, page("frame", "<p>frame</p>", script))
        return self.send(200, page(self.role, f"<p>{self.role} origin</p>"))


def serve(role, port, context, verbose):
    handler = type(f"{role.title()}Handler", (Handler,), {"role": role})
    server = ThreadingHTTPServer(("127.0.0.1", port), handler)
    server.daemon_threads = True
    server.verbose = verbose
    if context is not None:
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cert", default=str(HERE / ".cert" / "cert.pem"))
    parser.add_argument("--key", default=str(HERE / ".cert" / "key.pem"))
    parser.add_argument("--port", type=int, default=8443)
    parser.add_argument("--second-port", type=int, default=8444)
    parser.add_argument("--http-port", type=int, default=8080)
    parser.add_argument("--verbose", action="store_true")
    parser.add_argument("--updates", help="serve this folder's files as /pos-desktop/<name>")
    args = parser.parse_args()
    global UPDATES
    UPDATES = pathlib.Path(args.updates) if args.updates else None

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    prod = serve("prod", args.port, context, args.verbose)
    second = serve("second", args.second_port, context, args.verbose)
    plain = serve("http", args.http_port, None, args.verbose)
    print("ready", prod.server_address[1], second.server_address[1], plain.server_address[1], flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
