#!/usr/bin/env python3
"""An RFC 3161 timestamp authority on this machine, for the tests that sign:
OpenSSL's `ts -reply` behind a small HTTP server on 127.0.0.1, as
osslsigncode's -ts asks a CA's timestamp server.

It makes, for this run only, the authority's key and a self-signed
certificate for time stamping (valid two days), which it also puts into
FOLDER/tsa-certificate.pem, then serves; once it listens it writes its URL
into FOLDER/url. Each request answered is appended to
FOLDER/requests.log. It serves until it is ended.
"""

import argparse
import http.server
import os
import shutil
import signal
import subprocess
import sys
import tempfile

CONFIG = """\
[tsa]
default_tsa = kelvaro_test_tsa
[kelvaro_test_tsa]
serial = {work}/serial
signer_cert = {work}/tsa-certificate.pem
signer_key = {work}/tsa-key.pem
signer_digest = sha256
default_policy = 1.3.6.1.4.1.99999.1
digests = sha256, sha384, sha512, sha1
accuracy = secs:1
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


def make_authority(folder, work):
    """The key, certificate, serial and configuration in work, whose path an
    OpenSSL configuration can hold (the tests' folders have spaces and
    quotes); the certificate also in folder, for the tests to verify with."""
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=Kelvaro test timestamp authority",
                    "-addext", "extendedKeyUsage=critical,timeStamping",
                    "-addext", "keyUsage=critical,digitalSignature",
                    "-keyout", os.path.join(work, "tsa-key.pem"),
                    "-out", os.path.join(work, "tsa-certificate.pem")], check=True, capture_output=True)
    shutil.copy(os.path.join(work, "tsa-certificate.pem"), os.path.join(folder, "tsa-certificate.pem"))
    with open(os.path.join(work, "serial"), "w") as file:
        file.write("01\n")
    with open(os.path.join(work, "tsa.cnf"), "w") as file:
        file.write(CONFIG.format(work=work))


def handler(folder, work):
    class Authority(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            query = self.rfile.read(int(self.headers.get("Content-Length", 0)))
            with tempfile.TemporaryDirectory(dir=work) as scratch:
                request, reply = os.path.join(scratch, "query.tsq"), os.path.join(scratch, "reply.tsr")
                with open(request, "wb") as file:
                    file.write(query)
                result = subprocess.run(["openssl", "ts", "-reply", "-config", os.path.join(work, "tsa.cnf"),
                                         "-queryfile", request, "-out", reply], capture_output=True)
                if result.returncode != 0:
                    self.send_error(400, result.stderr.decode("utf-8", "replace").strip())
                    return
                with open(reply, "rb") as file:
                    body = file.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/timestamp-reply")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            with open(os.path.join(folder, "requests.log"), "a") as log:
                log.write(f"{self.path} {len(query)} bytes asked, {len(body)} bytes answered\n")

        def log_message(self, *arguments):
            pass

    return Authority


def main(arguments=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("folder", help="where its certificate, its URL and its log go")
    folder = os.path.abspath(parser.parse_args(arguments).folder)
    os.makedirs(folder, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="kelvaro-tsa.") as work:
        make_authority(folder, work)
        server = http.server.HTTPServer(("127.0.0.1", 0), handler(folder, work))
        with open(os.path.join(folder, "url.partial"), "w") as file:
            file.write(f"http://127.0.0.1:{server.server_port}/\n")
        os.replace(os.path.join(folder, "url.partial"), os.path.join(folder, "url"))
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
        server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
