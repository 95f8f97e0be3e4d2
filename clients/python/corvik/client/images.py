from .base import BaseCloudClient
from .models import Image
from .proto.v2 import image_service_pb2


class ImagesClient(BaseCloudClient):
    def list_available(self):
        response = self._call("ImageService", "List",
                              image_service_pb2.ListImagesRequest(cloud=self.cloud),
                              image_service_pb2.ListImagesResponse)
        return [Image(m) for m in response.images]
