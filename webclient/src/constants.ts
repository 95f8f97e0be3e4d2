export const ROLE_USER = 100;
export const ROLE_ADMIN = 1000;

export const USER_STATUS: Record<number, string> = { 100: "ok", [-100]: "locked", [-999]: "deleting", [-1000]: "deleted" };

export const SEVERITY_INFO = 0;
export const SEVERITY_WARNING = 100;
export const SEVERITY_ERROR = 200;
export const SEVERITY_FATAL = 300;

export const SSH_CUSTOM = "custom-ssh-keys";
export const SSH_STATIC = "static-ssh-keys";
export const SSH_AAD = "aad-login-extension";

export const SYSTEM_STATUS: Record<number, string> = {
  100: "initializing...", 200: "starting...", 299: "started", 300: "stopping...", 399: "stopped",
  400: "rebooting...", 410: "restarting zul...", 500: "scaling...", [-100]: "terminating...",
  [-199]: "terminated", [-1000]: "failed", [-1099]: "failing...", 0: "unknown",
};
export const STARTED = 299;
export const STOPPED = 399;
export const FAILED = -1000;
export const TERMINATED = -199;

export const CONFIG_STATUS: Record<number, string> = { 100: "ok", 200: "uploading...", 300: "uploaded", [-1000]: "failed", 0: "unknown" };
export const PRODUCT_STATUS: Record<number, string> = {
  100: "waiting for vm", 200: "waiting for product to be ready", 300: "ready", 400: "vm unavailable", 0: "unknown",
};
export const VM_STATUS: Record<number, string> = {
  100: "waiting for provisioning", 200: "provisioning", 300: "starting", 399: "running", 400: "deallocating",
  499: "deallocated", [-100]: "terminating", [-199]: "terminated", [-1000]: "unknown", 0: "invalid value from backend",
};

export const IMAGE_STATUS: Record<number, string> = {
  100: "not yet built", 200: "building", 299: "available", [-100]: "deleting", [-199]: "deleted", [-1000]: "failed",
};
export const IMAGE_NOT_YET_BUILT = 100;
export const IMAGE_AVAILABLE = 299;
export const IMAGE_FAILED = -1000;

// The service refuses other sizes with a field error; the form proposes the smallest.
export const DISK_SIZE_MIN_GB = 256;
export const DISK_SIZE_MAX_GB = 1024;

export const PLAN_ENTRY_STATUS: Record<number, string> = { 100: "new", 200: "update", [-100]: "skip", [-1000]: "failed" };
export const TAG_INPUT_TYPES = ["text", "email", "number", "date", "checkbox"];

export const PRODUCTS: Record<string, string> = { zul: "Zulcraft", "brisel-3": "Brisel-3", storage: "Brisel Storage" };
export const CLOUDS: Record<string, string> = { aws: "Amazon AWS", azure: "Microsoft Azure" };

export function loginUserFor(cloud: string): string {
  return cloud === "azure" ? "corvik" : "ubuntu";
}

export function statusText(table: Record<number, string>, code: number | undefined): string {
  return table[code ?? 0] ?? String(code);
}

export const UPDATE_PLAN_URL = "https://corvik-releases.s3.amazonaws.com/update-plans/corvik-update.vrn";
export const DOCS = {
  user: "https://docs.brisel.ai/corvik/latest/user-guide/",
  product: "https://docs.brisel.ai/zulcraft/latest/",
  site: "https://www.brisel.ai/",
  admin: "https://docs.brisel.ai/corvik/latest/admin-guide/",
};
