"""The package's build information and version."""

import os

BUILD_INFO_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "BUILD_INFO.txt")
VERSION_OVERRIDE_FILES = ("VERSION.txt", "VERSION.in")
BUILD_INFO_KEYS = ("build_time", "git_commit", "built_by", "built_on", "build_number", "version")


def read_build_info(path=BUILD_INFO_FILE):
    """The key=value lines of the build information file; missing keys read as empty."""
    info = dict((key, "") for key in BUILD_INFO_KEYS)
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                key, sep, value = line.partition("=")
                if sep:
                    info[key.strip()] = value.strip()
    except OSError:
        pass
    return info


def version_override(directory="."):
    """The first non-empty VERSION.txt or VERSION.in in the directory, else None."""
    for name in VERSION_OVERRIDE_FILES:
        path = os.path.join(directory, name)
        try:
            with open(path, encoding="utf-8") as f:
                text = f.read().strip()
        except OSError:
            continue
        if text:
            return text
    return None


def resolve_version(directory=".", build_info_path=BUILD_INFO_FILE):
    return version_override(directory) or read_build_info(build_info_path)["version"]


BUILD_INFO = read_build_info()
__version__ = resolve_version()
