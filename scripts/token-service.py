#!/usr/bin/env python3
"""token-service.py - a small OAuth2 token service on loopback for the tests.

Dovecot's oauth2 passdb asks it about each access token a client presents
(GET PATH?access_token=TOKEN, or with the token as a Bearer header); it
answers 200 with {"sub": USER, "active": true} for a token listed in
TOKENS (one "TOKEN USER" a line, read again for each request), and 401
with {"error": "invalid_token"} for any other.  It listens on 127.0.0.1
on a free port and writes that port to PORTFILE once it listens.

    token-service.py TOKENS PORTFILE
"""
import http.server
import json
import sys
import urllib.parse


def known_tokens(path):
    tokens = {}
    with open(path, encoding="ascii") as f:
        for line in f:
            parts = line.split()
            if len(parts) == 2:
                tokens[parts[0]] = parts[1]
    return tokens


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        query = urllib.parse.urlparse(self.path).query
        token = urllib.parse.parse_qs(query).get("access_token", [""])[0]
        auth = self.headers.get("Authorization", "")
        if not token and auth.startswith("Bearer "):
            token = auth[len("Bearer "):]
        user = known_tokens(self.server.tokens_path).get(token)
        if user:
            self.answer(200, {"sub": user, "active": True})
        else:
            self.answer(401, {"error": "invalid_token"})

    do_POST = do_GET

    def answer(self, code, body):
        data = json.dumps(body).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass  # the tokens must never reach a log


def main():
    tokens_path, port_path = sys.argv[1], sys.argv[2]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.tokens_path = tokens_path
    with open(port_path + ".new", "w", encoding="ascii") as f:
        f.write(str(server.server_address[1]))
    import os
    os.rename(port_path + ".new", port_path)
    server.serve_forever()


if __name__ == "__main__":
    main()
