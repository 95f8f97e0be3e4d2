from .base import BaseCorvikClient
from .models import Tag, TagData
from .proto.v2 import tag_service_pb2


class TagsClient(BaseCorvikClient):
    def list(self):
        response = self._call("TagService", "List", tag_service_pb2.TagsListRequest(),
                              tag_service_pb2.TagsListResponse)
        return [Tag(m) for m in response.tags]

    def tag_data(self, values_by_label):
        """Turns {label: value} into the TagData a system is created with."""
        if not values_by_label:
            return []
        tags = dict((tag.label, tag) for tag in self.list())
        result = []
        for label, value in values_by_label.items():
            tag = tags.get(label)
            if tag is None:
                raise ValueError("Cannot find Tag with label {}".format(label))
            result.append(TagData(tag.id, "" if value is None else str(value)))
        return result
