#!/usr/bin/python3
"""Serves a folder read-only over FTP with pyftpdlib, in the foreground, until it is ended.

Started by scripts/local-ftp-server.sh (which the demo, the scripts and the C++ test fixture all
use); run it with Debian's /usr/bin/python3, the interpreter the python3-pyftpdlib package serves.

  pyftpdlib-server.py ROOT (--address A | --listen-fd N) [--user NAME --password-file FILE]
                      [--log FILE]

Anonymous logins ("anonymous" or "ftp", any password) see ROOT as "/"; so does the named user, who
logs in with the password read from FILE (a file, so that it shows on no command line). Both may
list and retrieve (perm "elr"), nothing else. --address binds port 21 of that address itself;
--listen-fd takes a socket its parent bound and listens on already, so that a test that chose a
free address keeps it. --log writes the server's log to FILE instead of standard error.
"""
import argparse
import logging
import socket

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("root")
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--address")
    where.add_argument("--listen-fd", type=int)
    parser.add_argument("--user")
    parser.add_argument("--password-file")
    parser.add_argument("--log")
    args = parser.parse_args()
    if (args.user is None) != (args.password_file is None):
        parser.error("--user and --password-file go together")

    if args.log:
        logging.basicConfig(filename=args.log, level=logging.INFO,
                            format="[%(asctime)s] %(message)s")
    authorizer = DummyAuthorizer()
    authorizer.add_anonymous(args.root)
    if args.user:
        with open(args.password_file, encoding="utf-8") as f:
            password = f.read().strip()
        authorizer.add_user(args.user, password, args.root, perm="elr")
    FTPHandler.authorizer = authorizer
    if args.listen_fd is not None:
        listener = socket.socket(fileno=args.listen_fd)
    else:
        listener = (args.address, 21)
    FTPServer(listener, FTPHandler).serve_forever()


if __name__ == "__main__":
    main()
