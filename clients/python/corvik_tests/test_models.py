"""Models, status texts, the version and the package's exports."""

import pytest

import corvik.client
from corvik.client import System
from corvik.client import statuses
from corvik.client.models import Image, InstanceType, TagData, ZulcraftModel
from corvik.client.proto.v2 import image_service_pb2, instance_type_service_pb2, system_service_pb2
from corvik.client.version import read_build_info, resolve_version


def test_exports():
    for name in ("BaseCorvikClient", "BaseCloudClient", "ImagesClient", "InstanceTypesClient",
                 "SystemsClient", "TagsClient"):
        assert name in corvik.client.__all__ and hasattr(corvik.client, name)


@pytest.mark.parametrize("field, code, text_property, text", [
    ("status", 410, "status_text", "restarting zul..."),
    ("status", -1099, "status_text", "failing..."),
    ("status", 12345, "status_text", "unknown"),
    ("config_toml_status", 200, "config_toml_status_text", "uploading..."),
    ("config_toml_status", -1000, "config_toml_status_text", "failed"),
    ("product_status", 200, "product_status_text", "waiting for product to be ready"),
    ("product_status", 400, "product_status_text", "vm unavailable"),
    ("vm_status", 499, "vm_status_text", "dellocated"),
    ("vm_status", -1000, "vm_status_text", "unknown"),
    ("vm_status", 0, "vm_status_text", "invalid value from backend"),
])
def test_system_status_texts(field, code, text_property, text):
    system = System(system_service_pb2.System(**{field: code}))
    assert getattr(system, text_property) == text


def test_models_are_read_only_views():
    message = system_service_pb2.System(id="s-1", urls=["http://a"])
    system = System(message)
    with pytest.raises(AttributeError):
        system.id = "other"
    assert system.urls == ("http://a",)
    system.message.id = "changed"
    assert system.id == "s-1"
    with pytest.raises(TypeError):
        System(image_service_pb2.Image())
    assert Image(image_service_pb2.Image(product="brisel-3")).product_name == "Brisel-3"
    assert TagData("t-1", "v").message == system_service_pb2.TagData(tag_id="t-1", value="v")


def test_clouds_and_products():
    assert statuses.CLOUDS == {"aws": "Amazon AWS", "azure": "Microsoft Azure"}
    assert statuses.PRODUCTS == {"zul": "Zulcraft", "brisel-3": "Brisel-3",
                                 "storage": "Brisel Storage"}


def test_version_comes_from_build_info_unless_overridden(tmp_path):
    info = tmp_path / "BUILD_INFO.txt"
    info.write_text("build_time=2020-01-09T15:13:41Z\ngit_commit=abc\nversion=1.3.0\n")
    assert read_build_info(str(info))["git_commit"] == "abc"
    assert read_build_info(str(info))["built_on"] == ""
    here = tmp_path / "cwd"
    here.mkdir()
    assert resolve_version(str(here), str(info)) == "1.3.0"
    (here / "VERSION.in").write_text("2.0.0-in\n")
    assert resolve_version(str(here), str(info)) == "2.0.0-in"
    (here / "VERSION.txt").write_text("2.0.0-txt\n")
    assert resolve_version(str(here), str(info)) == "2.0.0-txt"
    # An empty override file overrides nothing.
    (here / "VERSION.txt").write_text("\n")
    assert resolve_version(str(here), str(info)) == "2.0.0-in"


def test_packaged_build_info_names_the_version():
    assert corvik.client.BUILD_INFO["version"] == "1.3.0"
    assert set(corvik.client.BUILD_INFO) >= {"build_time", "git_commit", "built_by", "built_on",
                                             "build_number", "version"}


@pytest.mark.parametrize("model, field, value", [
    (InstanceType(instance_type_service_pb2.InstanceType(price_per_hour=0.192)),
     "price_per_hour", 0.192),
    (InstanceType(instance_type_service_pb2.InstanceType(price_per_hour=3.06)),
     "price_per_hour", 3.06),
    (InstanceType(instance_type_service_pb2.InstanceType(price_per_hour=1 / 3)),
     "price_per_hour", 0.33333334),
    (System(system_service_pb2.System(current_session_cost=12.7)), "current_session_cost", 12.7),
    (ZulcraftModel(system_service_pb2.ZULModel(score=0.85)), "score", 0.85),
])
def test_32_bit_numbers_read_as_the_decimals_they_were_written_as(model, field, value):
    # Not 0.19200000166893005: the wire holds 32-bit floats.
    assert getattr(model, field) == value
    assert str(getattr(model, field)) == str(value)
