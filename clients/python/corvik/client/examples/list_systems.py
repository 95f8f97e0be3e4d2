import sys

from corvik.client import SystemsClient


def main(cloud="aws"):
    for system in SystemsClient(cloud).list():
        print(system.id, system.name, system.product, system.version, system.status_text)


if __name__ == "__main__":
    main(*sys.argv[1:])
