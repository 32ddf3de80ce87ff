import { describe, expect, it, vi } from "vitest";
import { createAppConfigStore } from "./appConfigStore";
import { BROWSER_MODE_ERROR, createCoreApi, normalizeExternalUrl, resolveCoreUrl, updateCheckUrl } from "./coreApi";
import { sameFolder } from "./folders";
import { chooseLocale, interpolate } from "./i18n/locales";
import { localizedText } from "./localizedText";
import { formatRecord, stackLocation } from "./logger";
import { RpcClient } from "./rpc";
import type { ShellBridge } from "./shell";
import { initialTheme } from "./theme";
import { updateInfoFromReply } from "./update";
import { displayVersion } from "./version";

const SUPPORTED = ["en-US", "ru", "tr", "zh-CN", "zh-TW"];

describe("locale choice", () => {
  it.each([
    ["zh-TW", ["en-US"], "zh-TW"],
    [" ru ", ["en-US"], "ru"],
    ["xx", ["tr-TR"], "tr"],
    [null, ["zh-HK"], "zh-CN"],
    [null, ["pt-BR"], "en-US"],
    [null, ["ru-RU"], "ru"],
    [null, ["pt-BR", "zh-TW"], "zh-TW"],
    [null, ["de", "en-GB"], "en-US"],
    [null, [], "en-US"],
  ])("stored %j with browser %j gives %s", (stored, langs, expected) => {
    expect(chooseLocale(stored, langs, SUPPORTED, "en-US")).toBe(expected);
  });
});

describe("theme at start", () => {
  it.each([
    ["dark", "light", "dark"],
    [null, "dark", "dark"],
    [null, "blue", "light"],
    ["blue", null, "light"],
    [null, null, "light"],
  ])("attribute %j, stored %j -> %s", (attr, stored, expected) => {
    expect(initialTheme(attr, stored)).toBe(expected);
  });
});

describe("displayed version", () => {
  it.each([
    ["3.0.0-676", "3.0.0.676"],
    ["3.0.0-dev", "3.0.0.dev"],
    ["3.0.0", "3.0.0"],
    ["3.0-676", "3.0-676"],
    ["3.0.0-beta", "3.0.0-beta"],
    ["3.0.0-676-1", "3.0.0-676-1"],
  ])("%s -> %s", (raw, shown) => expect(displayVersion(raw)).toBe(shown));
});

describe("update check", () => {
  it.each([
    ["ru", "ru-RU"],
    ["tr", "tr-TR"],
    ["zh-TW", "zh-TW"],
    ["en-US", "en-US"],
  ])("locale %s is sent as %s, after appId and version", (locale, lang) => {
    expect(updateCheckUrl("https://u.example/", "App", "3.0.0-676", locale)).toBe(
      `https://u.example/api/update/check?appId=App&version=3.0.0-676&lang=${lang}`,
    );
  });

  it.each([
    [{ hasUpdate: true, latestVersion: "3.1.0-700", log: "a\nb", downloadUrl: "https://d", forceUpdate: true }, { version: "3.1.0.700", releaseNotes: "a\nb", downloadUrl: "https://d", forceUpdate: true }],
    [{ hasUpdate: true, latestVersion: "3.1.0" }, { version: "3.1.0", releaseNotes: "", downloadUrl: undefined, forceUpdate: false }],
    [{ hasUpdate: true, latestVersion: "" }, null],
    [{ hasUpdate: false, latestVersion: "9.9.9" }, null],
  ])("reply %j", (reply, info) => expect(updateInfoFromReply(reply)).toEqual(info));

  const api = (response: { status: number; body?: unknown }) =>
    createCoreApi({
      client: new RpcClient({ resolveUrl: () => Promise.reject(new Error("unused")) }),
      bridge: null,
      logger: { trace() {}, debug() {}, info() {}, warn() {}, error() {} },
      updater: { baseUrl: "https://u.example", appId: "App" },
      fetch: (async () =>
        new Response(JSON.stringify(response.body ?? {}), { status: response.status })) as typeof fetch,
    });

  it.each([
    [{ status: 503 }, "Update check failed: 503"],
    [{ status: 200, body: { success: false, data: {} } }, "Update check returned unsuccessful response"],
  ])("service answer %j fails with %s", async (response, message) => {
    await expect(api(response).checkForUpdate("3.0.0-676", "en-US")).rejects.toThrow(message);
  });

  it("returns the reply's data", async () => {
    const data = { hasUpdate: false, latestVersion: "3.0.0-676" };
    await expect(api({ status: 200, body: { success: true, data } }).checkForUpdate("3.0.0-676", "en-US")).resolves.toEqual(data);
  });
});

