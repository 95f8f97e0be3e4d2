from corvik.client import SystemsClient
from corvik.client.examples import run


def main(system_id, cloud="aws"):
    client = SystemsClient(cloud)
    client.refresh_idle_timeout(system_id)
    print("idle time-out now", client.get(system_id).idle_timeout)


if __name__ == "__main__":
    run(main)
