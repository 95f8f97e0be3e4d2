from corvik.client import SystemsClient
from corvik.client.examples import run


def main(system_id=None, cloud="aws"):
    client = SystemsClient(cloud)
    info = client.get_cu_consumption_info()
    print("compute units: {} of {} used".format(info.consumed_cu, info.available_cu))
    for entry in info.systems_consumption_info:
        print(" ", entry.system_name, entry.cu)
    if system_id:
        system = client.get(system_id)
        print(system.name, system.status_text, system.vm_status_text, system.product_status_text,
              system.config_toml_status_text)
        for model in system.models:
            print(" ", model.description, model.score)


if __name__ == "__main__":
    run(main)
