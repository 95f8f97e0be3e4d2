"""The interface's status codes and their texts for display."""

CLOUDS = {"aws": "Amazon AWS", "azure": "Microsoft Azure"}
PRODUCTS = {"zul": "Zulcraft", "brisel-3": "Brisel-3", "storage": "Brisel Storage"}

SYSTEM_UNKNOWN = 0
SYSTEM_INITIALIZING = 100
SYSTEM_STARTING = 200
SYSTEM_STARTED = 299
SYSTEM_STOPPING = 300
SYSTEM_STOPPED = 399
SYSTEM_REBOOTING = 400
SYSTEM_RESTARTING_ZUL = 410
SYSTEM_SCALING = 500
SYSTEM_TERMINATING = -100
SYSTEM_TERMINATED = -199
SYSTEM_FAILED = -1000
SYSTEM_FAILING = -1099

SYSTEM_STATUS = {
    SYSTEM_INITIALIZING: "initializing...",
    SYSTEM_STARTING: "starting...",
    SYSTEM_STARTED: "started",
    SYSTEM_STOPPING: "stopping...",
    SYSTEM_STOPPED: "stopped",
    SYSTEM_REBOOTING: "rebooting...",
    SYSTEM_RESTARTING_ZUL: "restarting zul...",
    SYSTEM_SCALING: "scaling...",
    SYSTEM_TERMINATING: "terminating...",
    SYSTEM_TERMINATED: "terminated",
    SYSTEM_FAILED: "failed",
    SYSTEM_FAILING: "failing...",
    SYSTEM_UNKNOWN: "unknown",
}

CONFIG_TOML_UNKNOWN = 0
CONFIG_TOML_OK = 100
CONFIG_TOML_UPLOADING = 200
CONFIG_TOML_UPLOADED = 300
CONFIG_TOML_FAILED = -1000

CONFIG_TOML_STATUS = {
    CONFIG_TOML_OK: "ok",
    CONFIG_TOML_UPLOADING: "uploading...",
    CONFIG_TOML_UPLOADED: "uploaded",
    CONFIG_TOML_FAILED: "failed",
    CONFIG_TOML_UNKNOWN: "unknown",
}

PRODUCT_STATUS = {
    100: "waiting for vm",
    200: "waiting for product to be ready",
    300: "ready",
    400: "vm unavailable",
    0: "unknown",
}

MACHINE_STATUS = {
    100: "waiting for provisioning",
    200: "provisioning",
    300: "starting",
    399: "running",
    400: "deallocating",
    499: "dellocated",
    -100: "terminating",
    -199: "terminated",
    -1000: "unknown",
    0: "invalid value from backend",
}


def status_text(table, code):
    """The code's text; a code the table lacks reads as the table's entry for 0."""
    return table.get(code, table[0])
