"""Uploads a configuration file to a running system and waits for the upload."""
from corvik.client import SystemsClient
from corvik.client.examples import run


def main(system_id, path, cloud="aws"):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    client = SystemsClient(cloud)
    client.update_config_toml(system_id, text)
    client.wait_for_config_toml_uploaded(system_id)


if __name__ == "__main__":
    run(main)
