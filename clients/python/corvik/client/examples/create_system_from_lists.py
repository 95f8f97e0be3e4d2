"""Creates a system from the first image and instance type the server lists, with tags."""
from corvik.client import ImagesClient, InstanceTypesClient, SystemsClient
from corvik.client.examples import run


def main(name, cloud="aws"):
    systems = SystemsClient(cloud)
    image = ImagesClient(cloud, authorizer=systems.authorizer).list_available()[0]
    instance_type = InstanceTypesClient(cloud, authorizer=systems.authorizer).list_available()[0]
    system = systems.create(name, image=image, instance_type=instance_type,
                            disk_size_gb=512, idle_interval=120, tags={"team": "research"})
    print("created", system.id, system.status_text)


if __name__ == "__main__":
    run(main)
