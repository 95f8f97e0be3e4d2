"""The example scripts run against the stand-in server with the settings from the environment."""

import importlib
import socket

import pytest

from corvik.client import SystemsClient
from corvik.client.proto.v2 import image_service_pb2 as images_pb
from corvik.client.proto.v2 import instance_type_service_pb2 as types_pb
from corvik.client.proto.v2 import system_service_pb2 as pb
from corvik.client.proto.v2 import tag_service_pb2 as tags_pb
from corvik_tests.fake_server import API_KEY_ID, API_SECRET_KEY


@pytest.fixture
def server(corvik, monkeypatch):
    monkeypatch.setenv("CORVIK_SERVER_ADDRESS", corvik.address)
    monkeypatch.setenv("CORVIK_API_KEY_ID", API_KEY_ID)
    monkeypatch.setenv("CORVIK_API_SECRET_KEY", API_SECRET_KEY)
    monkeypatch.setattr(SystemsClient, "wait_interval", 0)
    corvik.on("ImageService/List", images_pb.ListImagesResponse(images=[
        images_pb.Image(id="img-1", product="zul", version="1.8.0")]))
    corvik.on("InstanceTypeService/List", types_pb.ListInstanceTypesResponse(instance_types=[
        types_pb.InstanceType(id="it-1", text="m5.xlarge")]))
    corvik.on("TagService/List", tags_pb.TagsListResponse(tags=[
        tags_pb.Tag(id="tag-1", label="team")]))
    storage = pb.System(id="st-1", name="data", product="storage")
    corvik.on("SystemService/ListStorageSystems", pb.ListStorageSystemsResponse(systems=[storage]))
    corvik.on("SystemService/List", pb.SystemsListResponse(systems=[storage]))
    corvik.on("SystemService/Create", pb.CreateSystemResponse(id="s-1"))
    corvik.on("SystemService/GetCUConsumptionInfo", pb.GetCUConsumptionInfoResponse(
        available_cu=10, systems_consumption_info=[pb.SystemConsumptionInfo(system_name="x")]))
    corvik.on("SystemService/FindByName", pb.SystemDetailsResponse(system=pb.System(id="s-1")))

    # Each wait finds the system at the goal its example expects: failed after Fail,
    # terminated after Destroy, else started with its configuration uploaded.
    goal_after = {"SystemService/Fail": -1000, "SystemService/Destroy": -199}

    def get(call):
        status = next((goal_after[c.method] for c in reversed(corvik.calls)
                       if c.method in goal_after), 299)
        return pb.SystemDetailsResponse(system=pb.System(
            id=call.request.id, status=status, config_toml_status=300))
    corvik.on("SystemService/Get", get)
    corvik.on("SystemService/Fail", pb.FailSystemResponse())
    corvik.on("SystemService/Destroy", pb.DestroySystemResponse())
    corvik.on("SystemService/RefreshIdleTimeout", pb.RefreshIdleTimeoutResponse())
    corvik.on("SystemService/UpdateConfigToml", pb.UpdateConfigTomlResponse())
    return corvik


@pytest.mark.parametrize("name, args, calls", [
    ("list_images", ("azure",), ["ImageService/List"]),
    ("list_instance_types", (), ["InstanceTypeService/List"]),
    ("list_systems", (), ["SystemService/List"]),
    ("list_tags", (), ["TagService/List"]),
    ("create_system", ("lab",), ["SystemService/Create"]),
    ("create_system_from_lists", ("lab",), ["TagService/List", "SystemService/Create"]),
    ("create_system_with_storage", ("lab",), ["SystemService/ListStorageSystems",
                                              "SystemService/Create"]),
    ("fail_system", ("s-1",), ["SystemService/Fail"]),
    ("find_system_by_name", ("lab",), ["SystemService/FindByName"]),
    ("consumption_and_details", ("s-1",), ["SystemService/GetCUConsumptionInfo",
                                           "SystemService/Get"]),
    ("refresh_idle_timeout", ("s-1",), ["SystemService/RefreshIdleTimeout"]),
    ("terminate_system", ("s-1",), ["SystemService/Destroy"]),
])
def test_example_runs(server, capsys, name, args, calls):
    importlib.import_module("corvik.client.examples." + name).main(*args)
    called = server.methods_called()
    for method in calls:
        assert method in called


def test_update_config_example(server, tmp_path):
    config = tmp_path / "config.toml"
    config.write_text('[zul]\nmax_runtime = 3\n')
    importlib.import_module("corvik.client.examples.update_config_toml").main("s-1", str(config))
    assert server.calls_of("SystemService/UpdateConfigToml")[0].request.config_toml == \
        '[zul]\nmax_runtime = 3\n'


def test_an_example_ends_with_the_reason_not_a_traceback(monkeypatch):
    with socket.socket() as s:  # a port that nothing listens on
        s.bind(("127.0.0.1", 0))
        address = "http://127.0.0.1:%d" % s.getsockname()[1]
    monkeypatch.setenv("CORVIK_SERVER_ADDRESS", address)
    monkeypatch.setenv("CORVIK_API_KEY_ID", API_KEY_ID)
    monkeypatch.setenv("CORVIK_API_SECRET_KEY", API_SECRET_KEY)
    monkeypatch.setattr("sys.argv", ["list_systems"])
    examples = importlib.import_module("corvik.client.examples")
    list_systems = importlib.import_module("corvik.client.examples.list_systems")
    with pytest.raises(SystemExit) as ended:
        examples.run(list_systems.main)
    assert str(ended.value.code).startswith(
        "error: twirp error unavailable: cannot reach %s/twirp/" % address)
