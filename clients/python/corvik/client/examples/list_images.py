from corvik.client import ImagesClient
from corvik.client.examples import run


def main(cloud="aws"):
    for image in ImagesClient(cloud).list_available():
        print(image.id, image.product_name, image.version, image.text)


if __name__ == "__main__":
    run(main)
