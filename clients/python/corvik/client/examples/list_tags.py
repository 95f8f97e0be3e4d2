from corvik.client import TagsClient
from corvik.client.examples import run


def main():
    for tag in TagsClient().list():
        print(tag.id, tag.label, "required" if tag.required else "optional", tag.default_value)


if __name__ == "__main__":
    run(main)
