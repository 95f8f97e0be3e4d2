#!/usr/bin/python3
"""Stand-ins for everything a running `server` talks to while it provisions and runs systems.

On one loopback address (127.0.0.N, so that several stacks can run side by side) it serves
  - a fake EC2 query API (instances, key pairs, images), on a free port;
  - the products' HTTP APIs on the ports the product adapters use: Zulcraft (12345: /login and
    /rpc, no models, no jobs, so always ready and idle), Brisel-3 (54321: /3/Jobs, no jobs) and
    Brisel Storage (9990: /3/Jobs);
  - with --azure, a fake Azure Resource Manager and token endpoint, on a free port;
and prepares what `server` needs beside them: a scratch directory ("work" as the server's
working directory, its configuration directory, logs), an SSH key pair made with ssh-keygen, a
fresh database name on the test PostgreSQL, a redis-server of its own (the server's job queue
namespace is fixed, so servers sharing a Redis take each other's jobs; --shared-redis uses the
test Redis all the same), and the stand-in programs of tests/fakes (Terraform, Packer, ssh, scp)
with Terraform's outputs naming this stack's address as the machine's address.

Everything the server must be given goes to the --env-out file, as environment variables:
shell-sourceable ("export NAME='value'" lines), or one flat JSON object when the file name ends
in ".json". Besides the server's settings it holds CORVIK_STACK_DIR, CORVIK_STACK_WORKDIR (the
directory to start `server` in), CORVIK_STACK_SERVER_URL, CORVIK_STACK_DBNAME and
CORVIK_STACK_PG_* (how to reach that database, for tests that add rows).

With --start-server BIN it also starts `server` in that environment and waits until it listens.
Then it prints one line "ready" and serves until SIGTERM or SIGINT, when it stops the server it
started, drops the database and removes a scratch directory it made itself. It exits with status 3
when a port on the address is taken, so a caller can take another address. Tests take theirs
reserved (tests/support/ports.py: free_stack_address), so that two stacks never meet on one; a
taken port there is a program other than a test's.

  standin_stack.py --address 127.0.0.N --env-out FILE [--dir DIR] [--azure] [--shared-redis]
                   [--set KEY=VALUE ...] [--start-server BIN] [--source-dir DIR]

--set adds or replaces one environment variable of the server (a setting as CORVIK_..., or any
other name), e.g. to switch the sign-in method; --set NAME alone passes the stack's own value of
NAME. The stack ends when the process that started it
ends (and the server with the stack). Uses the standard library only.
"""
import argparse
import ctypes
import errno
import http.server
import json
import os
import secrets
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

ZUL_PORT = 12345
BRISEL3_PORT = 54321
STORAGE_PORT = 9990

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "support"))
from ports import free_port  # noqa: E402  (the ports every test helper reserves alike)


