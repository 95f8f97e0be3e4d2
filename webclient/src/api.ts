// Typed wrappers of the RPC methods the client calls. Field names are the lowerCamelCase JSON
// names; 64-bit integers arrive as decimal texts.
import { call, CallOptions, INTERNAL_PACKAGE, PUBLIC_PACKAGE } from "./rpc";

type Int64 = string | number;

export interface OperationError { type: string; message: string }
export interface FieldError { field: string; message: string }

export interface System {
  id: string; name: string; status: number; ownerStatus: number; ipAddress: string; publicIp: string;
  privateIp: string; configToml: string; configTomlStatus: number; cloudId: string; urls: string[];
  defaultUrl: string; inTransition: boolean; owner: string; ownerName: string; idleTimeout: Int64;
  diskSizeGb: number; version: string; instanceType: string; currentSessionCost: number;
  previousSessionsCost: number; gpu: boolean; product: string; canLaunch: boolean; created: Int64;
  updated: Int64; username: string; password: string; idleTimeoutInterval: number; cloud: string;
  sshAuthMethod: string; vmStatus: number; productStatus: number; provisioned: boolean; canFail: boolean;
  storageSystemId?: string; storageSystemUrl?: string;
}

export interface ZulModel {
  id: string; systemId: string; systemName: string; ownerId?: string; ownerEmail?: string; description: string;
  dataset: string; target: string; score: number; testScore: number; scorer: string; progress: number;
  status: number; accuracy: Int64; time: Int64; interpretability: Int64; trainingDuration: number;
  created: Int64; updated: Int64;
}

export interface TagValue { tagId: string; systemId: string; label: string; value: string }
export interface TagData { tagId: string; value: string }
export interface Tag {
  id: string; label: string; inputType: string; defaultValue: string; required: boolean; status: number;
  created: Int64; updated: Int64;
}
export interface LoginUser {
  id: string; name: string; email: string; role: number; created: string; updated: string; registrationSource: string;
}
export interface LoginResponse { user: LoginUser | null; ok: boolean; error: string; token: string }
export interface User {
  id: string; name: string; email: string; role: number; status: number; previousSessionsCost: number;
  currentSessionsCost: number; created: Int64; updated: Int64;
}
export interface InstanceTypeLimit {
  instanceTypeId: string; text: string; gpu: boolean; limit: number; defaultLimit: number;
  usingDefaultLimit: boolean; cloud: string;
}
export interface InstanceType {
  id: string; cloudId: string; status: number; text: string; gpu: boolean; pricePerHour: number;
  defaultLimit: number; computeUnits: number; created: Int64; updated: Int64;
}
export interface Image {
  id: string; status: number; cloudId: string; version: string; text: string; product: string;
  created: Int64; updated: Int64; locked: boolean;
}
export interface Alert {
  id: string; severity: number; message: string; alertType: string; systemId: string; systemName: string;
  dismissable: boolean; created: Int64;
}
export interface LogFile { name: string; size: Int64; url: string; viewable: boolean }
export interface SystemTypeInput { text: string; gpu: boolean; price: number; id: string }
export interface VersionInput { version: string; value: string; product: string }
export interface TagFormInput { id: string; label: string; inputType: string; defaultValue: string; required: boolean }
export interface CreateFormData {
  productVersions: VersionInput[]; systemTypes: SystemTypeInput[]; tags: TagFormInput[];
  storageSystems: { id: string; name: string }[];
}
export interface CuInfo {
  availableCu: number; consumedCu: number; systemsConsumptionInfo: { systemName: string; systemId: string; cu: number }[];
}
export interface Plan {
  id: string; created: Int64; updated: Int64;
  images: { cloudId: string; version: string; product: string; text: string; beta: boolean; status: number; cloud: string }[];
  instanceTypes: {
    cloudId: string; text: string; gpu: boolean; pricePerHour: number; defaultLimit: number; computeUnits: number;
    status: number; cloud: string;
  }[];
}
export interface BuildInfo {
  gitCommit: string; buildTime: string; builtBy: string; builtOn: string; buildNumber: string; version: string;
}

