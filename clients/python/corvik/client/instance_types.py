from .base import BaseCloudClient
from .models import InstanceType
from .proto.v2 import instance_type_service_pb2 as pb


class InstanceTypesClient(BaseCloudClient):
    def list_available(self):
        response = self._call("InstanceTypeService", "List",
                              pb.ListInstanceTypesRequest(cloud=self.cloud),
                              pb.ListInstanceTypesResponse)
        return [InstanceType(m) for m in response.instance_types]
