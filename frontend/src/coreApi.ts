// Every call of the front end to Core, the shell, the system opener and the update service.
import brand from "../../branding/brand.json";
import { logger as defaultLogger, type Logger } from "./logger";
import { RpcClient } from "./rpc";
import { shellBridge, type ShellBridge } from "./shell";

export const BROWSER_MODE_ERROR =
  "Browser mode requires ?ws=ws://127.0.0.1:<port> to connect to a running Core instance.";

export type WindowCloseBehavior = "ask" | "close_to_tray" | "exit_app";
export interface AppConfig {
  windowCloseBehavior: WindowCloseBehavior;
  launchOnStartup: boolean;
}
export interface SystemInfo {
  osPlatform: string;
  osVersion: string;
  osBuild: string;
  arch: string;
}
export interface UpdateReply {
  hasUpdate: boolean;
  latestVersion: string;
  log?: string;
  downloadUrl?: string;
  forceUpdate?: boolean;
}

// Core's address: the shell's in the desktop app, else the page's ?ws= parameter. `lost`: a
// connection that had succeeded was lost, and the shell may look for the Core running now.
export function resolveCoreUrl(bridge: ShellBridge | null, search: string, lost = false): Promise<string> {
  if (bridge) {
    return bridge.invoke("get_core_ws_connection", lost ? { lost: true } : {}).then((r) => (r as { wsUrl: string }).wsUrl);
  }
  const ws = new URLSearchParams(search).get("ws");
  return ws ? Promise.resolve(ws) : Promise.reject(new Error(BROWSER_MODE_ERROR));
}

// "example.com" -> "https://example.com"; only http and https pass.
export function normalizeExternalUrl(address: string): string {
  const text = address.trim();
  if (!text) throw new Error("URL is required");
  const scheme = /^([a-zA-Z][a-zA-Z0-9+.-]*):/.exec(text);
  if (!scheme) return `https://${text.replace(/^\/\//, "")}`;
  const name = scheme[1].toLowerCase();
  if (name !== "http" && name !== "https") throw new Error(`Unsupported URL protocol: ${name}:`);
  return text;
}

export function updateLang(locale: string): string {
  if (locale === "ru") return "ru-RU";
  if (locale === "tr") return "tr-TR";
  return locale;
}

export function updateCheckUrl(baseUrl: string, appId: string, version: string, locale: string): string {
  const query = new URLSearchParams();
  query.set("appId", appId);
  query.set("version", version);
  query.set("lang", updateLang(locale));
  return `${baseUrl.replace(/\/+$/, "")}/api/update/check?${query.toString()}`;
}

function toError(e: unknown): Error {
  return e instanceof Error ? e : new Error(typeof e === "string" ? e : JSON.stringify(e));
}

type Params = Record<string, unknown>;
interface ScopeParams {
  port: string;
  outputId?: string;
  segmentId?: string;
}

export interface ApiDeps {
  client: RpcClient;
  bridge: ShellBridge | null;
  logger: Logger;
  fetch?: typeof fetch;
  openWindow?: (url: string) => Window | null;
  navigate?: (url: string) => void;
  updater?: { baseUrl: string; appId: string };
}

