from corvik.client import SystemsClient
from corvik.client.examples import run


def main(system_id, cloud="aws"):
    client = SystemsClient(cloud)
    client.terminate(system_id)
    client.wait_for_system_terminated(system_id)


if __name__ == "__main__":
    run(main)
