# A stand-in for the tool server, run by a copy of the system python3 placed
# at the interpreter's path in generated application folders. It offers the
# diagnostics document on PAVO_MCP_DIAGNOSTIC_SOCKET (with what it was
# started with, for the tests to compare) and, when its scenario asks, calls
# both broker sockets once at start ("relay") and reports their answers.
#
# scenario.json beside it: {"relay": bool, "tool_observations": value,
# "diagnostics": {member: value, ...} merged over the document, "exit": status
# to end at once, before it offers anything}.
import json
import os
import socket
import struct
import sys

here = os.path.dirname(os.path.abspath(__file__))
try:
    with open(os.path.join(here, "scenario.json"), encoding="utf-8") as f:
        scenario = json.load(f)
except OSError:
    scenario = {}
if "exit" in scenario:
    sys.exit(scenario["exit"])


def call(path, payload):
    try:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(5)
        s.connect(path)
        body = json.dumps(payload).encode()
        s.sendall(struct.pack(">Q", len(body)) + body)
        data = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        s.close()
        return data.decode()
    except OSError as e:
        return "error: %s" % e


relay = {}
if scenario.get("relay"):
    relay["write"] = call(os.environ.get("PAVO_WRITE_BROKER_SOCKET", ""), {"relay": "write"})
    relay["vellum"] = call(os.environ.get("PAVO_VELLUM_BROKER_SOCKET", ""), {"relay": "vellum"})

# As given at exec: the interpreter may add to os.environ itself.
with open("/proc/self/cmdline", "rb") as f:
    argv = [a.decode() for a in f.read().split(b"\0")[:-1]]
with open("/proc/self/environ", "rb") as f:
    environment = [e.decode() for e in f.read().split(b"\0")[:-1]]
mask = os.umask(0)
os.umask(mask)

document = {
    "version": 1,
    "server_name": "pavo-connect",
    "server_version": "0.2.0",
    "ping_ok": True,
    "pid": os.getpid(),
    "argv": argv,
    "environment": environment,
    "cwd": os.getcwd(),
    "umask": mask,
    "relay": relay,
}
if "tool_observations" in scenario:
    document["tool_observations"] = scenario["tool_observations"]
document.update(scenario.get("diagnostics", {}))
payload = json.dumps(document).encode()

listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
listener.bind(os.environ["PAVO_MCP_DIAGNOSTIC_SOCKET"])
listener.listen(16)
while True:
    connection, _ = listener.accept()
    try:
        connection.sendall(payload)
    except OSError:
        pass
    connection.close()
