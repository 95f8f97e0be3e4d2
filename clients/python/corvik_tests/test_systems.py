"""SystemsClient: creation with its local checks, the operations and their answers, the waits."""

import pytest

from corvik.client import (ImagesClient, InstanceTypesClient, PreconditionFailedError,
                           SystemFailedError, SystemsClient, TagData, TwirpException,
                           ValidationFailedError)
from corvik.client.proto.v2 import image_service_pb2 as images_pb
from corvik.client.proto.v2 import instance_type_service_pb2 as types_pb
from corvik.client.proto.v2 import system_service_pb2 as pb
from corvik.client.proto.v2 import tag_service_pb2 as tags_pb
from corvik_tests.fake_server import TwirpError


@pytest.fixture
def catalogue(corvik):
    corvik.on("ImageService/List", images_pb.ListImagesResponse(images=[
        images_pb.Image(id="img-zul-17", product="zul", version="1.7.0"),
        images_pb.Image(id="img-zul-18", product="zul", version="1.8.0"),
        images_pb.Image(id="img-b3-18", product="brisel-3", version="1.8.0"),
    ]))
    corvik.on("InstanceTypeService/List", types_pb.ListInstanceTypesResponse(instance_types=[
        types_pb.InstanceType(id="it-small", cloud_id="m5.xlarge", text="M5 XLarge",
                              compute_units=4),
        types_pb.InstanceType(id="it-gpu", cloud_id="p3.2xlarge", text="P3 2XLarge (GPU)",
                              gpu=True, compute_units=16),
        # A label that is another type's cloud name does not hide that type.
        types_pb.InstanceType(id="it-odd", cloud_id="c5.large", text="m5.xlarge"),
    ]))
    corvik.on("TagService/List", tags_pb.TagsListResponse(tags=[
        tags_pb.Tag(id="tag-team", label="team"), tags_pb.Tag(id="tag-cost", label="cost"),
    ]))
    corvik.on("SystemService/ListStorageSystems", pb.ListStorageSystemsResponse(systems=[
        pb.System(id="st-1", name="shared-data", product="storage"),
    ]))
    return corvik


@pytest.fixture
def systems(corvik, authorizer):
    client = SystemsClient("aws", corvik.address, authorizer)
    client.wait_interval = 0
    return client


def details(system_id="s-1", status=299, config_toml_status=100, name="lab"):
    return pb.SystemDetailsResponse(
        system=pb.System(id=system_id, name=name, status=status,
                         config_toml_status=config_toml_status),
        models=[pb.ZULModel(id="m-1", system_id=system_id, score=0.5)])


def test_create_by_product_version_and_instance_type_name(catalogue, systems):
    catalogue.on("SystemService/Create", pb.CreateSystemResponse(id="s-new"))
    catalogue.on("SystemService/Get", details("s-new", status=100))
    system = systems.create("lab", product="zul", version="1.8.0", instance_type="p3.2xlarge",
                            tags={"team": "research", "cost": 17}, storage_system="st-1")
    request = catalogue.calls_of("SystemService/Create")[0].request
    assert request == pb.CreateSystemRequest(
        name="lab", image_id="img-zul-18", instance_type_id="it-gpu", disk_size_gb=256,
        idle_interval=60, storage_system_id="st-1",
        tags=[pb.TagData(tag_id="tag-team", value="research"),
              pb.TagData(tag_id="tag-cost", value="17")])
    for call in catalogue.calls_of("ImageService/List") + catalogue.calls_of(
            "InstanceTypeService/List") + catalogue.calls_of("SystemService/ListStorageSystems"):
        assert call.request.cloud == "aws"
    assert catalogue.calls_of("SystemService/Get")[0].request.id == "s-new"
    assert (system.id, system.status_text) == ("s-new", "initializing...")
    assert [m.id for m in system.models] == ["m-1"]