def die_with_parent(sig):
    """Asks the kernel to send `sig` when the parent goes, so nothing outlives a crashed test."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, int(sig))  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


# The servers

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_request(self, code="-", size="-"):
        # Without the query: the products' sign-in carries the password there.
        if self.server.log_file:
            path = urllib.parse.urlsplit(self.path).path
            with open(self.server.log_file, "a") as f:
                f.write("%s %s %s %s\n" % (self.server.name, self.command, path, code))

    def log_message(self, fmt, *args):
        pass

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def answer(self, status, body, content_type="application/json", headers=()):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.route("GET")

    def do_POST(self):
        self.route("POST")

    def do_PUT(self):
        self.route("PUT")

    def do_DELETE(self):
        self.route("DELETE")

    def do_PATCH(self):
        self.route("PATCH")

    def route(self, method):
        body = self.body()
        path = urllib.parse.urlsplit(self.path).path
        try:
            self.server.serve(self, method, path, body)
        except Exception as e:  # a fault of the stand-in must show, not hang the caller
            self.answer(500, json.dumps({"error": "stand-in fault: %r" % e}))


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, name, address, port, log_file):
        self.name = name
        self.log_file = log_file
        self.lock = threading.Lock()
        super().__init__((address, port), Handler)

    @property
    def port(self):
        return self.server_address[1]


EC2_NS = "http://ec2.amazonaws.com/doc/2016-11-15/"
EC2_STATE_CODES = {"pending": 0, "running": 16, "shutting-down": 32, "terminated": 48,
                   "stopping": 64, "stopped": 80}


class Ec2(Server):
    """The EC2 query API as the AWS operations use it. Machines change state at once; an
    instance never seen before is running (Terraform made it)."""

    def __init__(self, *args):
        super().__init__("ec2", *args)
        self.instances = {}
        self.key_pairs = set()

    @staticmethod
    def reply(action, inner):
        return '<?xml version="1.0" encoding="UTF-8"?><{0}Response xmlns="{1}"><requestId>' \
               'standin</requestId>{2}</{0}Response>'.format(action, EC2_NS, inner)

    @staticmethod
    def error(code, message):
        return '<?xml version="1.0" encoding="UTF-8"?><Response><Errors><Error><Code>{}</Code>' \
               '<Message>{}</Message></Error></Errors><RequestID>standin</RequestID>' \
               '</Response>'.format(code, message)

    def serve(self, h, method, path, body):
        form = dict(urllib.parse.parse_qsl(body.decode(), keep_blank_values=True))
        action = form.get("Action", "")
        ids = [v for k, v in sorted(form.items()) if k.startswith("InstanceId")]
        with self.lock:
            if action == "DescribeInstances":
                items = "".join(
                    "<item><reservationId>r-{0}</reservationId><instancesSet><item><instanceId>{0}"
                    "</instanceId><instanceState><code>{1}</code><name>{2}</name></instanceState>"
                    "</item></instancesSet></item>".format(
                        i, EC2_STATE_CODES[self.instances.get(i, "running")],
                        self.instances.get(i, "running"))
                    for i in ids)
                return h.answer(200, self.reply(action, "<reservationSet>%s</reservationSet>" %
                                                items), "text/xml")
            changes = {"StartInstances": "running", "StopInstances": "stopped",
                       "TerminateInstances": "terminated", "RebootInstances": None}
            if action in changes:
                for i in ids:
                    if changes[action]:
                        self.instances[i] = changes[action]
                return h.answer(200, self.reply(action, "<return>true</return>"), "text/xml")
            if action == "ImportKeyPair":
                name = form.get("KeyName", "")
                if name in self.key_pairs:
                    return h.answer(400, self.error("InvalidKeyPair.Duplicate",
                                                    "The keypair already exists"), "text/xml")
                self.key_pairs.add(name)
                return h.answer(200, self.reply(action, "<keyName>%s</keyName>" % name),
                                "text/xml")
            if action == "DescribeKeyPairs":
                name = form.get("KeyName.1", "")
                if name not in self.key_pairs:
                    return h.answer(400, self.error("InvalidKeyPair.NotFound",
                                                    "The key pair does not exist"), "text/xml")
                return h.answer(200, self.reply(
                    action, "<keySet><item><keyName>%s</keyName></item></keySet>" % name),
                    "text/xml")
            if action == "DeleteKeyPair":
                self.key_pairs.discard(form.get("KeyName", ""))
                return h.answer(200, self.reply(action, "<return>true</return>"), "text/xml")
            if action == "DescribeImages":
                image = form.get("ImageId.1", "")
                return h.answer(200, self.reply(
                    action, "<imagesSet><item><imageId>{}</imageId><blockDeviceMapping><item>"
                    "<deviceName>/dev/sda1</deviceName><ebs><snapshotId>snap-{}</snapshotId>"
                    "</ebs></item></blockDeviceMapping></item></imagesSet>".format(image, image)),
                    "text/xml")
            if action in ("ModifyInstanceAttribute", "DeregisterImage", "DeleteSnapshot"):
                return h.answer(200, self.reply(action, "<return>true</return>"), "text/xml")
        h.answer(400, self.error("InvalidAction", "The stand-in does not know " + action),
                 "text/xml")


class Zulcraft(Server):
    """The product's sign-in and JSON-RPC: no models, no interpretations, so ready and idle."""

    def __init__(self, *args):
        super().__init__("zul", *args)

    def serve(self, h, method, path, body):
        if method == "POST" and path == "/login":
            return h.answer(200, "{}", headers=[("Set-Cookie", "session=standin; Path=/")])
        if method == "POST" and path == "/rpc":
            try:
                call = json.loads(body or b"{}")
            except ValueError:
                call = {}
            if call.get("method") == "api_list_models":
                result = {"models": []}
            else:
                result = []
            return h.answer(200, json.dumps({"id": call.get("id", 1), "result": result}))
        h.answer(404, "{}")


