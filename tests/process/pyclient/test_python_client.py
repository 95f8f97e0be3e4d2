"""The Python client package, as a user gets it, against a running `server`.

The stand-in stack (tests/fakes/standin_stack.py) starts the real server with a fresh database
and plays EC2, the machines and the products. The package is the wheel the server itself serves,
installed into a fresh virtual environment of Debian's Python that sees nothing but the system's
packages, and imported from there.

Run with /usr/bin/python3 -m pytest; CORVIK_SERVER_BIN names the server binary.
"""
import io
import json
import os
import select
import signal
import subprocess
import sys
import urllib.error
import urllib.parse
import urllib.request
import uuid
import zipfile

import pytest

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "support"))
from ports import free_stack_address  # noqa: E402  (reserved as every test helper's addresses)

STACK = os.path.join(SOURCE_DIR, "tests", "fakes", "standin_stack.py")
PYTHON = "/usr/bin/python3"
WHEEL = "corvik_client-1.3.0-py3-none-any.whl"


def start_stack(directory):
    """The stack with the server on a loopback address reserved for this process; (process,
    environment)."""
    server = os.environ.get("CORVIK_SERVER_BIN")
    if not server:
        pytest.fail("CORVIK_SERVER_BIN must name the server binary")
    for attempt in range(5):
        address = free_stack_address()
        env_file = os.path.join(directory, "stack-%d.json" % attempt)
        errors = os.path.join(directory, "stack-%d.err" % attempt)
        with open(errors, "w") as err:
            proc = subprocess.Popen(
                [PYTHON, STACK, "--address", address, "--env-out", env_file, "--dir",
                 os.path.join(directory, "stack-%d" % attempt), "--azure", "--start-server",
                 server], stdout=subprocess.PIPE, stderr=err, text=True)
        ready, _, _ = select.select([proc.stdout], [], [], 90)
        line = proc.stdout.readline() if ready else ""
        if line.strip() == "ready":
            with open(env_file) as f:
                return proc, json.load(f)
        stop(proc)
        # 3: a port there is taken by a program other than a test; another address may do.
        if proc.returncode != 3:
            with open(errors) as f:
                pytest.fail("the stand-in stack did not start (status %s):\n%s"
                            % (proc.returncode, f.read()))
    pytest.fail("no free loopback address for the stand-in stack")


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def server_log(stack):
    """The end of the server's output, to explain a wait that ran out."""
    with open(os.path.join(stack["CORVIK_STACK_DIR"], "server.log"), errors="replace") as f:
        return "server output:\n" + f.read()[-8000:]


class Database:
    """The server's database, through psql, for what the service has no interface for."""

    def __init__(self, env):
        self.args = ["psql", "-X", "-q", "-t", "-A", "-v", "ON_ERROR_STOP=1",
                     "-h", env["CORVIK_STACK_PG_HOST"], "-p", env["CORVIK_STACK_PG_PORT"],
                     "-U", env["CORVIK_STACK_PG_USER"], "-d", env["CORVIK_STACK_DBNAME"]]
        self.env = dict(os.environ, PGPASSWORD=env["CORVIK_STACK_PG_PASSWORD"])

    def query(self, sql):
        out = subprocess.run(self.args + ["-c", sql], env=self.env, check=True,
                             capture_output=True, text=True).stdout
        return [line.split("|") for line in out.splitlines() if line]


@pytest.fixture(scope="module")
def stack(tmp_path_factory):
    proc, env = start_stack(str(tmp_path_factory.mktemp("stack")))
    yield env
    stop(proc)