def test_create_with_objects_and_explicit_sizes(catalogue, systems, authorizer):
    catalogue.on("SystemService/Create", pb.CreateSystemResponse(id="s-new"))
    catalogue.on("SystemService/Get", details("s-new"))
    image = ImagesClient("aws", catalogue.address, authorizer).list_available()[2]
    instance_type = InstanceTypesClient("aws", catalogue.address, authorizer).list_available()[0]
    storage = systems.list_storage_systems()[0]
    systems.create("lab", image=image, instance_type=instance_type, disk_size_gb=512,
                   idle_interval=120, tags=[TagData("tag-team", "x")], storage_system=storage)
    request = catalogue.calls_of("SystemService/Create")[0].request
    assert (request.image_id, request.instance_type_id, request.disk_size_gb,
            request.idle_interval, request.storage_system_id) == (
        "img-b3-18", "it-small", 512, 120, "st-1")
    assert list(request.tags) == [pb.TagData(tag_id="tag-team", value="x")]


@pytest.mark.parametrize("name, type_id", [
    ("m5.xlarge", "it-small"),  # the cloud's name, as the examples pass it
    ("P3 2XLarge (GPU)", "it-gpu"),  # the label users see
    ("c5.large", "it-odd"),
])
def test_create_finds_the_instance_type_by_cloud_name_or_label(catalogue, systems, name,
                                                               type_id):
    catalogue.on("SystemService/Create", pb.CreateSystemResponse(id="s-new"))
    catalogue.on("SystemService/Get", details("s-new"))
    systems.create("lab", product="zul", version="1.8.0", instance_type=name)
    assert catalogue.calls_of("SystemService/Create")[0].request.instance_type_id == type_id


@pytest.mark.parametrize("arguments, message", [
    (dict(product="zul", version="9.9.9", instance_type="m5.xlarge"),
     "Cannot find Image with product zul and version 9.9.9"),
    (dict(product="spreadsheet", version="1.8.0", instance_type="m5.xlarge"),
     "product must be one of"),
    (dict(product="zul", version="1.8.0", instance_type="m6.huge"),
     "Cannot find InstanceType with name m6.huge"),
    (dict(product="zul", version="1.8.0", instance_type="m5.xlarge", tags={"owner": "me"}),
     "Cannot find Tag with label owner"),
    (dict(product="zul", version="1.8.0", instance_type="m5.xlarge", storage_system="st-9"),
     "Cannot find storage System st-9"),
    (dict(image="img-zul-18", instance_type="m5.xlarge"), "image must be an Image"),
])
def test_create_checks_locally_before_calling_create(catalogue, systems, arguments, message):
    with pytest.raises(ValueError, match=message):
        systems.create("lab", **arguments)
    assert catalogue.calls_of("SystemService/Create") == []


def test_create_validation_errors(catalogue, systems):
    catalogue.on("SystemService/Create", pb.CreateSystemResponse(validation_errors=[
        pb.SystemValidationError(field="name", message="Name is already taken"),
        pb.SystemValidationError(field="disk_size_gb", message="Disk too small"),
    ]))
    with pytest.raises(ValidationFailedError) as raised:
        systems.create("lab", product="zul", version="1.8.0", instance_type="m5.xlarge",
                       disk_size_gb=1)
    assert str(raised.value) == ("Following validation errors occurred:\n"
                                 "name - Name is already taken\ndisk_size_gb - Disk too small")
    assert catalogue.calls_of("SystemService/Get") == []