const pub = <T>(service: string, method: string, req: object = {}, o?: CallOptions) =>
  call<T>(PUBLIC_PACKAGE, service, method, req, o);
const int = <T>(service: string, method: string, req: object = {}, o?: CallOptions) =>
  call<T>(INTERNAL_PACKAGE, service, method, req, o);

type OpResult = { error?: OperationError | null; validationErrors?: FieldError[] };

export const loginApi = {
  methods: () => int<{ ldapEnabled: boolean; azureAdEnabled: boolean; awsCognitoEnabled: boolean; adEnabled: boolean }>(
    "LoginService", "GetAvailableLoginMethods"),
  ldap: (username: string, password: string) => int<LoginResponse>("LoginService", "LoginWithLDAP", { username, password }),
  activeDirectory: (username: string, password: string) =>
    int<LoginResponse>("LoginService", "LoginWithActiveDirectory", { username, password }),
  azureAd: (accessToken: string) =>
    int<LoginResponse>("LoginService", "LoginWithAzureAD", { accessToken }, { extraHeaders: { "X-Corvik-Azure-AD-Token": accessToken } }),
  awsCognito: (idToken: string, kid: string) => int<LoginResponse>("LoginService", "LoginWithAwsCognito", { idToken, kid }),
};

export const configApi = {
  enabledClouds: () => int<{ azureEnabled: boolean; awsEnabled: boolean }>("ConfigService", "GetEnabledClouds"),
  azureAuth: () => int<{ clientId: string; authority: string; graphScopes: string[] }>("ConfigService", "GetAzureAuthConfig"),
  cognitoAuth: () => int<{ userPoolId: string; userPoolWebClientId: string; domain: string; redirectSignIn: string; redirectSignOut: string }>(
    "ConfigService", "GetAwsCognitoAuthConfig"),
  pythonClientUrl: () => int<{ url: string }>("ConfigService", "GetPythonClientUrl"),
};

export const systemsApi = {
  list: (cloud = "") => pub<{ systems: System[]; canLaunch: boolean; zulAvailable: boolean; brisel3Available: boolean; storageAvailable: boolean }>(
    "SystemService", "List", { cloud }),
  get: (id: string) => pub<{ system: System | null; models: ZulModel[]; tags: TagValue[] }>("SystemService", "Get", { id }),
  create: (req: { name: string; imageId: string; instanceTypeId: string; idleInterval: number; diskSizeGb: number; tags: TagData[]; storageSystemId: string }) =>
    pub<{ id: string; validationErrors: FieldError[] }>("SystemService", "Create", req),
  action: (method: "Start" | "Stop" | "Reboot" | "RestartZul" | "Fail" | "Destroy" | "RefreshIdleTimeout", id: string) =>
    pub<OpResult>("SystemService", method, { id }),
  scale: (id: string, instanceTypeId: string) => pub<OpResult>("SystemService", "Scale", { id, instanceTypeId }),
  extendTimeout: (id: string, hours: number) => pub<OpResult>("SystemService", "ExtendTimeout", { id, hours }),
  editIdleInterval: (id: string, idleTimeoutInterval: number) =>
    pub<OpResult>("SystemService", "EditIdleTimeoutInterval", { id, idleTimeoutInterval }),
  updateConfigToml: (id: string, configToml: string) => pub<OpResult>("SystemService", "UpdateConfigToml", { id, configToml }),
  cuInfo: () => pub<CuInfo>("SystemService", "GetCUConsumptionInfo"),
  tags: () => pub<{ tags: Tag[] }>("TagService", "List"),
};