class Jobs(Server):
    """Brisel-3 and Brisel Storage: a jobs list with nothing running."""

    def serve(self, h, method, path, body):
        if path == "/3/Jobs":
            return h.answer(200, json.dumps({"jobs": []}))
        h.answer(404, "{}")


class Azure(Server):
    """The token endpoint and the Resource Manager calls of the Azure operations: every
    long-running operation completes with its first answer."""

    def __init__(self, *args):
        super().__init__("azure", *args)
        self.power = {}

    def serve(self, h, method, path, body):
        if path.endswith("/oauth2/v2.0/token"):
            return h.answer(200, json.dumps({"token_type": "Bearer", "expires_in": 3600,
                                             "access_token": "standin-token"}))
        parts = path.rstrip("/").split("/")
        with self.lock:
            if "virtualMachines" in parts:
                name = parts[parts.index("virtualMachines") + 1]
                verb = parts[-1]
                if method == "POST" and verb in ("start", "deallocate", "restart", "powerOff"):
                    self.power[name] = {"start": "running", "restart": "running",
                                        "deallocate": "deallocated",
                                        "powerOff": "stopped"}[verb]
                    return h.answer(200, "")
                if method == "GET" and verb == "instanceView":
                    state = self.power.get(name, "running")
                    return h.answer(200, json.dumps({"statuses": [
                        {"code": "ProvisioningState/succeeded"},
                        {"code": "PowerState/" + state}]}))
                return h.answer(200, json.dumps({"name": name, "properties": {
                    "provisioningState": "Succeeded"}}))
        if method == "DELETE":
            return h.answer(200, "")
        h.answer(200, json.dumps({"properties": {"provisioningState": "Succeeded",
                                                 "ipConfigurations": []}}))


# The server's environment

def pg_settings():
    """The test PostgreSQL and Redis, from the environment or from the run's env.sh."""
    names = ["CORVIK_TEST_PG_HOST", "CORVIK_TEST_PG_PORT", "CORVIK_TEST_PG_USER",
             "CORVIK_TEST_PG_PASSWORD", "CORVIK_TEST_REDIS_ADDRESS"]
    found = {n: os.environ[n] for n in names if os.environ.get(n)}
    env_sh = os.path.join(os.environ.get("CORVIK_RUN_DIR", "/tmp/corvik-run"), "env.sh")
    if len(found) < len(names) and os.path.exists(env_sh):
        with open(env_sh) as f:
            for line in f:
                words = shlex.split(line, comments=True)
                if len(words) == 2 and words[0] == "export" and "=" in words[1]:
                    name, value = words[1].split("=", 1)
                    found.setdefault(name, value)
    missing = [n for n in names[:4] if not found.get(n)]
    if missing:
        sys.exit("standin_stack: %s not set" % ", ".join(missing))
    return found


def start_redis(address, d):
    """A redis-server on the stack's address; (process, "host:port")."""
    for _ in range(5):
        port = free_port(address)
        proc = subprocess.Popen(
            ["redis-server", "--bind", address, "--port", str(port), "--save", "",
             "--appendonly", "no", "--dir", d, "--logfile", os.path.join(d, "redis.log")],
            stdin=subprocess.DEVNULL, preexec_fn=lambda: die_with_parent(signal.SIGKILL))
        for _ in range(200):
            if proc.poll() is not None:
                break  # most likely the port was taken meanwhile
            try:
                with socket.create_connection((address, port), timeout=0.5) as c:
                    c.sendall(b"PING\r\n")
                    if c.recv(16).startswith(b"+PONG"):
                        return proc, "%s:%d" % (address, port)
            except OSError:
                pass
            time.sleep(0.025)
        stop_process(proc, signal.SIGTERM)
    sys.exit("standin_stack: redis-server did not start")


def stop_process(proc, sig, limit=15):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(sig)
    try:
        proc.wait(limit)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def psql(pg, sql):
    env = dict(os.environ, PGPASSWORD=pg["CORVIK_TEST_PG_PASSWORD"])
    return subprocess.run(
        ["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", pg["CORVIK_TEST_PG_HOST"],
         "-p", pg["CORVIK_TEST_PG_PORT"], "-U", pg["CORVIK_TEST_PG_USER"], "-d", "postgres",
         "-c", sql], env=env, capture_output=True, text=True)