describe("external addresses", () => {
  it.each([
    ["  https://example.com/a ", "https://example.com/a"],
    ["HTTP://example.com", "HTTP://example.com"],
    ["example.com/download", "https://example.com/download"],
    ["//example.com", "https://example.com"],
  ])("%j opens %s", (input, url) => expect(normalizeExternalUrl(input)).toBe(url));

  it.each([
    ["   ", "URL is required"],
    ["file:///etc/passwd", "Unsupported URL protocol: file:"],
    ["javascript:alert(1)", "Unsupported URL protocol: javascript:"],
  ])("%j fails with %s", (input, message) => expect(() => normalizeExternalUrl(input)).toThrow(message));

  it("goes through the shell's opener in the desktop app, else a new browsing context, else the page", async () => {
    const invoke = vi.fn(async () => null);
    const bridge: ShellBridge = { invoke, listen: () => () => {}, platform: "linux", frameworkVersion: "1" };
    const logger = { trace() {}, debug() {}, info() {}, warn() {}, error() {} };
    const client = new RpcClient({ resolveUrl: () => Promise.reject(new Error("unused")) });
    await createCoreApi({ client, bridge, logger }).openExternalUrl("example.com");
    expect(invoke).toHaveBeenCalledWith("plugin:opener|open_url", { url: "https://example.com" });

    const navigate = vi.fn();
    const openWindow = vi.fn(() => null);
    await createCoreApi({ client, bridge: null, logger, openWindow, navigate }).openExternalUrl("https://x.example");
    expect(openWindow).toHaveBeenCalledWith("https://x.example");
    expect(navigate).toHaveBeenCalledWith("https://x.example");
  });
});

describe("shell operations in a browser", () => {
  const logger = { trace() {}, debug() {}, info() {}, warn() {}, error() {} };
  const api = createCoreApi({
    client: new RpcClient({ resolveUrl: () => Promise.reject(new Error("unused")) }),
    bridge: null,
    logger,
  });
  it("answer with fixed values", async () => {
    expect(await api.getSystemInfo()).toEqual({ osPlatform: "unknown", osVersion: "unknown", osBuild: "unknown", arch: "unknown" });
    expect(await api.getAppConfig()).toEqual({ windowCloseBehavior: "ask", launchOnStartup: false });
    const config = { windowCloseBehavior: "exit_app" as const, launchOnStartup: true };
    expect(await api.setAppConfig(config)).toEqual(config);
    expect(await api.getShellConfigDir()).toBeNull();
    expect(await api.selectScreenRegion(0)).toBeNull();
  });

  it.each([
    ["?ws=ws://127.0.0.1:5000", "ws://127.0.0.1:5000"],
    ["?x=1&ws=ws%3A%2F%2F127.0.0.1%3A6000", "ws://127.0.0.1:6000"],
  ])("take Core's address from %s", async (search, url) => {
    await expect(resolveCoreUrl(null, search)).resolves.toBe(url);
  });

  it("need ?ws= to reach Core", async () => {
    await expect(resolveCoreUrl(null, "")).rejects.toThrow(BROWSER_MODE_ERROR);
  });
});

