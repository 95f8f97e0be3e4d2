"""Client of the Corvik public interface, for scripts that sign in with API keys."""

from .auth import Authorizer
from .base import BaseCloudClient, BaseCorvikClient
from .errors import AuthError, PreconditionFailedError, SystemFailedError, ValidationFailedError
from .images import ImagesClient
from .instance_types import InstanceTypesClient
from .models import (CUConsumptionInfo, Image, InstanceType, System, SystemConsumptionInfo, Tag,
                     TagData, ZulcraftModel)
from .systems import SystemsClient
from .tags import TagsClient
from .twirp import TwirpException
from .version import BUILD_INFO, __version__

__all__ = [
    "BaseCorvikClient", "BaseCloudClient", "ImagesClient", "InstanceTypesClient",
    "SystemsClient", "TagsClient",
    "Authorizer", "AuthError", "PreconditionFailedError", "SystemFailedError",
    "ValidationFailedError", "TwirpException",
    "CUConsumptionInfo", "Image", "InstanceType", "System", "SystemConsumptionInfo", "Tag",
    "TagData", "ZulcraftModel", "BUILD_INFO", "__version__",
]