def machine_files(root, address):
    """The product configuration file each machine holds, where the scp stand-in finds it."""
    for user in ("ubuntu", "corvik"):
        d = os.path.join(root, address, "home", user, "zul-config")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "config.toml"), "w") as f:
            f.write('[server]\nport = %d\n' % ZUL_PORT)


def server_env(args, d, ec2, azure, pg, dbname, server_port, redis):
    config_dir = os.path.join(d, "config")
    os.makedirs(config_dir, exist_ok=True)
    with open(os.path.join(config_dir, "config.yaml"), "w") as f:
        f.write("# Every setting comes from the environment.\nmailing: {enabled: false}\n")
    key = os.path.join(d, "id_rsa")
    subprocess.run(["ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "", "-C", "standin",
                    "-f", key], check=True)
    outputs = os.path.join(d, "terraform-outputs")
    with open(outputs, "w") as f:
        f.write("provision private_ip_address {0}\nprovision public_ip_address {0}\n"
                "provision cloud_id i-{{system}}\n"
                "pip public_ip_address {0}\npip pip_id {{system}}-pip\n".format(args.address))
    remote = os.path.join(d, "machines")
    machine_files(remote, args.address)
    fakes = os.path.join(args.source_dir, "tests", "fakes")
    env = {
        "PATH": fakes + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
        "CORVIK_CONFIG_DIR": config_dir,
        "CORVIK_LOGS_DIR": os.path.join(d, "logs"),
        "CORVIK_CONNECTION_PORT": str(server_port),
        "CORVIK_DB_CONNECTION_DRIVERNAME": "postgres",
        "CORVIK_DB_CONNECTION_HOST": pg["CORVIK_TEST_PG_HOST"],
        "CORVIK_DB_CONNECTION_PORT": pg["CORVIK_TEST_PG_PORT"],
        "CORVIK_DB_CONNECTION_USER": pg["CORVIK_TEST_PG_USER"],
        "CORVIK_DB_CONNECTION_PASSWORD": pg["CORVIK_TEST_PG_PASSWORD"],
        "CORVIK_DB_CONNECTION_DBNAME": dbname,
        "CORVIK_DB_CONNECTION_SSLMODE": "disable",
        "CORVIK_REDIS_CONNECTION_PROTOCOL": "tcp",
        "CORVIK_REDIS_CONNECTION_ADDRESS": redis,
        "CORVIK_REDIS_CONNECTION_TLS": "false",
        "CORVIK_AUTH_TOKEN_SECRET": secrets.token_hex(32),
        "CORVIK_SSH_PUBLICKEY": key + ".pub",
        "CORVIK_SSH_PRIVATEKEY": key,
        "CORVIK_TERRAFORM_PATH": os.path.join(fakes, "terraform"),
        "CORVIK_PACKER_PATH": os.path.join(fakes, "packer"),
        "CORVIK_BACKEND_BASEURL": "http://127.0.0.1:%d" % server_port,
        "CORVIK_MAILING_ENABLED": "false",
        # A sign-in method must be on; API keys work whatever it is. Nothing listens there.
        "CORVIK_AUTH_LDAP_ENABLED": "true",
        "CORVIK_AUTH_LDAP_HOST": args.address,
        "CORVIK_AUTH_LDAP_PORT": "389",
        "CORVIK_AUTH_LDAP_BASEDN": "dc=standin",
        "CORVIK_AUTH_LDAP_BASEDNGROUP": "ou=groups,dc=standin",
        "CORVIK_AUTH_LDAP_BINDDN": "cn=reader,dc=standin",
        "CORVIK_AUTH_LDAP_BINDPASSWORD": "standin",
        "CORVIK_AUTH_LDAP_ADMINSGROUP": "admins",
        "CORVIK_AUTH_LDAP_USERSGROUP": "users",
        "CORVIK_AUTH_LDAP_IMPLICITGRANT": "false",
        "CORVIK_PROVIDERS_AWS_ENABLED": "true",
        "CORVIK_PROVIDERS_AWS_OWNER": "123456789012",
        "CORVIK_PROVIDERS_AWS_VPCID": "vpc-standin",
        "CORVIK_PROVIDERS_AWS_SGID": "sg-standin",
        "CORVIK_PROVIDERS_AWS_SUBNETID": "subnet-standin",
        "CORVIK_PROVIDERS_AWS_PUBLICIPENABLED": "false",
        "AWS_ACCESS_KEY_ID": "AKIASTANDINSTACK0000",
        "AWS_SECRET_ACCESS_KEY": "standin-secret-access-key",
        "AWS_REGION": "eu-west-1",
        "AWS_ENDPOINT_URL_EC2": "http://%s:%d" % (args.address, ec2.port),
        "FAKE_TERRAFORM_OUTPUTS": outputs,
        "FAKE_TERRAFORM_LOG": os.path.join(d, "terraform-calls.log"),
        "FAKE_PACKER_LOG": os.path.join(d, "packer-args.log"),
        "FAKE_SSH_LOG": os.path.join(d, "ssh-calls.log"),
        "FAKE_SCP_REMOTE_ROOT": remote,
    }
    if azure:
        env.update({
            "CORVIK_PROVIDERS_AZURE_ENABLED": "true",
            "CORVIK_PROVIDERS_AZURE_ADMINROLEID": "standin-admin-role",
            "CORVIK_PROVIDERS_AZURE_ENTERPRISEAPPLICATIONOBJECTID": "standin-application",
            "CORVIK_PROVIDERS_AZURE_LOCATION": "westeurope",
            "CORVIK_PROVIDERS_AZURE_RG": "standin-rg",
            "CORVIK_PROVIDERS_AZURE_SG": "standin-sg",
            "CORVIK_PROVIDERS_AZURE_VNET": "standin-vnet",
            "CORVIK_PROVIDERS_AZURE_VNETRG": "standin-rg",
            "CORVIK_PROVIDERS_AZURE_SUBNET": "standin-subnet",
            "CORVIK_PROVIDERS_AZURE_PUBLICIPENABLED": "false",
            "AZURE_SUBSCRIPTION_ID": "00000000-0000-0000-0000-000000000001",
            "AZURE_TENANT_ID": "00000000-0000-0000-0000-000000000002",
            "AZURE_CLIENT_ID": "00000000-0000-0000-0000-000000000003",
            "AZURE_CLIENT_SECRET": "standin-client-secret",
            "AZURE_AUTHORITY_HOST": "http://%s:%d" % (args.address, azure.port),
            "AZURE_RESOURCE_MANAGER_ENDPOINT": "http://%s:%d" % (args.address, azure.port),
        })
    for item in args.set:
        name, sep, value = item.partition("=")
        if not sep:
            # A secret stays out of the command line, where every local user can read it.
            value = os.environ.get(name)
        if not name or value is None:
            sys.exit("standin_stack: --set wants NAME=VALUE or the NAME of a variable set here, "
                     "got %r" % item)
        env[name] = value
    env.update({
        "CORVIK_STACK_DIR": d,
        "CORVIK_STACK_WORKDIR": os.path.join(d, "work"),
        "CORVIK_STACK_ADDRESS": args.address,
        "CORVIK_STACK_SERVER_URL": "http://127.0.0.1:%d" % server_port,
        "CORVIK_STACK_DBNAME": dbname,
        "CORVIK_STACK_PG_HOST": pg["CORVIK_TEST_PG_HOST"],
        "CORVIK_STACK_PG_PORT": pg["CORVIK_TEST_PG_PORT"],
        "CORVIK_STACK_PG_USER": pg["CORVIK_TEST_PG_USER"],
        "CORVIK_STACK_PG_PASSWORD": pg["CORVIK_TEST_PG_PASSWORD"],
    })
    return env