@pytest.fixture(scope="module")
def wheel(stack, tmp_path_factory):
    """The wheel as the server names and serves it: (file name, bytes)."""
    base = stack["CORVIK_STACK_SERVER_URL"]
    request = urllib.request.Request(
        base + "/twirp/api.brisel.corvik.internal.ConfigService/GetPythonClientUrl", data=b"{}",
        headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as r:
        path = json.load(r)["url"]
    with urllib.request.urlopen(urllib.parse.urljoin(base + "/", path), timeout=10) as r:
        return os.path.basename(path), r.read()


@pytest.fixture(scope="module")
def corvik(wheel, tmp_path_factory):
    """The package, installed from the served wheel into a fresh virtual environment."""
    name, data = wheel
    d = tmp_path_factory.mktemp("venv")
    (d / name).write_bytes(data)
    venv = d / "venv"
    subprocess.run([PYTHON, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    python = str(venv / "bin" / "python")
    subprocess.run([python, "-m", "pip", "install", "-q", "--no-index",
                    "--disable-pip-version-check", str(d / name)], check=True)
    site = subprocess.run(
        [python, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
        check=True, capture_output=True, text=True).stdout.strip()
    # The environment's interpreter is this one, so its site directory is what it would import.
    sys.path.insert(0, site)
    import corvik
    import corvik.client
    assert os.path.dirname(corvik.__file__) == os.path.join(site, "corvik")
    yield corvik
    sys.path.remove(site)


# Per cloud: the image's name and the instance type's name and cloud identifier.
CATALOGUE = {
    "aws": ("Zulcraft 1.9.0 (AWS)", "M5 Large", "m5.large"),
    "azure": ("Zulcraft 1.9.0 (Azure)", "D4s v3", "Standard_D4s_v3"),
}


@pytest.fixture(scope="module")
def catalogue(stack):
    """A user with an API key pair; an image and an instance type on each cloud."""
    db = Database(stack)
    key_id, secret = db.query(
        "INSERT INTO users(name, email, registration_source) "
        "VALUES ('py-user', 'py-user@example.com', 'ldap') RETURNING api_key_id, api_secret_key")[0]
    for cloud, (image, type_name, type_id) in CATALOGUE.items():
        db.query("INSERT INTO images(status, cloud_identifier, text, version, build_number, "
                 "product, update_version, entity_id, cloud) VALUES (299, 'img-%s', '%s', "
                 "'1.9.0', '42', 'zul', 1, 'zul-1.9.0-%s', '%s')" % (cloud, image, cloud, cloud))
        db.query("INSERT INTO instance_types(cloud_identifier, text, price_per_hour, "
                 "compute_units, update_version, entity_id, cloud) VALUES ('%s', '%s', 0.1, 2, "
                 "1, '%s-%s', '%s')" % (type_id, type_name, type_id, cloud, cloud))
    return {"key_id": key_id, "secret": secret}


def clients_for(cloud, stack, corvik, catalogue):
    c = corvik.client
    address = stack["CORVIK_STACK_SERVER_URL"] + "/"  # the trailing slash is dropped
    systems = c.SystemsClient(cloud, address, api_key_id=catalogue["key_id"],
                              api_secret_key=catalogue["secret"])
    # The stand-ins answer at once; the package's own pace is a read every 5 s for 20 minutes.
    # Two minutes for a busy test machine.
    systems.wait_interval = 0.2
    systems.wait_reads = 600
    return {
        "systems": systems,
        "images": c.ImagesClient(cloud, address, authorizer=systems.authorizer),
        "types": c.InstanceTypesClient(cloud, address, authorizer=systems.authorizer),
    }


def test_the_served_wheel_is_the_package_at_its_version(wheel, corvik):
    name, data = wheel
    assert name == WHEEL
    with open(os.path.join(SOURCE_DIR, "assets", "pythonclient_assets", "dist", name), "rb") as f:
        assert data == f.read()
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        assert z.testzip() is None
        assert "corvik/client/BUILD_INFO.txt" in z.namelist()
    assert corvik.client.__version__ == "1.3.0"


@pytest.mark.parametrize("path, headers, status, content_type, body", [
    ("/clients/python/dist/" + WHEEL, {}, 200, "application/zip", b"PK\x03\x04"),
    ("/clients/python/dist/" + WHEEL, {"Range": "bytes=0-3"}, 206, "application/zip",
     b"PK\x03\x04"),
    # Only the set's "dist" directory is mounted: the same name one level up is the web page.
    ("/clients/python/" + WHEEL, {}, 200, "text/html", b"<!DOCTYPE html>"),
    ("/clients/python/dist/corvik_client-1.2.0-py3-none-any.whl", {}, 404, "text/plain",
     b"404 page not found"),
    # The listing names each file by its full path in the set.
    ("/clients/python/dist/", {}, 200, "text/html",
     b'<pre>\n<a href="dist/%s">dist/%s</a>\n</pre>' % (WHEEL.encode(), WHEEL.encode())),
])
def test_the_package_set_is_served_as_files(stack, path, headers, status, content_type, body):
    request = urllib.request.Request(stack["CORVIK_STACK_SERVER_URL"] + path, headers=headers)
    try:
        with urllib.request.urlopen(request, timeout=10) as r:
            got = r.status, r.headers.get_content_type(), r.read()
            last_modified = r.headers["Last-Modified"]
    except urllib.error.HTTPError as e:
        got = e.code, e.headers.get_content_type(), e.read()
        last_modified = None
    assert got[:2] == (status, content_type)
    assert got[2].startswith(body)
    if content_type == "application/zip":
        assert last_modified == "Thu, 09 Jan 2020 15:13:41 GMT"


@pytest.mark.parametrize("cloud", sorted(CATALOGUE))
def test_lists_the_catalogue_of_the_client_cloud(cloud, stack, corvik, catalogue):
    clients = clients_for(cloud, stack, corvik, catalogue)
    images = clients["images"].list_available()
    assert [(i.product, i.version, i.text) for i in images] == [
        ("zul", "1.9.0", CATALOGUE[cloud][0])]
    types = clients["types"].list_available()
    # The price was stored as 0.1 and travels as a 32-bit float.
    assert [(t.text, t.cloud_id, t.price_per_hour) for t in types] == [
        CATALOGUE[cloud][1:] + (0.1,)]


@pytest.mark.parametrize("cloud", sorted(CATALOGUE))
def test_a_system_is_created_runs_stops_and_terminates(cloud, stack, corvik, catalogue):
    systems = clients_for(cloud, stack, corvik, catalogue)["systems"]
    name = "py-" + cloud
    # An instance type is named by its label or by the cloud's name of the size.
    type_name = CATALOGUE[cloud][2] if cloud == "aws" else CATALOGUE[cloud][1]
    with pytest.raises(corvik.client.ValidationFailedError) as invalid:
        systems.create(name, product="zul", version="1.9.0", instance_type=type_name,
                       disk_size_gb=64)
    assert str(invalid.value) == ("Following validation errors occurred:\n"
                                  "disk_size_gb - Disk size must be in interval "
                                  "256 <= disk_size_gb <= 1024.")
    created = systems.create(name, product="zul", version="1.9.0", instance_type=type_name)
    assert created.name == name
    assert created.status_text in ("initializing...", "starting...")

    started = systems.wait_for_system_started(created)
    assert started is not None, "the system did not start; " + server_log(stack)
    assert (started.status, started.status_text) == (299, "started")
    assert started.product_status_text == "ready"
    assert started.vm_status_text == "running"
    assert systems.find_by_name(name).id == created.id
    assert systems.find_by_name(name + "-none") is None  # the service's not_found
    assert [s.id for s in systems.list()] == [created.id]

    systems.stop(started)
    stopped = systems.wait_for_system_stopped(started)
    assert stopped is not None, "the system did not stop; " + server_log(stack)
    assert stopped.status_text == "stopped"
    assert stopped.vm_status_text == "dellocated"
    # A stopped system cannot be waited on to start: the wait refuses at once.
    with pytest.raises(corvik.client.PreconditionFailedError) as refused:
        systems.wait_for_system_started(stopped)
    assert "system must be in [" in str(refused.value) and "but was 'stopped'" in str(refused.value)

    systems.terminate(stopped)
    terminated = systems.wait_for_system_terminated(stopped)
    assert terminated is not None, "the system was not terminated; " + server_log(stack)
    assert terminated.status_text == "terminated"
    assert terminated.vm_status_text == "terminated"

    # The machine was the stack's: Terraform made it, the readiness check reached it over ssh.
    with open(os.path.join(stack["CORVIK_STACK_DIR"], "terraform-calls.log")) as f:
        calls = [line.split()[1] for line in f if "/%s/provision.tfstate" % created.id in line]
    assert calls[0] == "apply" and calls[-1] == "destroy"
    with open(os.path.join(stack["CORVIK_STACK_DIR"], "ssh-calls.log")) as f:
        assert "@" + stack["CORVIK_STACK_ADDRESS"] in f.read()


def test_an_address_that_is_not_the_service_is_an_error_not_an_empty_list(stack, corvik,
                                                                          catalogue):
    # Every path the service does not route answers with the web client's page.
    good = corvik.client.SystemsClient("aws", stack["CORVIK_STACK_SERVER_URL"],
                                       api_key_id=catalogue["key_id"],
                                       api_secret_key=catalogue["secret"])
    misplaced = corvik.client.SystemsClient("aws", stack["CORVIK_STACK_SERVER_URL"] + "/corvik",
                                            authorizer=good.authorizer)
    with pytest.raises(corvik.client.TwirpException) as raised:
        misplaced.list()
    assert (raised.value.code, raised.value.message) == (
        "internal", "Error from intermediary with HTTP status code 200 OK")


@pytest.mark.parametrize("which", ["wrong secret", "unknown key id", "key id not a UUID"])
def test_a_wrong_key_pair_is_refused_with_the_servers_reason(stack, corvik, catalogue, which):
    key_id, secret = catalogue["key_id"], catalogue["secret"]
    key_id, secret, reason = {
        "wrong secret": (key_id, secret + "x",
                         "cannot find user with provided apiKeyId and apiSecretKey combination"),
        "unknown key id": (str(uuid.uuid4()), secret,
                           "cannot find user with provided apiKeyId and apiSecretKey combination"),
        "key id not a UUID": ("not-a-uuid", secret, "apiKeyId must be a valid UUID"),
    }[which]
    with pytest.raises(corvik.client.AuthError) as refused:
        corvik.client.SystemsClient("aws", stack["CORVIK_STACK_SERVER_URL"], api_key_id=key_id,
                                    api_secret_key=secret)
    assert str(refused.value) == "Error occurred during login: " + reason
