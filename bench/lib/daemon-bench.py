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
    python3 bench/lib/daemon-bench.py watch-requests <ready file>  (a window watching the request log: reads
                                                                  every event until the daemon is quiet for a second
                                                                  after SIGUSR1; writes "ready" once subscribed)
                                                                  -> events read, requests they carried, requests
                                                                     they said were left out
    python3 bench/lib/daemon-bench.py shutdown

The socket is $QM_DAEMON_SOCKET. Every wait is bounded: a call the daemon leaves
unanswered for a minute, and a server that does not come up within a minute
(or ends in an error meanwhile), end the call with a message and status 1.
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


# How long a call waits for the daemon's answer, and a start for the server.
ANSWER_SECONDS = 60
START_SECONDS = 60


class Daemon:
    def __init__(self):
        self.conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.conn.settimeout(ANSWER_SECONDS)
        self.conn.connect(os.environ["QM_DAEMON_SOCKET"])
        self.pending = []

    def _read(self, count):
        data = b""
        while len(data) < count:
            try:
                chunk = self.conn.recv(count - len(data))
            except socket.timeout:
                raise SystemExit(f"the daemon sent nothing for {self.conn.gettimeout():.0f} s")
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


def server_changed(response):
    event = response.get("result", {}).get("event", {}).get("_0", {})
    changed = event.get("serverChanged")
    return changed["_0"] if changed else None


def start_server(daemon, project_id):
    """startServer, then waits (at most START_SECONDS) until the server runs; a
    refused start, a server that ends in an error or stops before it runs, and
    one still not running by then end the call with the reason."""
    result = daemon.call({"startServer": {"projectID": project_id}})
    if "ok" not in result:
        raise SystemExit("the daemon refused to start the server: " + json.dumps(result)[:300])
    deadline = time.monotonic() + START_SECONDS
    last = None
    while True:
        if daemon.pending:
            response = daemon.pending.pop(0)
        else:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([daemon.conn], [], [], left)[0]:
                raise SystemExit(f"the server did not come up within {START_SECONDS} s (its last status: {last})")
            response = daemon.frame()
        server = server_changed(response)
        if not server or server.get("id", project_id).upper() != project_id.upper():
            continue
        status = server.get("status")
        if status == "running":
            return
        if status == "error":
            raise SystemExit("the server did not come up: " + server.get("errorMessage", "an error"))
        if status == "stopped" and last in ("starting", "building"):
            raise SystemExit("the server stopped before it came up")
        last = status


def start_ms(project_id, runs):
    daemon = Daemon()
    daemon.call({"subscribe": {"_0": "servers"}})
    for _ in range(runs):
        began = time.perf_counter()
        start_server(daemon, project_id)
        print(f"{(time.perf_counter() - began) * 1000:.1f}")
        daemon.call({"stopServer": {"projectID": project_id}})
        daemon.pending.clear()


def start(project_id):
    daemon = Daemon()
    daemon.call({"subscribe": {"_0": "servers"}})
    start_server(daemon, project_id)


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


def watch_requests(ready_file):
    daemon = Daemon()
    daemon.call({"subscribe": {"_0": "logs"}})
    stopping = threading.Event()
    signal.signal(signal.SIGUSR1, lambda *_: stopping.set())
    with open(ready_file, "w") as ready:
        ready.write("ready\n")
    conn = daemon.conn
    conn.setblocking(False)
    buffer = bytearray()
    events = entries = cut = 0
    while True:
        readable = select.select([conn], [], [], 1.0)[0]
        if not readable:
            if stopping.is_set():
                break
            continue
        try:
            chunk = conn.recv(1 << 20)
        except BlockingIOError:
            continue
        if not chunk:
            break
        buffer += chunk
        at = 0
        while len(buffer) - at >= 4:
            length = struct.unpack_from(">I", buffer, at)[0]
            if len(buffer) - at - 4 < length:
                break
            body = bytes(buffer[at + 4:at + 4 + length])
            at += 4 + length
            if b'"requestLogged"' not in body:
                continue
            events += 1
            # Each entry names its project once; the envelope names none.
            entries += body.count(b'"projectID":')
            if b'"cut":' in body:
                left = json.loads(body)["result"]["event"]["_0"]["requestLogged"].get("cut", [])
                cut += sum(left[1::2])
        del buffer[:at]
    print(events, entries, cut)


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
    elif what == "watch-requests":
        watch_requests(sys.argv[2])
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
