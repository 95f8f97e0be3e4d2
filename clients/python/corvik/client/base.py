"""What every client shares: the server address, the authorizer and the call."""

from .auth import Authorizer, server_address_from
from .errors import PreconditionFailedError, ValidationFailedError
from . import statuses


class BaseCorvikClient(object):
    def __init__(self, server_address=None, authorizer=None, api_key_id=None,
                 api_secret_key=None):
        self.server_address = server_address_from(server_address)
        if authorizer is None:
            authorizer = Authorizer(self.server_address, api_key_id, api_secret_key)
        self.authorizer = authorizer

    def _call(self, service, method, request, response_class):
        return self.authorizer.call(self.server_address, service, method, request, response_class)

    def _sibling(self, client_class, *args):
        """Another client on the same server that shares this one's log-in."""
        return client_class(*args, server_address=self.server_address,
                            authorizer=self.authorizer)


class BaseCloudClient(BaseCorvikClient):
    def __init__(self, cloud, server_address=None, authorizer=None, api_key_id=None,
                 api_secret_key=None):
        if cloud not in statuses.CLOUDS:
            raise ValueError("cloud must be one of {} but was '{}'".format(
                ", ".join(sorted(statuses.CLOUDS)), cloud))
        self.cloud = cloud
        super(BaseCloudClient, self).__init__(server_address, authorizer, api_key_id,
                                              api_secret_key)

    @property
    def cloud_name(self):
        return statuses.CLOUDS[self.cloud]

    def _sibling(self, client_class, *args):
        if issubclass(client_class, BaseCloudClient):
            args = (self.cloud,) + args
        return super(BaseCloudClient, self)._sibling(client_class, *args)


def check_operation(response):
    """Raises for the field errors or the operation error an operation response carries."""
    errors = list(getattr(response, "validation_errors", ()))
    if errors:
        raise ValidationFailedError(errors)
    if response.HasField("error") and response.error.type:
        if response.error.type == "precondition_failed":
            raise PreconditionFailedError(response.error.message)
        raise ValueError(response.error.message)
    return response
