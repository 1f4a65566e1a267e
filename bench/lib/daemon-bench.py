"""Drives a running quillmered for the daemon benchmarks (imported by their scripts).

    python3 bench/lib/daemon-bench.py add <folder>                -> prints the project id
    python3 bench/lib/daemon-bench.py domain <id> <name> <ssl>
    python3 bench/lib/daemon-bench.py add-ms <folder>...          -> per folder: addProject to its answer, ms
    python3 bench/lib/daemon-bench.py start-ms <id> <runs>        -> startServer to running, ms, each run
    python3 bench/lib/daemon-bench.py direct-ms <swift> <folder> <port> <runs>
                                                                  -> `swift run … serve` to its ready line, ms
    python3 bench/lib/daemon-bench.py list-mail <times>           (the mailbox's listing, that many times)
                                                                  -> the number of messages listed the last time
    python3 bench/lib/daemon-bench.py list-mail-pings <times>     -> per listing: its ms, the pings another
                                                                     connection had answered meanwhile and
                                                                     the slowest of them in ms
    python3 bench/lib/daemon-bench.py start <id>                  (startServer, until it runs)
    python3 bench/lib/daemon-bench.py stop <id>                   (stopServer)
    python3 bench/lib/daemon-bench.py follow-logs <seconds>       (a log subscriber that reads for that long)
                                                                  -> the number of lines read
    python3 bench/lib/daemon-bench.py shutdown

The socket is $QM_DAEMON_SOCKET.
"""
import json
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import uuid


class Daemon:
    def __init__(self):
        self.conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.conn.connect(os.environ["QM_DAEMON_SOCKET"])
        self.pending = []

    def _read(self, count):
        data = b""
        while len(data) < count:
            chunk = self.conn.recv(count - len(data))
            if not chunk:
                raise SystemExit("the daemon closed the connection")
            data += chunk
        return data

    def frame(self):
        length = struct.unpack(">I", self._read(4))[0]
        return json.loads(self._read(length))

    def send(self, command):
        request_id = str(uuid.uuid4()).upper()
        body = json.dumps({"id": request_id, "command": command}).encode()
        self.conn.sendall(struct.pack(">I", len(body)) + body)
        return request_id

    def call(self, command):
        request_id = self.send(command)
        while True:
            response = self.frame()
            if response.get("id") == request_id:
                return response["result"]
            self.pending.append(response)


def server_status(response):
    event = response.get("result", {}).get("event", {}).get("_0", {})
    changed = event.get("serverChanged")
    return changed["_0"]["status"] if changed else None


def start_ms(project_id, runs):
    daemon = Daemon()
    daemon.call({"subscribe": {"_0": "servers"}})
    for _ in range(runs):
        began = time.perf_counter()
        result = daemon.call({"startServer": {"projectID": project_id}})
        if "ok" not in result:
            raise SystemExit(json.dumps(result))
        while True:
            response = daemon.pending.pop(0) if daemon.pending else daemon.frame()
            if server_status(response) == "running":
                break
        print(f"{(time.perf_counter() - began) * 1000:.1f}")
        daemon.call({"stopServer": {"projectID": project_id}})
        daemon.pending.clear()


def start(project_id):
    daemon = Daemon()
    daemon.call({"subscribe": {"_0": "servers"}})
    result = daemon.call({"startServer": {"projectID": project_id}})
    if "ok" not in result:
        raise SystemExit(json.dumps(result))
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        response = daemon.pending.pop(0) if daemon.pending else daemon.frame()
        if server_status(response) == "running":
            return
    raise SystemExit("the server did not come up")


def follow_logs(seconds):
    daemon = Daemon()
    daemon.call({"subscribe": {"_0": "logs"}})
    lines = len(daemon.pending)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if select.select([daemon.conn], [], [], 0.5)[0]:
            daemon.frame()
            lines += 1
    print(lines)


def list_mail_pings(times):
    lister, pinger = Daemon(), Daemon()
    for _ in range(times):
        listing = threading.Event()
        listing.set()
        pings = []

        def ping():
            while listing.is_set():
                began = time.perf_counter()
                pinger.call({"ping": {}})
                if listing.is_set():
                    pings.append(time.perf_counter() - began)

        thread = threading.Thread(target=ping)
        began = time.perf_counter()
        thread.start()
        result = lister.call({"listMail": {}})
        took = time.perf_counter() - began
        listing.clear()
        thread.join()
        if "mail" not in result:
            raise SystemExit(json.dumps(result)[:300])
        print(f"{took * 1000:.1f} {len(pings)} {max(pings, default=0) * 1000:.1f}")


def direct_ms(swift, folder, port, runs):
    for _ in range(runs):
        began = time.perf_counter()
        child = subprocess.Popen([swift, "run", "App", "serve", "--hostname", "0.0.0.0", "--port", port],
                                 cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 start_new_session=True)
        for line in child.stdout:
            if b"Server started on" in line:
                break
        print(f"{(time.perf_counter() - began) * 1000:.1f}")
        os.killpg(child.pid, signal.SIGTERM)
        child.wait()


def main():
    what = sys.argv[1]
    if what == "add":
        result = Daemon().call({"addProject": {"path": sys.argv[2]}})
        print(result["project"]["_0"]["id"])
    elif what == "add-ms":
        daemon = Daemon()
        for folder in sys.argv[2:]:
            began = time.perf_counter()
            result = daemon.call({"addProject": {"path": folder}})
            took = time.perf_counter() - began
            if "project" not in result:
                raise SystemExit(json.dumps(result)[:300])
            print(f"{took * 1000:.2f}")
    elif what == "domain":
        Daemon().call({"addDomain": {"projectID": sys.argv[2], "hostname": sys.argv[3],
                                     "ssl": sys.argv[4] == "true"}})
    elif what == "start-ms":
        start_ms(sys.argv[2], int(sys.argv[3]))
    elif what == "direct-ms":
        direct_ms(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]))
    elif what == "start":
        start(sys.argv[2])
    elif what == "stop":
        Daemon().call({"stopServer": {"projectID": sys.argv[2]}})
    elif what == "follow-logs":
        follow_logs(float(sys.argv[2]))
    elif what == "list-mail":
        daemon = Daemon()
        listed = 0
        for _ in range(int(sys.argv[2])):
            listed = len(daemon.call({"listMail": {}})["mail"]["_0"])
        print(listed)
    elif what == "list-mail-pings":
        list_mail_pings(int(sys.argv[2]))
    elif what == "request-log":
        # The entries the daemon keeps for the project, and how many name the path.
        entries = Daemon().call({"requestLog": {"projectID": sys.argv[2]}})["requestLog"]["_0"]
        print(len(entries), sum(1 for e in entries if e.get("path") == sys.argv[3]))
    elif what == "clear-mail":
        Daemon().call({"clearMail": {}})
    elif what == "shutdown":
        Daemon().call({"shutdownDaemon": {}})


if __name__ == "__main__":
    main()
