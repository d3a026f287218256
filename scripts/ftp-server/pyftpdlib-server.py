#!/usr/bin/python3
"""Serves a folder read-only over FTP with pyftpdlib, in the foreground, until it is ended.

Started by scripts/local-ftp-server.sh (which the demo, the scripts and the C++ test fixture all
use); run it with Debian's /usr/bin/python3, the interpreter the python3-pyftpdlib package serves.

  pyftpdlib-server.py ROOT (--address A | --listen-fd N) [--user NAME --password-file FILE]
                      [--log FILE] [--tls-cert FILE --tls-key FILE [--tls-max 1.2]]

Anonymous logins ("anonymous" or "ftp", any password) see ROOT as "/"; so does the named user, who
logs in with the password read from FILE (a file, so that it shows on no command line). Both may
list and retrieve (perm "elr"), nothing else. --address binds port 21 of that address itself;
--listen-fd takes a socket its parent bound and listens on already, so that a test that chose a
free address keeps it. --log writes the server's log to FILE instead of standard error.
--tls-cert and --tls-key (PEM files) make the server require explicit TLS (AUTH TLS) on the
control and data connections, before any login; --tls-max 1.2 caps it at TLS 1.2. That needs
Debian's python3-openssl, which pyftpdlib's TLS handler is built on.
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
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--tls-max", choices=["1.2"])
    args = parser.parse_args()
    if (args.user is None) != (args.password_file is None):
        parser.error("--user and --password-file go together")
    if (args.tls_cert is None) != (args.tls_key is None):
        parser.error("--tls-cert and --tls-key go together")

    if args.log:
        logging.basicConfig(filename=args.log, level=logging.INFO,
                            format="[%(asctime)s] %(message)s")
    authorizer = DummyAuthorizer()
    authorizer.add_anonymous(args.root)
    if args.user:
        with open(args.password_file, encoding="utf-8") as f:
            password = f.read().strip()
        authorizer.add_user(args.user, password, args.root, perm="elr")
    handler = tls_handler(args) if args.tls_cert else FTPHandler
    handler.authorizer = authorizer
    if args.listen_fd is not None:
        listener = socket.socket(fileno=args.listen_fd)
    else:
        listener = (args.address, 21)
    FTPServer(listener, handler).serve_forever()


def tls_handler(args):
    """The handler class that refuses every command but AUTH TLS (and FEAT, HELP, QUIT...) before
    TLS, with 550, and every transfer before PROT P."""
    # Imported here: plain servers need no python3-openssl.
    from OpenSSL import SSL
    from pyftpdlib.handlers import TLS_FTPHandler

    TLS_FTPHandler.certfile = args.tls_cert
    TLS_FTPHandler.keyfile = args.tls_key
    TLS_FTPHandler.tls_control_required = True
    TLS_FTPHandler.tls_data_required = True
    # The handler makes its one context on first use; made now, it can be capped first.
    context = TLS_FTPHandler.get_ssl_context()
    if args.tls_max == "1.2":
        context.set_max_proto_version(SSL.TLS1_2_VERSION)
    return TLS_FTPHandler


if __name__ == "__main__":
    main()
