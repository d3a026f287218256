#!/usr/bin/env python3
"""A small FTP server that refuses one step, chosen by the user name of the login, for the tool's
end-to-end runs whose outcome a real server does not give: `type-a` refuses "TYPE A" (the listing's
unguarded step: the tool's top-level report), `list` refuses the listing itself. Any other user
gets both. Serves until it is ended.

    refusing-server.py ADDRESS        (port 21 of ADDRESS; prints "ready" once it listens)
"""
import socket
import socketserver
import sys


class Session(socketserver.StreamRequestHandler):
    def reply(self, line):
        self.wfile.write(line.encode("ascii") + b"\r\n")

    def handle(self):
        refused = ""
        self.reply("220 Refusing server ready")
        for raw in self.rfile:
            words = raw.decode("latin-1").rstrip("\r\n").split(" ", 1)
            verb = words[0].upper()
            argument = words[1] if len(words) > 1 else ""
            if verb == "USER":
                refused = argument
                self.reply("331 Password please")
            elif verb == "PASS":
                self.reply("230 Logged in")
            elif verb == "SYST":
                self.reply("215 UNIX Type: L8")
            elif verb == "TYPE" and argument.upper() == "A" and refused == "type-a":
                self.reply("504 Type A is refused here")
            elif verb in ("TYPE", "CWD", "PORT"):
                self.reply("200 OK")
            elif verb in ("LIST", "NLST"):
                self.reply("550 Listing is refused here")
            elif verb == "QUIT":
                self.reply("221 Goodbye")
                return
            else:
                self.reply("502 Not implemented")


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


def main():
    server = Server((sys.argv[1], 21), Session)
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