describe("Core calls", () => {
  it("log a failure once as ipc.invoke_failed with the method and its context", async () => {
    const error = vi.fn();
    const logger = { trace() {}, debug() {}, info() {}, warn() {}, error };
    const client = new RpcClient({ resolveUrl: () => Promise.reject(new Error("down")) });
    const api = createCoreApi({ client, bridge: null, logger });
    await expect(api.setDeviceNickname("COM3", "Desk")).rejects.toThrow("down");
    await expect(api.updateLedEditPreview({ port: "p", outputId: "o", sessionId: "s", offset: 2, colors: [{}, {}, {}] })).rejects.toThrow();
    expect(error.mock.calls.map((c) => [c[0], c[1]])).toEqual([
      ["ipc.invoke_failed", { command: "set_device_nickname", port: "COM3", hasNickname: true }],
      ["ipc.invoke_failed", { command: "update_led_edit_preview", port: "p", outputId: "o", offset: 2, colors: 3 }],
    ]);
  });

  it("getLinkedControl gives the boolean", async () => {
    const client = { call: vi.fn(async () => ({ enabled: true })) } as unknown as RpcClient;
    const api = createCoreApi({ client, bridge: null, logger: { trace() {}, debug() {}, info() {}, warn() {}, error() {} } });
    expect(await api.getLinkedControl()).toBe(true);
  });
});

describe("folder comparison", () => {
  it.each([
    ["C:\\Users\\a\\cfg", "c:/users/a/cfg\\", true, true],
    ["C:\\Users\\a\\cfg", "c:/users/a/cfg\\", false, false],
    ["/home/a//cfg/", "/home/a/cfg", false, true],
    ["/home/a/cfg", "/home/a/other", false, false],
    ["/home/a/cfg", null, false, true],
  ])("%s vs %j (windows %s) same: %s", (core, shell, windows, same) => {
    expect(sameFolder(core, shell, windows)).toBe(same);
  });
});

describe("log records", () => {
  const cause = new Error("inner");
  const err = new Error("outer", { cause });
  it.each([
    ["context after the session id", "ipc.invoke_failed", { command: "get_devices" }, undefined, { msg: "ipc.invoke_failed", ctx: { sessionId: "S", command: "get_devices" } }],
    ["big integers as text", "x", { big: 10n }, undefined, { msg: "x", ctx: { sessionId: "S", big: "10" } }],
    ["a plain error value", "x", {}, "text", { msg: "x", ctx: { sessionId: "S" }, err: "text" }],
  ])("%s", (_name, msg, ctx, e, record) => {
    expect(JSON.parse(formatRecord("S", msg, ctx, e))).toEqual(record);
  });
  it("writes errors with name, message, stack and cause", () => {
    const record = JSON.parse(formatRecord("S", "x", {}, err));
    expect(record.err).toMatchObject({ name: "Error", message: "outer", cause: { name: "Error", message: "inner" } });
    expect(record.err.stack).toContain("outer");
  });
  it("falls back when the record cannot be written", () => {
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    const odd = { toJSON() { throw new Error("no"); } };
    expect(JSON.parse(formatRecord("S", "x", {}, odd))).toEqual({ msg: "x", ctx: { sessionId: "S" }, err: "[object Object]" });
    expect(JSON.parse(formatRecord("S", "x", { cyclic }))).toEqual({ msg: "Failed to serialize log payload" });
  });
});

describe("localized texts", () => {
  it.each([
    [{ raw: "r", byLocale: { ru: "R", "en-US": "E" } }, "ru", "R"],
    [{ raw: "r", byLocale: { tr: "T", "en-US": "E" } }, "ru", "E"],
    [{ raw: "r", byLocale: { tr: "T" } }, "ru", "T"],
    [{ raw: "r", byLocale: {} }, "ru", "r"],
    [{ raw: "r" }, "ru", "r"],
    // Plugins name their files by language: the page's language finds its own, English the rest.
    [{ raw: "r", byLocale: { de: "D", en: "E" } }, "en-US", "E"],
    [{ raw: "r", byLocale: { de: "D", en: "E" } }, "ru", "E"],
    [{ raw: "r", byLocale: { de: "D", en: "E" } }, "zh-CN", "E"],
    [{ raw: "r", byLocale: { de: "D", tr: "T" } }, "tr", "T"],
    [{ raw: "r", byLocale: { en: "E", zh: "Z", "zh-TW": "ZT" } }, "zh-TW", "ZT"],
    [{ raw: "r", byLocale: { en: "E", zh: "Z", "zh-TW": "ZT" } }, "zh-CN", "Z"],
    [{ raw: "r", byLocale: { "EN-us": "E", de: "D" } }, "en-US", "E"],
    [{ raw: "r", byLocale: { "zh-cn": "Z", en: "E" } }, "zh-CN", "Z"],
    [{ raw: "r", byLocale: { de: "D", "en-GB": "E" } }, "ru", "E"],
    [{ raw: "r", byLocale: { de: "D", fr: "F" } }, "ru", "D"],
  ])("%j in %s is %s", (text, locale, shown) => expect(localizedText(text, locale)).toBe(shown));
});

