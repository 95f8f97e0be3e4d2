import time

import toml

from . import statuses
from .base import BaseCloudClient, check_operation
from .errors import PreconditionFailedError, SystemFailedError, ValidationFailedError
from .images import ImagesClient
from .instance_types import InstanceTypesClient
from .models import CUConsumptionInfo, Image, InstanceType, System, TagData
from .proto.v2 import system_service_pb2 as pb
from .tags import TagsClient
from .twirp import TwirpException

DEFAULT_DISK_SIZE_GB = 256
DEFAULT_IDLE_INTERVAL_MINUTES = 60

S = statuses
_LEADS_TO_STARTED = (S.SYSTEM_INITIALIZING, S.SYSTEM_STARTING, S.SYSTEM_STARTED,
                     S.SYSTEM_RESTARTING_ZUL, S.SYSTEM_REBOOTING)
_LEADS_TO_STOPPED = (S.SYSTEM_STOPPING, S.SYSTEM_STOPPED, S.SYSTEM_SCALING)
_LEADS_TO_TERMINATED = (S.SYSTEM_TERMINATING, S.SYSTEM_TERMINATED)
_LEADS_TO_FAILED = (S.SYSTEM_FAILING, S.SYSTEM_FAILED)
_LEADS_TO_UPLOADED = (S.CONFIG_TOML_UPLOADING, S.CONFIG_TOML_UPLOADED)


def _system_id(system):
    if isinstance(system, System):
        return system.id
    if isinstance(system, str) and system:
        return system
    raise ValueError("system must be a System or a system id")


def _texts(table, codes):
    return ", ".join(statuses.status_text(table, c) for c in codes)


def _require(table, codes, code, what):
    if code not in codes:
        raise PreconditionFailedError("{} must be in [{}] but was '{}'".format(
            what, _texts(table, codes), statuses.status_text(table, code)))


