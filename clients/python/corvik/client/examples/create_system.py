"""Creates a system by product, version and instance type name, and waits until it runs."""
from corvik.client import SystemsClient
from corvik.client.examples import run


def main(name, product="zul", version="1.8.0", instance_type="m5.xlarge", cloud="aws"):
    client = SystemsClient(cloud)
    system = client.create(name, product=product, version=version, instance_type=instance_type)
    print("created", system.id, system.status_text)
    system = client.wait_for_system_started(system)
    if system is not None:
        print("running at", system.default_url)


if __name__ == "__main__":
    run(main)
