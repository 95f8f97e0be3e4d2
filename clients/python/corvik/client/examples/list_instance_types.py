from corvik.client import InstanceTypesClient
from corvik.client.examples import run


def main(cloud="aws"):
    for it in InstanceTypesClient(cloud).list_available():
        print(it.id, it.text, "gpu" if it.gpu else "cpu", it.compute_units, it.price_per_hour)


if __name__ == "__main__":
    run(main)