export const adminSystemsApi = {
  listAll: () => int<{ systems: System[]; canLaunch: boolean }>("SystemService", "ListAll"),
  createFormData: (cloud: string) => int<CreateFormData>("SystemService", "GetCreateFormData", { cloud }),
  scaleFormData: (id: string) => int<{ systemTypes: SystemTypeInput[] }>("SystemService", "GetScaleFormData", { id }),
  forceDestroy: (id: string) => int<OpResult>("SystemService", "ForceDestroy", { id }),
  listAllModels: () => int<{ models: ZulModel[] }>("SystemService", "ListAllModels"),
  defaultConfigToml: () => int<{ configToml: string }>("SystemService", "GetDefaultConfigToml"),
  updateDefaultConfigToml: (configToml: string) => int<object>("SystemService", "UpdateDefaultConfigToml", { configToml }),
};

export const usersApi = {
  listAll: () => int<{ users: User[] }>("UserService", "ListAll"),
  get: (id: string) => int<{ user: User | null; instanceTypeLimits: InstanceTypeLimit[] }>("UserService", "Get", { id }),
  update: (id: string, instanceTypeLimits: InstanceTypeLimit[]) => int<object>("UserService", "Update", { id, instanceTypeLimits }),
  lock: (id: string) => int<object>("UserService", "Lock", { id }),
  unlock: (id: string) => int<object>("UserService", "Unlock", { id }),
  remove: (id: string) => int<object>("UserService", "Delete", { id }),
  apiKeys: () => int<{ apiKeyId: string; apiSecretKey: string }>("UserService", "ApiKeys"),
};

export const imagesApi = {
  listAll: (cloud: string) => int<{ images: Image[] }>("ImageService", "ListAll", { cloud }),
  build: (id: string) => int<object>("ImageService", "Build", { id }),
  lock: (id: string) => int<object>("ImageService", "Lock", { id }),
  unlock: (id: string) => int<object>("ImageService", "Unlock", { id }),
  remove: (id: string) => int<object>("ImageService", "Delete", { id }),
};

export const instanceTypesApi = {
  listAll: (cloud: string) => int<{ instanceTypes: InstanceType[] }>("InstanceTypeService", "ListAll", { cloud }),
  get: (id: string) => int<{ instanceType: InstanceType | null }>("InstanceTypeService", "Get", { id }),
  update: (id: string, text: string, defaultLimit: number) =>
    int<{ validationErrors: FieldError[] }>("InstanceTypeService", "Update", { id, text, defaultLimit }),
  lock: (id: string) => int<object>("InstanceTypeService", "Lock", { id }),
  unlock: (id: string) => int<object>("InstanceTypeService", "Unlock", { id }),
};

export const tagsApi = {
  get: (id: string) => int<{ tag: Tag | null }>("TagsService", "GetTag", { id }),
  create: (t: { label: string; inputType: string; defaultValue: string; required: boolean }) =>
    int<{ id: string; validationErrors: FieldError[] }>("TagsService", "Create", t),
  update: (t: { id: string; inputType: string; defaultValue: string; required: boolean }) => int<object>("TagsService", "Update", t),
  remove: (id: string) => int<object>("TagsService", "Delete", { id }),
};

export const updatesApi = {
  // Uploads skip the session reload so that a restart cannot drop the chosen file half-way.
  create: (req: { updateJSON?: string; url?: string }) =>
    int<{ planId: string }>("UpdateService", "Create", req, { skipSessionReload: true }),
  get: (id: string) => int<Plan>("UpdateService", "Get", { id }),
  apply: (id: string) => int<object>("UpdateService", "Apply", { id }),
  cancel: (id: string) => int<object>("UpdateService", "Cancel", { id }),
};

export const alertsApi = {
  list: () => int<{ alerts: Alert[] }>("AlertService", "List"),
  dismiss: (id: string) => int<object>("AlertService", "Dismiss", { id }),
};

export const logsApi = { list: () => int<{ logFiles: LogFile[] }>("LogsService", "List") };
export const buildInfoApi = { get: () => int<BuildInfo>("BuildInfoService", "BuildInfo") };
