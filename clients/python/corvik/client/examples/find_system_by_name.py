from corvik.client import SystemsClient
from corvik.client.examples import run


def main(name, cloud="aws"):
    system = SystemsClient(cloud).find_by_name(name)
    print("no such system" if system is None else "{} {}".format(system.id, system.status_text))


if __name__ == "__main__":
    run(main)