class SystemsClient(BaseCloudClient):
    # Waits read the system every wait_interval seconds, at most wait_reads times.
    wait_interval = 5
    wait_reads = 240

    # Reads

    def get(self, system):
        response = self._call("SystemService", "Get",
                              pb.SystemDetailsRequest(id=_system_id(system)),
                              pb.SystemDetailsResponse)
        return System(response.system, response.models)

    def find_by_name(self, name):
        """The system of this cloud with the name, or None."""
        try:
            response = self._call("SystemService", "FindByName",
                                  pb.SystemFindByNameRequest(cloud=self.cloud, name=name),
                                  pb.SystemDetailsResponse)
        except TwirpException as e:
            if e.code == "not_found":
                return None
            raise
        return System(response.system, response.models)

    def list(self):
        response = self._call("SystemService", "List", pb.SystemsListRequest(cloud=self.cloud),
                              pb.SystemsListResponse)
        return [System(m) for m in response.systems]

    def list_storage_systems(self):
        response = self._call("SystemService", "ListStorageSystems",
                              pb.ListStorageSystemsRequest(cloud=self.cloud),
                              pb.ListStorageSystemsResponse)
        return [System(m) for m in response.systems]

    def get_cu_consumption_info(self):
        return CUConsumptionInfo(self._call("SystemService", "GetCUConsumptionInfo",
                                            pb.GetCUConsumptionInfoRequest(),
                                            pb.GetCUConsumptionInfoResponse))

    # Creation

    def create(self, name, image=None, instance_type=None, product=None, version=None,
               disk_size_gb=DEFAULT_DISK_SIZE_GB, idle_interval=DEFAULT_IDLE_INTERVAL_MINUTES,
               tags=None, storage_system=None):
        """Creates a system and returns it as read back.

        image is an Image, or found by product and version; instance_type is an InstanceType or
        its name; tags are TagData or {label: value}; storage_system is a System or its id.
        """
        if not name:
            raise ValueError("name must be set")
        image = self._resolve_image(image, product, version)
        instance_type = self._resolve_instance_type(instance_type)
        storage_system_id = self._resolve_storage_system(storage_system)
        request = pb.CreateSystemRequest(
            name=name, image_id=image.id, instance_type_id=instance_type.id,
            idle_interval=idle_interval, disk_size_gb=disk_size_gb,
            tags=[t.message for t in self._resolve_tags(tags)],
            storage_system_id=storage_system_id)
        response = self._call("SystemService", "Create", request, pb.CreateSystemResponse)
        if response.validation_errors:
            raise ValidationFailedError(response.validation_errors)
        return self.get(response.id)

    def _resolve_image(self, image, product, version):
        if image is not None:
            if not isinstance(image, Image):
                raise ValueError("image must be an Image")
            return image
        if product not in statuses.PRODUCTS:
            raise ValueError("product must be one of {} but was '{}'".format(
                ", ".join(sorted(statuses.PRODUCTS)), product))
        if not version:
            raise ValueError("version must be set when no image is given")
        for candidate in self._sibling(ImagesClient).list_available():
            if candidate.product == product and candidate.version == version:
                return candidate
        raise ValueError("Cannot find Image with product {} and version {}".format(
            product, version))

    def _resolve_instance_type(self, instance_type):
        if isinstance(instance_type, InstanceType):
            return instance_type
        if not isinstance(instance_type, str) or not instance_type:
            raise ValueError("instance_type must be an InstanceType or its name")
        candidates = self._sibling(InstanceTypesClient).list_available()
        # The cloud's name of the size ("m5.xlarge") first, then the label shown to users.
        for field in ("cloud_id", "text"):
            for candidate in candidates:
                if getattr(candidate, field) == instance_type:
                    return candidate
        raise ValueError("Cannot find InstanceType with name {}".format(instance_type))

    def _resolve_storage_system(self, storage_system):
        if storage_system is None:
            return ""
        wanted = _system_id(storage_system)
        for candidate in self.list_storage_systems():
            if candidate.id == wanted:
                return wanted
        raise ValueError("Cannot find storage System {}".format(wanted))

    def _resolve_tags(self, tags):
        if not tags:
            return []
        if isinstance(tags, dict):
            return self._sibling(TagsClient).tag_data(tags)
        tags = list(tags)
        for t in tags:
            if not isinstance(t, TagData):
                raise ValueError("tags must be TagData or a mapping of label to value")
        return tags

    # Operations

    def _operate(self, method, request, response_class):
        check_operation(self._call("SystemService", method, request, response_class))

    def start(self, system):
        self._operate("Start", pb.StartSystemRequest(id=_system_id(system)),
                      pb.StartSystemResponse)

    def stop(self, system):
        self._operate("Stop", pb.StopSystemRequest(id=_system_id(system)), pb.StopSystemResponse)

    def restart(self, system):
        self._operate("Reboot", pb.RebootSystemRequest(id=_system_id(system)),
                      pb.RebootSystemResponse)

    def restart_zul(self, system):
        self._operate("RestartZul", pb.RestartZulRequest(id=_system_id(system)),
                      pb.RestartZulResponse)

    def scale(self, system, instance_type):
        system_id = _system_id(system)
        instance_type = self._resolve_instance_type(instance_type)
        self._operate("Scale", pb.ScaleSystemRequest(id=system_id,
                                                     instance_type_id=instance_type.id),
                      pb.ScaleSystemResponse)

    def terminate(self, system):
        self._operate("Destroy", pb.DestroySystemRequest(id=_system_id(system)),
                      pb.DestroySystemResponse)

    def fail(self, system):
        self._operate("Fail", pb.FailSystemRequest(id=_system_id(system)), pb.FailSystemResponse)

    def refresh_idle_timeout(self, system):
        self._operate("RefreshIdleTimeout", pb.RefreshIdleTimeoutRequest(id=_system_id(system)),
                      pb.RefreshIdleTimeoutResponse)

    def extend_idle_timeout(self, system, hours):
        self._operate("ExtendTimeout",
                      pb.ExtendIdleTimeoutRequest(id=_system_id(system), hours=hours),
                      pb.ExtendIdleTimeoutResponse)

    def edit_idle_timeout(self, system, idle_timeout_interval):
        self._operate("EditIdleTimeoutInterval",
                      pb.EditIdleTimeoutIntervalRequest(
                          id=_system_id(system), idle_timeout_interval=idle_timeout_interval),
                      pb.EditIdleTimeoutIntervalResponse)

    def update_config_toml(self, system, config_toml):
        """config_toml is the file's text or a mapping written out as TOML."""
        if isinstance(config_toml, dict):
            config_toml = toml.dumps(config_toml)
        self._operate("UpdateConfigToml",
                      pb.UpdateConfigTomlRequest(id=_system_id(system), config_toml=config_toml),
                      pb.UpdateConfigTomlResponse)

    # Waits

    def wait_for_system_started(self, system):
        return self._wait_for_status(system, _LEADS_TO_STARTED, S.SYSTEM_STARTED)

    def wait_for_system_stopped(self, system):
        return self._wait_for_status(system, _LEADS_TO_STOPPED, S.SYSTEM_STOPPED)

    def wait_for_system_terminated(self, system):
        return self._wait_for_status(system, _LEADS_TO_TERMINATED, S.SYSTEM_TERMINATED)

    def wait_for_system_failed(self, system):
        return self._wait_for_status(system, _LEADS_TO_FAILED, S.SYSTEM_FAILED)

    def wait_for_config_toml_uploaded(self, system):
        current = self.get(system)
        _require(S.SYSTEM_STATUS, (S.SYSTEM_STARTED,), current.status, "system")
        _require(S.CONFIG_TOML_STATUS, _LEADS_TO_UPLOADED, current.config_toml_status,
                 "config_toml_status")
        return self._poll(current, lambda s: s.config_toml_status == S.CONFIG_TOML_UPLOADED,
                          "config_toml_status", lambda s: s.config_toml_status_text)

    def _wait_for_status(self, system, leads_there, goal):
        current = self.get(system)
        _require(S.SYSTEM_STATUS, leads_there, current.status, "system")
        return self._poll(current, lambda s: s.status == goal,
                          "system " + S.SYSTEM_STATUS[goal], lambda s: s.status_text)

    def _poll(self, current, reached, goal_text, progress_text):
        """Reads the system until reached(system); None after the last read."""
        for read in range(1, self.wait_reads + 1):
            if read > 1:
                time.sleep(self.wait_interval)
            current = self.get(current.id)
            if reached(current):
                return current
            if current.status == S.SYSTEM_FAILED:
                raise SystemFailedError("System {} ({}) failed".format(current.name, current.id))
            if read > 1:
                print("Waiting for {} of {}: {} (read {} of {})".format(
                    goal_text, current.name, progress_text(current), read, self.wait_reads))
        return None
