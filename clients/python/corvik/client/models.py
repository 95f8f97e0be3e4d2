"""Read-only views of the public interface's messages."""

import struct

from .proto.v2 import image_service_pb2
from .proto.v2 import instance_type_service_pb2
from .proto.v2 import system_service_pb2
from .proto.v2 import tag_service_pb2
from . import statuses


def _shortest_float32(value):
    """The shortest decimal that is the same 32-bit float: 0.192, not 0.19200000166893005."""
    for digits in range(1, 10):
        text = "%.*g" % (digits, value)
        if struct.unpack("<f", struct.pack("<f", float(text)))[0] == value:
            return float(text)
    return value


def _field_getter(name, repeated, wrap):
    def get(self):
        value = getattr(self._message, name)
        if repeated:
            return tuple(wrap(v) if wrap else v for v in value)
        return wrap(value) if wrap else value
    return get


def _exposes(message_class, wrappers=None):
    """Gives the class one read-only property per field of the message it wraps."""
    wrappers = wrappers or {}

    def decorate(cls):
        cls._message_class = message_class
        for field in message_class.DESCRIPTOR.fields:
            if field.name in cls.__dict__:
                continue
            repeated = field.label == field.LABEL_REPEATED
            wrap = wrappers.get(field.name)
            if wrap is None and field.type == field.TYPE_FLOAT:
                wrap = _shortest_float32
            setattr(cls, field.name, property(_field_getter(field.name, repeated, wrap)))
        return cls
    return decorate


class _Model(object):
    _message_class = None

    def __init__(self, message):
        if not isinstance(message, self._message_class):
            raise TypeError("{} wraps {}, not {}".format(
                type(self).__name__, self._message_class.DESCRIPTOR.full_name,
                type(message).__name__))
        self._message = message

    @property
    def message(self):
        """A copy of the wrapped message."""
        copy = self._message_class()
        copy.CopyFrom(self._message)
        return copy

    def __eq__(self, other):
        return type(self) is type(other) and self._message == other._message

    def __ne__(self, other):
        return not self == other

    __hash__ = None

    def __repr__(self):
        return "{}({})".format(type(self).__name__, str(self._message).replace("\n", " ").strip())


@_exposes(image_service_pb2.Image)
class Image(_Model):
    @property
    def product_name(self):
        return statuses.PRODUCTS.get(self._message.product, self._message.product)


@_exposes(instance_type_service_pb2.InstanceType)
class InstanceType(_Model):
    pass


@_exposes(tag_service_pb2.Tag)
class Tag(_Model):
    pass


@_exposes(system_service_pb2.TagData)
class TagData(_Model):
    def __init__(self, tag_id=None, value="", message=None):
        if message is None:
            message = system_service_pb2.TagData(tag_id=tag_id or "", value=value)
        super(TagData, self).__init__(message)


@_exposes(system_service_pb2.ZULModel)
class ZulcraftModel(_Model):
    pass


@_exposes(system_service_pb2.SystemConsumptionInfo)
class SystemConsumptionInfo(_Model):
    pass


@_exposes(system_service_pb2.GetCUConsumptionInfoResponse,
          {"systems_consumption_info": SystemConsumptionInfo})
class CUConsumptionInfo(_Model):
    pass


@_exposes(system_service_pb2.System)
class System(_Model):
    """A system; read through `get` it also carries the product's models."""

    def __init__(self, message, models=()):
        super(System, self).__init__(message)
        self._models = tuple(ZulcraftModel(m) if not isinstance(m, ZulcraftModel) else m
                             for m in models)

    @property
    def models(self):
        return self._models

    @property
    def status_text(self):
        return statuses.status_text(statuses.SYSTEM_STATUS, self._message.status)

    @property
    def config_toml_status_text(self):
        return statuses.status_text(statuses.CONFIG_TOML_STATUS, self._message.config_toml_status)

    @property
    def product_status_text(self):
        return statuses.status_text(statuses.PRODUCT_STATUS, self._message.product_status)

    @property
    def vm_status_text(self):
        return statuses.status_text(statuses.MACHINE_STATUS, self._message.vm_status)

    def __eq__(self, other):
        return super(System, self).__eq__(other) and self._models == other._models
