#!/usr/bin/env python3
"""The stand-in service under a hostile local client, measured on the whole process.

Starts quil-service on a fresh data folder and runs three rounds against it:

  heads    eight TLS connections sending "X-A: b" header lines until the service cuts them,
           several times over; the service's resident memory before, at its peak and after.
  slow     eight TLS connections trickling a header line every 4.5 s and two dozen TCP
           connections that never start TLS, held while ordinary requests are timed.
  storage  unauthenticated event uploads as fast as one client sends them, for a while; what
           was stored, what was refused and how much support.sqlite grew.

Run: scripts/build release && bench/service_hostile_clients.py [build/release/bin/quil-service]
"""

import json
import os
import secrets
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import re

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_PROGRAM = os.path.join(HERE, "..", "build", "release", "bin", "quil-service")


class Service:
    def __init__(self, program, folder):
        self.folder = folder
        self.process = subprocess.Popen([program, "--port", "0", "--data-dir", folder],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        endpoint = os.path.join(folder, "endpoint.json")
        for _ in range(600):
            if os.path.exists(endpoint):
                break
            time.sleep(0.05)
        with open(endpoint) as file:
            published = json.load(file)
        self.port = int(published["origin"].rsplit(":", 1)[1])
        self.context = ssl.create_default_context(cafile=published["ca"])

    def memory(self, key="VmRSS"):
        with open(f"/proc/{self.process.pid}/status") as file:
            for line in file:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) / 1024
        return 0.0

    def tls(self, timeout=30):
        raw = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        return self.context.wrap_socket(raw, server_hostname="localhost")

    def request(self, method, path, headers=(), body=b""):
        """Status and body of one request, and the seconds it took."""
        started = time.monotonic()
        try:
            with self.tls(timeout=60) as connection:
                head = f"{method} {path} HTTP/1.1\r\nHost: localhost\r\nContent-Length: {len(body)}\r\n"
                head += "".join(f"{name}: {value}\r\n" for name, value in headers) + "\r\n"
                connection.sendall(head.encode() + body)
                reply = b""
                while chunk := connection.recv(65536):
                    reply += chunk
        except (OSError, ssl.SSLError):
            return 0, b"", time.monotonic() - started
        status = int(reply.split(b" ", 2)[1]) if reply.startswith(b"HTTP/") else 0
        return status, reply.split(b"\r\n\r\n", 1)[-1], time.monotonic() - started

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)


def heads(service, rounds=20, connections=8):
    line = b"X-A: b\r\n" * 512

    def flood():
        try:
            with service.tls() as connection:
                connection.sendall(b"GET /support/ping HTTP/1.1\r\nHost: localhost\r\n")
                while True:
                    connection.sendall(line)
        except (OSError, ssl.SSLError):
            pass

    before = service.memory()
    for _ in range(rounds):
        threads = [threading.Thread(target=flood) for _ in range(connections)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    time.sleep(1)
    return {"resident MB before": round(before, 1), "peak MB": round(service.memory("VmHWM"), 1),
            "resident MB after": round(service.memory(), 1)}


def slow(service, seconds=20):
    stop = threading.Event()
    held = []

    def trickle():
        try:
            with service.tls(timeout=120) as connection:
                connection.sendall(b"GET /support/ping HTTP/1.1\r\nHost: localhost\r\n")
                while not stop.wait(4.5):
                    connection.sendall(b"X-A: b\r\n")
        except (OSError, ssl.SSLError):
            pass

    tricklers = [threading.Thread(target=trickle) for _ in range(8)]
    for thread in tricklers:
        thread.start()
    time.sleep(0.5)
    for _ in range(24):
        held.append(socket.create_connection(("127.0.0.1", service.port)))
    timings = []
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        status, _, took = service.request("GET", "/support/ping")
        timings.append((status, took))
        time.sleep(0.5)
    stop.set()
    for connection in held:
        connection.close()
    for thread in tricklers:
        thread.join()
    answered = [took for status, took in timings if status == 200]
    return {"requests": len(timings), "answered": len(answered),
            "slowest answer s": round(max(answered), 3) if answered else None}


def storage(service, seconds=20):
    status, page, _ = service.request("GET", "/support/")
    csrf = re.search(rb'name="csrf" value="([^"]+)"', page).group(1).decode()
    headers = [("Cookie", f"vaziz_feedback_csrf={csrf}"), ("X-Vaziz-Speed-CSRF", csrf),
               ("Content-Type", "application/json")]
    database = os.path.join(service.folder, "support.sqlite")
    before = os.path.getsize(database)
    stored = refused = 0
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        events = [{"schema": 1, "id": secrets.token_hex(16), "installation_id": secrets.token_hex(16),
                   "event": "appStart", "detail": "x" * 6000} for _ in range(40)]
        status, _, _ = service.request("POST", "/support/app-events", headers,
                                       json.dumps({"schema": 1, "events": events}).encode())
        if status == 200:
            stored += len(events)
        else:
            refused += 1
    return {"events stored": stored, "uploads refused": refused,
            "support.sqlite grew MB": round((os.path.getsize(database) - before) / 2**20, 1)}


def main():
    program = sys.argv[1] if len(sys.argv) > 1 else DEFAULT_PROGRAM
    print(f"{time.strftime('%Y-%m-%d')} {os.path.abspath(program)}")
    for name, round_ in (("heads", heads), ("slow", slow), ("storage", storage)):
        with tempfile.TemporaryDirectory() as folder:
            service = Service(program, folder)
            try:
                print(name, round_(service))
            finally:
                service.stop()


if __name__ == "__main__":
    main()
