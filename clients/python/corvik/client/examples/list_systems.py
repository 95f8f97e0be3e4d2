from corvik.client import SystemsClient
from corvik.client.examples import run


def main(cloud="aws"):
    for system in SystemsClient(cloud).list():
        print(system.id, system.name, system.product, system.version, system.status_text)


if __name__ == "__main__":
    run(main)