OPERATIONS = [
    # client call, RPC method, expected request, response class
    (lambda c: c.start("s-1"), "Start", pb.StartSystemRequest(id="s-1"), pb.StartSystemResponse),
    (lambda c: c.stop("s-1"), "Stop", pb.StopSystemRequest(id="s-1"), pb.StopSystemResponse),
    (lambda c: c.restart("s-1"), "Reboot", pb.RebootSystemRequest(id="s-1"),
     pb.RebootSystemResponse),
    (lambda c: c.restart_zul("s-1"), "RestartZul", pb.RestartZulRequest(id="s-1"),
     pb.RestartZulResponse),
    (lambda c: c.scale("s-1", "p3.2xlarge"), "Scale",
     pb.ScaleSystemRequest(id="s-1", instance_type_id="it-gpu"), pb.ScaleSystemResponse),
    (lambda c: c.terminate("s-1"), "Destroy", pb.DestroySystemRequest(id="s-1"),
     pb.DestroySystemResponse),
    (lambda c: c.fail("s-1"), "Fail", pb.FailSystemRequest(id="s-1"), pb.FailSystemResponse),
    (lambda c: c.refresh_idle_timeout("s-1"), "RefreshIdleTimeout",
     pb.RefreshIdleTimeoutRequest(id="s-1"), pb.RefreshIdleTimeoutResponse),
    (lambda c: c.extend_idle_timeout("s-1", 3), "ExtendTimeout",
     pb.ExtendIdleTimeoutRequest(id="s-1", hours=3), pb.ExtendIdleTimeoutResponse),
    (lambda c: c.edit_idle_timeout("s-1", 90), "EditIdleTimeoutInterval",
     pb.EditIdleTimeoutIntervalRequest(id="s-1", idle_timeout_interval=90),
     pb.EditIdleTimeoutIntervalResponse),
    (lambda c: c.update_config_toml("s-1", {"zul": {"max_runtime": 3}}), "UpdateConfigToml",
     pb.UpdateConfigTomlRequest(id="s-1", config_toml="[zul]\nmax_runtime = 3\n"),
     pb.UpdateConfigTomlResponse),
]
OPERATION_IDS = [o[1] for o in OPERATIONS]


@pytest.mark.parametrize("operate, method, request_message, response_class", OPERATIONS,
                         ids=OPERATION_IDS)
def test_operation_sends_its_request(catalogue, systems, operate, method, request_message,
                                     response_class):
    catalogue.on("SystemService/" + method, response_class(error=pb.OperationError()))
    assert operate(systems) is None
    assert [c.request for c in catalogue.calls_of("SystemService/" + method)] == [request_message]


@pytest.mark.parametrize("operate, method, request_message, response_class", OPERATIONS,
                         ids=OPERATION_IDS)
def test_operation_errors(catalogue, systems, operate, method, request_message, response_class):
    route = "SystemService/" + method
    catalogue.on(route, response_class(error=pb.OperationError(
        type="precondition_failed", message="System must be stopped")))
    with pytest.raises(PreconditionFailedError, match="^System must be stopped$"):
        operate(systems)
    catalogue.on(route, response_class(error=pb.OperationError(type="db_error", message="lost")))
    with pytest.raises(ValueError, match="^lost$"):
        operate(systems)
    if "validation_errors" in response_class.DESCRIPTOR.fields_by_name:
        catalogue.on(route, response_class(validation_errors=[
            pb.SystemValidationError(field="id", message="bad")]))
        with pytest.raises(ValidationFailedError, match="id - bad"):
            operate(systems)


def test_scale_checks_the_instance_type_locally(catalogue, systems):
    with pytest.raises(ValueError, match="Cannot find InstanceType with name x9"):
        systems.scale("s-1", "x9")
    assert catalogue.calls_of("SystemService/Scale") == []


def test_operations_take_a_system_or_its_id(catalogue, systems):
    catalogue.on("SystemService/Stop", pb.StopSystemResponse())
    catalogue.on("SystemService/Get", details("s-7"))
    systems.stop(systems.get("s-7"))
    assert catalogue.calls_of("SystemService/Stop")[0].request.id == "s-7"
    with pytest.raises(ValueError):
        systems.stop("")


def test_reads(catalogue, systems):
    catalogue.on("SystemService/FindByName", [details("s-3", name="lab"),
                                              TwirpError("not_found", "no system"),
                                              TwirpError("internal", "db down")])
    assert systems.find_by_name("lab").id == "s-3"
    assert catalogue.calls_of("SystemService/FindByName")[0].request == \
        pb.SystemFindByNameRequest(cloud="aws", name="lab")
    assert systems.find_by_name("lab") is None
    with pytest.raises(TwirpException, match="db down"):
        systems.find_by_name("lab")

    catalogue.on("SystemService/List", pb.SystemsListResponse(systems=[
        pb.System(id="a", status=399), pb.System(id="b", status=-1000)]))
    assert [(s.id, s.status_text) for s in systems.list()] == [("a", "stopped"), ("b", "failed")]

    catalogue.on("SystemService/GetCUConsumptionInfo", pb.GetCUConsumptionInfoResponse(
        available_cu=100, consumed_cu=20,
        systems_consumption_info=[pb.SystemConsumptionInfo(system_name="lab", system_id="a",
                                                           cu=20)]))
    info = systems.get_cu_consumption_info()
    assert (info.available_cu, info.consumed_cu) == (100, 20)
    assert [(e.system_name, e.cu) for e in info.systems_consumption_info] == [("lab", 20)]