describe("shell settings store", () => {
  it("shares one fetch, merges patches and publishes the shell's answer", async () => {
    let resolveGet!: (c: { windowCloseBehavior: "ask"; launchOnStartup: boolean }) => void;
    const getAppConfig = vi.fn(() => new Promise<{ windowCloseBehavior: "ask"; launchOnStartup: boolean }>((r) => (resolveGet = r)));
    const setAppConfig = vi.fn(async (c: { windowCloseBehavior: string; launchOnStartup: boolean }) => ({ ...c, launchOnStartup: false }));
    const store = createAppConfigStore({ getAppConfig, setAppConfig } as never);
    const seen: unknown[] = [];
    store.subscribe((c) => seen.push(c));
    const a = store.getAppConfig();
    const b = store.getAppConfig();
    resolveGet({ windowCloseBehavior: "ask", launchOnStartup: false });
    await Promise.all([a, b]);
    expect(getAppConfig).toHaveBeenCalledTimes(1);
    // The shell refuses autostart: its verified answer is what the store keeps.
    const saved = await store.updateAppConfig({ launchOnStartup: true });
    expect(setAppConfig).toHaveBeenCalledWith({ windowCloseBehavior: "ask", launchOnStartup: true });
    expect(saved.launchOnStartup).toBe(false);
    await store.setWindowCloseBehavior("exit_app");
    expect(store.peekAppConfig()).toEqual({ windowCloseBehavior: "exit_app", launchOnStartup: false });
    expect(seen).toHaveLength(3);
  });
});

describe("interpolation", () => {
  it("inserts values as given", () => {
    expect(interpolate("Close {appName}", { appName: "<b>TEVRA</b>" })).toBe("Close <b>TEVRA</b>");
    expect(interpolate("{count} options {missing}", { count: 3 })).toBe("3 options {missing}");
  });
});

describe("the caller's place in a script stack", () => {
  it.each([
    [
      "Chromium",
      "Error\n    at callerLocation (http://x/a.js:1:10)\n    at write (http://x/a.js:2:20)\n    at Object.info (http://x/a.js:3:30)\n    at Frame (http://x/a.js:4:40)\n    at http://x/b.js:5:50",
      "Frame@http://x/a.js:4:40",
    ],
    ["Chromium, anonymous caller", "Error\n    at a (f:1:1)\n    at b (f:1:2)\n    at c (f:1:3)\n    at tevra://localhost/assets/index.js:9:8", "<anonymous>@tevra://localhost/assets/index.js:9:8"],
    [
      "WebKit",
      "callerLocation@tevra://localhost/assets/index.js:1:10\nwrite@tevra://localhost/assets/index.js:2:20\ninfo@tevra://localhost/assets/index.js:3:30\nFrame@tevra://localhost/assets/index.js:40:7\nglobal code",
      "Frame@tevra://localhost/assets/index.js:40:7",
    ],
    ["WebKit, anonymous caller", "a@f:1:1\nb@f:1:2\nc@f:1:3\n@tevra://localhost/assets/index.js:12:34", "<anonymous>@tevra://localhost/assets/index.js:12:34"],
    ["a stack too short", "a@f:1:1\nb@f:1:2", undefined],
    ["no stack", undefined, undefined],
  ])("%s", (_name, stack, place) => expect(stackLocation(stack, 3)).toBe(place));
});
