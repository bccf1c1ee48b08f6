#!/usr/bin/env python3
"""A fake Microsoft identity platform and Graph profile on 127.0.0.1 (HTTPS).

    python3 fake_identity.py --tls-dir DIR --log LOG.jsonl

Prints "PORT <n>" once it listens. Stops on SIGTERM.

GET  /common/oauth2/v2.0/authorize  records the challenge, state and
     redirect address, then 302s to <redirect>/?code=<escaped code>&state=<state>
POST /common/oauth2/v2.0/token      checks the form: the code it issued,
     S256(code_verifier) equal to the recorded challenge, the redirect
     address and the scope; answers a token set, else 400 invalid_grant
GET  /v1.0/me                       the profile for the issued access token

Every request is logged as one JSON line (path, the parsed query or form).
"""
import argparse
import base64
import hashlib
import json
import secrets
import signal
import ssl
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, quote, urlsplit

# A code with the characters that need escaping on the way.
CODE_STEM = "M.C5_BAY.2+xy/Z="


class State:
    log_path = ""
    sessions = {}  # code -> {challenge, redirect, state}
    tokens = {}    # access token -> profile


def log(entry):
    with open(State.log_path, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")


def s256(verifier):
    return base64.urlsafe_b64encode(hashlib.sha256(verifier.encode("ascii")).digest()).decode("ascii").rstrip("=")


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, payload, headers=None):
        body = json.dumps(payload).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urlsplit(self.path)
        query = parse_qs(url.query, keep_blank_values=True)
        log({"method": "GET", "path": url.path, "query": query, "auth": self.headers.get("Authorization", "")})
        if url.path == "/common/oauth2/v2.0/authorize":
            code = CODE_STEM + secrets.token_hex(4)
            redirect = query.get("redirect_uri", [""])[0]
            State.sessions[code] = {"challenge": query.get("code_challenge", [""])[0], "redirect": redirect,
                                    "method": query.get("code_challenge_method", [""])[0]}
            location = redirect.rstrip("/") + "/?code=" + quote(code, safe="") + "&state=" + quote(query.get("state", [""])[0], safe="")
            self.send_response(302)
            self.send_header("Location", location)
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif url.path == "/v1.0/me":
            token = self.headers.get("Authorization", "").removeprefix("Bearer ")
            if token in State.tokens:
                self.answer(200, State.tokens[token])
            else:
                self.answer(401, {"error": {"code": "InvalidAuthenticationToken"}})
        else:
            self.answer(404, {"error": "not_found"})

    def do_POST(self):
        url = urlsplit(self.path)
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length).decode("utf-8", "replace")
        form = parse_qs(raw, keep_blank_values=True)
        log({"method": "POST", "path": url.path, "form": form, "raw": raw,
             "type": self.headers.get("Content-Type", "")})
        if url.path != "/common/oauth2/v2.0/token":
            return self.answer(404, {"error": "not_found"})
        one = lambda k: form.get(k, [""])[0]
        session = State.sessions.pop(one("code"), None)
        ok = (session is not None and session["method"] == "S256" and s256(one("code_verifier")) == session["challenge"]
              and one("redirect_uri") == session["redirect"] and one("grant_type") == "authorization_code"
              and one("scope") == "user.read mail.readwrite offline_access")
        if not ok:
            return self.answer(400, {"error": "invalid_grant", "error_description": "AADSTS70008: the code or verifier does not match."})
        access = "AT-" + secrets.token_urlsafe(24)
        State.tokens[access] = {"userPrincipalName": "adele@contoso.test", "mail": "adele.v@contoso.test"}
        self.answer(200, {"token_type": "Bearer", "access_token": access, "refresh_token": "RT-" + secrets.token_urlsafe(24),
                          "expires_in": 3600})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tls-dir", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    State.log_path = args.log
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(f"{args.tls_dir}/server.pem", f"{args.tls_dir}/server.key")
    server.socket = context.wrap_socket(server.socket, server_side=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