def statuses(*codes):
    return [details(status=code) for code in codes]


@pytest.mark.parametrize("wait, first, message", [
    ("wait_for_system_started", 399,
     "system must be in [initializing..., starting..., started, restarting zul..., "
     "rebooting...] but was 'stopped'"),
    ("wait_for_system_stopped", 299,
     "system must be in [stopping..., stopped, scaling...] but was 'started'"),
    ("wait_for_system_terminated", 299,
     "system must be in [terminating..., terminated] but was 'started'"),
    ("wait_for_system_failed", -199, "system must be in [failing..., failed] but was 'terminated'"),
    ("wait_for_config_toml_uploaded", 399, "system must be in [started] but was 'stopped'"),
])
def test_wait_refuses_a_system_that_cannot_reach_the_goal(corvik, systems, wait, first, message):
    corvik.on("SystemService/Get", details(status=first))
    with pytest.raises(PreconditionFailedError) as raised:
        getattr(systems, wait)("s-1")
    assert str(raised.value) == message
    assert len(corvik.calls_of("SystemService/Get")) == 1


def test_config_wait_refuses_a_configuration_not_being_uploaded(corvik, systems):
    corvik.on("SystemService/Get", details(status=299, config_toml_status=100))
    with pytest.raises(PreconditionFailedError) as raised:
        systems.wait_for_config_toml_uploaded("s-1")
    assert str(raised.value) == "config_toml_status must be in [uploading..., uploaded] but was 'ok'"


@pytest.mark.parametrize("wait, answers, reads", [
    ("wait_for_system_started", statuses(100, 200, 200, 299), 4),
    ("wait_for_system_started", statuses(299), 2),
    ("wait_for_system_stopped", statuses(500, 300, 399), 3),
    ("wait_for_system_terminated", statuses(-100, -199), 2),
    # failing leads to failed: the goal, not a failure
    ("wait_for_system_failed", statuses(-1099, -1099, -1000), 3),
    ("wait_for_config_toml_uploaded", [details(config_toml_status=200),
                                       details(config_toml_status=200),
                                       details(config_toml_status=300)], 3),
])
def test_wait_returns_the_system_at_its_goal(corvik, systems, wait, answers, reads):
    corvik.on("SystemService/Get", answers)
    system = getattr(systems, wait)("s-1")
    assert system is not None and system.id == "s-1"
    assert system.message == answers[-1].system
    assert len(corvik.calls_of("SystemService/Get")) == reads
    assert all(c.request.id == "s-1" for c in corvik.calls_of("SystemService/Get"))


@pytest.mark.parametrize("wait, answers", [
    ("wait_for_system_started", statuses(200, 200, -1000)),
    ("wait_for_system_stopped", statuses(300, -1000)),
    ("wait_for_config_toml_uploaded", [details(config_toml_status=200),
                                       details(status=-1000, config_toml_status=200)]),
])
def test_wait_raises_when_the_system_fails(corvik, systems, wait, answers):
    corvik.on("SystemService/Get", answers)
    with pytest.raises(SystemFailedError, match="s-1"):
        getattr(systems, wait)("s-1")


def test_wait_gives_up_after_its_reads_and_prints_progress(corvik, systems, capsys):
    systems.wait_reads = 4
    corvik.on("SystemService/Get", details(status=200))
    assert systems.wait_for_system_started("s-1") is None
    # One read to check the state, then wait_reads reads.
    assert len(corvik.calls_of("SystemService/Get")) == 5
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 3
    assert "starting..." in lines[0] and "2 of 4" in lines[0]


def test_default_wait_is_twenty_minutes():
    assert SystemsClient.wait_interval == 5 and SystemsClient.wait_reads == 240
