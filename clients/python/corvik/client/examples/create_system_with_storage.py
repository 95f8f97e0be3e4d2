"""Creates a system linked to the first storage system of the cloud."""
import sys

from corvik.client import SystemsClient
from corvik.client.examples import run


def main(name, product="zul", version="1.8.0", instance_type="m5.xlarge", cloud="aws"):
    client = SystemsClient(cloud)
    storage = client.list_storage_systems()
    if not storage:
        sys.exit("no storage system in " + client.cloud_name)
    system = client.create(name, product=product, version=version, instance_type=instance_type,
                           storage_system=storage[0])
    print("created", system.id, "linked to", system.storage_system_url)


if __name__ == "__main__":
    run(main)
