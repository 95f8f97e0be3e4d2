import sys

from corvik.client import SystemsClient


def main(name, cloud="aws"):
    system = SystemsClient(cloud).find_by_name(name)
    print("no such system" if system is None else "{} {}".format(system.id, system.status_text))


if __name__ == "__main__":
    main(*sys.argv[1:])