export function createCoreApi(deps: ApiDeps) {
  const { client, bridge, logger } = deps;
  const invoke = async <T>(method: string, params?: Params, ctx: Params = {}): Promise<T> => {
    try {
      return await client.call<T>(method, params);
    } catch (e) {
      logger.error("ipc.invoke_failed", { command: method, ...ctx }, e);
      throw e;
    }
  };
  const scope = (p: ScopeParams) => ({ port: p.port, outputId: p.outputId, segmentId: p.segmentId });
  const shell = async <T>(cmd: string, args: Params | undefined, browserValue: () => T): Promise<T> => {
    if (!bridge) return browserValue();
    try {
      return (await bridge.invoke(cmd, args)) as T;
    } catch (e) {
      throw toError(e);
    }
  };

  return {
    getDevices: () => invoke<unknown[]>("get_devices"),
    scanDevices: () => invoke<void>("scan_devices"),
    getDevice: (port: string) => invoke<unknown>("get_device", { port }, { port }),
    setDeviceNickname: (port: string, nickname: string | null) =>
      invoke("set_device_nickname", { port, nickname }, { port, hasNickname: !!nickname }),
    setOutputNickname: (port: string, outputId: string, nickname: string | null) =>
      invoke("set_output_nickname", { port, outputId, nickname }, { port, outputId, hasNickname: !!nickname }),
    getEffects: () => invoke<unknown[]>("get_effects"),
    getCoreConfigDir: () => invoke<string>("get_core_config_dir"),
    openCoreConfigDir: () => invoke<void>("open_core_config_dir"),
    getDisplays: () => invoke<unknown[]>("get_displays"),
    getAudioDevices: () => invoke<unknown[]>("get_audio_devices"),
    getScopeScreenState: (p: ScopeParams) => invoke("get_scope_screen_state", scope(p), scope(p)),
    getScopeAudioDeviceIndex: (p: ScopeParams) => invoke("get_scope_audio_device_index", scope(p), scope(p)),
    setScopeScreenIndex: (p: ScopeParams & { screenIndex: number }) => {
      const params = { ...scope(p), screenIndex: p.screenIndex };
      return invoke("set_scope_screen_index", params, params);
    },
    setScopeScreenRegion: (p: ScopeParams & { region: unknown }) => {
      const params = { ...scope(p), region: p.region };
      return invoke("set_scope_screen_region", params, params);
    },
    setScopeAudioDeviceIndex: (p: ScopeParams & { audioDeviceIndex: number }) => {
      const params = { ...scope(p), audioDeviceIndex: p.audioDeviceIndex };
      return invoke("set_scope_audio_device_index", params, params);
    },
    setScopeEffect: (p: ScopeParams & { effectId: string }) => {
      const params = { ...scope(p), effectId: p.effectId };
      return invoke("set_scope_effect", params, params);
    },
    setScopePower: (p: ScopeParams & { off: boolean }) => {
      const params = { ...scope(p), off: p.off };
      return invoke("set_scope_power", params, params);
    },
    flipScopeLayout: (p: ScopeParams & { axis: "horizontal" | "vertical" }) => {
      const params = { ...scope(p), axis: p.axis };
      return invoke("flip_scope_layout", params, params);
    },
    // `effectId`: the effect the values were made for; Core refuses them when the scope runs another.
    updateScopeEffectParams: (p: ScopeParams & { effectId?: string; params: Record<string, unknown> }) =>
      invoke("update_scope_effect_params", { ...scope(p), effectId: p.effectId, params: p.params }, scope(p)),
    resetScopeEffectParams: (p: ScopeParams) => invoke("reset_scope_effect_params", scope(p), scope(p)),
    setScopeBrightness: (p: ScopeParams & { brightness: number }) => {
      const params = { ...scope(p), brightness: p.brightness };
      return invoke("set_scope_brightness", params, params);
    },
    getCaptureMethod: () => invoke<string>("get_capture_method"),
    setCaptureMethod: (method: string) => invoke<void>("set_capture_method", { method }, { method }),
    getLinkedControl: async () => (await invoke<{ enabled: boolean }>("get_linked_control")).enabled,
    setLinkedControl: (enabled: boolean, sourcePort?: string) =>
      invoke<void>("set_linked_control", { enabled, sourcePort }, { enabled }),
    setAllDevicesPower: (off: boolean) => invoke<void>("set_all_devices_power", { off }, { off }),
    setLocale: (locale: string) => invoke<void>("set_locale", { locale }),
    setOutputSegments: (p: { port: string; outputId: string; segments: unknown[]; editor?: unknown }) =>
      invoke("set_output_segments", { port: p.port, outputId: p.outputId, segments: p.segments, editor: p.editor }, {
        port: p.port,
        outputId: p.outputId,
      }),
    beginLedEditPreview: (p: Params) => invoke("begin_led_edit_preview", p, p),
    updateLedEditPreview: (p: { port: string; outputId: string; offset?: number; colors: unknown[] } & Params) =>
      invoke("update_led_edit_preview", p, {
        port: p.port,
        outputId: p.outputId,
        offset: p.offset,
        colors: p.colors.length,
      }),
    keepaliveLedEditPreview: (p: Params) => invoke("keepalive_led_edit_preview", p, p),
    endLedEditPreview: (p: Params) => invoke("end_led_edit_preview", p, p),

    // The shell's commands; in a browser they answer with fixed values.
    getSystemInfo: () =>
      shell<SystemInfo>("get_system_info", undefined, () => ({
        osPlatform: "unknown",
        osVersion: "unknown",
        osBuild: "unknown",
        arch: "unknown",
      })),
    getAppConfig: () =>
      shell<AppConfig>("get_app_config", undefined, () => ({ windowCloseBehavior: "ask", launchOnStartup: false })),
    setAppConfig: (config: AppConfig) => shell<AppConfig>("set_app_config", { config }, () => config),
    getShellConfigDir: () => shell<string | null>("get_shell_config_dir", undefined, () => null),
    openShellConfigDir: () => shell<void>("open_shell_config_dir", undefined, () => undefined),
    openLogsDir: () => shell<void>("open_logs_dir", undefined, () => undefined),
    executeWindowCloseAction: (action: WindowCloseBehavior) =>
      shell<void>("execute_window_close_action", { action }, () => undefined),
    selectScreenRegion: (displayIndex: number, displayWidth?: number | null, displayHeight?: number | null) =>
      shell<unknown>(
        "select_screen_region",
        { displayIndex, displayWidth: displayWidth ?? null, displayHeight: displayHeight ?? null },
        () => null,
      ),

    async openExternalUrl(address: string): Promise<void> {
      const url = normalizeExternalUrl(address);
      if (bridge) {
        await shell<void>("plugin:opener|open_url", { url }, () => undefined);
        return;
      }
      const opened = (deps.openWindow ?? ((u: string) => window.open(u, "_blank", "noopener,noreferrer")))(url);
      if (!opened) (deps.navigate ?? ((u: string) => window.location.assign(u)))(url);
    },

    async checkForUpdate(version: string, locale: string): Promise<UpdateReply> {
      const updater = deps.updater ?? brand.updater;
      const doFetch = deps.fetch ?? fetch;
      const response = await doFetch(updateCheckUrl(updater.baseUrl, updater.appId, version, locale));
      if (!response.ok) throw new Error(`Update check failed: ${response.status}`);
      const body = (await response.json()) as { success?: boolean; data?: UpdateReply };
      if (!body || body.success !== true || !body.data) throw new Error("Update check returned unsuccessful response");
      return body.data;
    },
  };
}

export type CoreApi = ReturnType<typeof createCoreApi>;

const bridge = shellBridge();
export const rpcClient = new RpcClient({
  resolveUrl: (lost) => resolveCoreUrl(bridge, typeof window === "undefined" ? "" : window.location.search, lost),
});
export const coreApi: CoreApi = createCoreApi({ client: rpcClient, bridge, logger: defaultLogger });
// A second start of the shell found Core at a new address: the page tries it at once.
bridge?.listen("core-address-changed", () => rpcClient.retryNow());