def write_env(path, env):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        os.fchmod(f.fileno(), 0o600)  # holds the database password and the token secret
        if path.endswith(".json"):
            json.dump(env, f, indent=1, sort_keys=True)
            f.write("\n")
        else:
            for name in sorted(env):
                f.write("export %s=%s\n" % (name, shlex.quote(env[name])))
    os.replace(tmp, path)  # a reader never sees half a file


def lay_out_version(d, source_dir):
    """The version `server` reports when its build fixed none ("../VERSION.in" of its working
    directory, d/work): the checkout's, as in the local run of scripts/run.sh."""
    shutil.copyfile(os.path.join(source_dir, "VERSION"), os.path.join(d, "VERSION.in"))


def start_server(binary, env, workdir, log_path):
    # Only the stack's settings: a CORVIK_... variable of the caller would change the server.
    full = {k: v for k, v in os.environ.items() if not k.startswith("CORVIK_")}
    full.update(env)
    log = open(log_path, "ab")
    # Its own session: a signal to the caller's process group reaches the stack only, which then
    # stops the server in order.
    return subprocess.Popen([binary], cwd=workdir, env=full, stdout=log, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL, start_new_session=True,
                            preexec_fn=lambda: die_with_parent(signal.SIGKILL))


def wait_listening(proc, port, log_path, limit=60.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if proc.poll() is not None:
            break
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    with open(log_path, errors="replace") as f:
        sys.stderr.write("standin_stack: server did not start; its output:\n" + f.read()[-6000:])
    return False


def main():
    die_with_parent(signal.SIGTERM)
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--address", required=True, help="loopback address 127.0.0.N")
    p.add_argument("--env-out", required=True, help="file for the server's environment")
    p.add_argument("--dir", help="scratch directory (default: a fresh one, removed at exit)")
    p.add_argument("--azure", action="store_true", help="also the Azure stand-ins")
    p.add_argument("--shared-redis", action="store_true",
                   help="the test Redis instead of a redis-server of the stack's own")
    p.add_argument("--set", action="append", default=[], metavar="NAME[=VALUE]")
    p.add_argument("--start-server", metavar="BIN", help="start this server binary too")
    p.add_argument("--source-dir", default=SOURCE_DIR,
                   help="the source tree (for tests/fakes and VERSION)")
    args = p.parse_args()
    if not args.address.startswith("127."):
        sys.exit("standin_stack: --address must be a loopback address 127.0.0.N")

    own_dir = args.dir is None
    d = tempfile.mkdtemp(prefix="corvik-stack-") if own_dir else os.path.abspath(args.dir)
    os.makedirs(d, exist_ok=True)
    log_file = os.path.join(d, "standin-requests.log")
    pg = pg_settings()
    dbname = "corvik_stack_" + secrets.token_hex(6)

    servers = []
    server = None
    redis_proc = None

    def shutdown(*_):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, shutdown)
    signal.signal(signal.SIGINT, shutdown)
    try:
        def serve(s):
            threading.Thread(target=s.serve_forever, daemon=True).start()
            servers.append(s)  # only a serving one can be shut down
            return s

        ec2 = serve(Ec2(args.address, 0, log_file))
        serve(Zulcraft(args.address, ZUL_PORT, log_file))
        serve(Jobs("brisel-3", args.address, BRISEL3_PORT, log_file))
        serve(Jobs("storage", args.address, STORAGE_PORT, log_file))
        azure = serve(Azure(args.address, 0, log_file)) if args.azure else None

        if args.shared_redis:
            redis = pg.get("CORVIK_TEST_REDIS_ADDRESS") or sys.exit(
                "standin_stack: CORVIK_TEST_REDIS_ADDRESS not set")
        else:
            redis_proc, redis = start_redis(args.address, d)
        env = server_env(args, d, ec2, azure, pg, dbname, free_port("127.0.0.1"), redis)
        # The working directory as the service's installation lays it out, "../VERSION.in" beside.
        os.makedirs(env["CORVIK_STACK_WORKDIR"], exist_ok=True)
        lay_out_version(d, args.source_dir)
        port = int(env["CORVIK_CONNECTION_PORT"])
        if args.start_server:
            log_path = os.path.join(d, "server.log")
            server = start_server(os.path.abspath(args.start_server), env,
                                  env["CORVIK_STACK_WORKDIR"], log_path)
            if not wait_listening(server, port, log_path):
                return 1
        write_env(os.path.abspath(args.env_out), env)
        print("ready", flush=True)
        while True:
            if server is not None and server.poll() is not None:
                sys.stderr.write("standin_stack: server exited with %s\n" % server.returncode)
                return 1
            time.sleep(0.5)
    except OSError as e:
        if e.errno != errno.EADDRINUSE:
            raise
        # A caller may pick another address and try again.
        sys.stderr.write("standin_stack: %s: a port is in use there\n" % args.address)
        return 3
    except SystemExit as e:
        return e.code or 0
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        stop_process(server, signal.SIGINT)  # the orderly shutdown
        stop_process(redis_proc, signal.SIGTERM)
        for s in servers:
            s.shutdown()
            s.server_close()
        psql(pg, 'DROP DATABASE IF EXISTS "%s" WITH (FORCE)' % dbname)
        if own_dir:
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
