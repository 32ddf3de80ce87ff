// Shared pieces of the browser tests: the test build's Core with temporary folders, the built page on
// a loopback HTTP server, a TCP proxy that plays Core going away, Debian's chromium through
// playwright-core, and a WebSocket client of Core's events. Every test file runs in a network
// namespace of its own (ctest starts it so), so nothing here can reach beyond loopback.
import { execFile, spawn, type ChildProcess } from "node:child_process";
import { cpSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, chmodSync, existsSync, statSync } from "node:fs";
import { createServer as createHttpServer, type Server } from "node:http";
import { createServer as createTcpServer, connect, type Socket, type Server as TcpServer } from "node:net";
import { tmpdir } from "node:os";
import { extname, join, resolve } from "node:path";
import { chromium, type Browser, type BrowserContext, type Page, type Route } from "playwright-core";
import brand from "../../../branding/brand.json";

const here = new URL(".", import.meta.url).pathname;
export const CORE_EXECUTABLE = process.env.CORE_EXECUTABLE ?? "";
export const DIST_DIR = resolve(process.env.FRONTEND_DIST ?? join(here, "../../dist"));
export const CHROMIUM = process.env.CHROMIUM ?? "/usr/bin/chromium";

export function requireTools(): string | null {
  if (!CORE_EXECUTABLE || !existsSync(CORE_EXECUTABLE)) return "CORE_EXECUTABLE is not set to the test build's core";
  if (!existsSync(join(DIST_DIR, "index.html"))) return `no built front end in ${DIST_DIR}`;
  if (!existsSync(CHROMIUM)) return `no chromium at ${CHROMIUM}`;
  return null;
}

// How long a test waits for something that is bound to come before it calls the wait a hang: far
// beyond what a machine ten times slower than a busy one needs, and paid only when something hangs.
// Tests never bound how fast the page or Core is.
export const HANG_GUARD_MS = 60_000;

// Polls until the check passes (or returns a value); fails with the last reason after `timeoutMs`.
export async function waitFor<T>(check: () => T | Promise<T>, what: string, timeoutMs = HANG_GUARD_MS): Promise<NonNullable<T>> {
  const until = Date.now() + timeoutMs;
  let last: unknown;
  for (;;) {
    try {
      const value = await check();
      if (value) return value as NonNullable<T>;
    } catch (e) {
      last = e;
    }
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}${last ? `: ${String(last)}` : ""}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

export interface CoreHandle {
  port: number;
  configDir: string;
  logDir: string;
  openedUrls(): string[];
  stop(): Promise<void>;
}

export interface CoreOptions {
  extraEnv?: Record<string, string>;
  /** The X display whose monitors Core lists and captures; none by default. */
  display?: string;
  /** The sound server Core lists and records ("unix:<socket>"). */
  pulseServer?: string;
}

// The test build's core with its own folders, the fixture plugins and a stub xdg-open that records
// what it was asked to open.
export async function startCore(options: CoreOptions = {}): Promise<CoreHandle> {
  const root = mkdtempSync(join(tmpdir(), "frontend-core-"));
  const configDir = join(root, "config");
  const logDir = join(root, "logs");
  const binDir = join(root, "bin");
  mkdirSync(join(configDir, "import"), { recursive: true });
  mkdirSync(binDir);
  cpSync(join(here, "fixtures/plugin-dev"), join(configDir, "import/plugin-dev"), { recursive: true });
  const opened = join(root, "opened.txt");
  writeFileSync(join(binDir, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  chmodSync(join(binDir, "xdg-open"), 0o755);
  const child = spawn(CORE_EXECUTABLE, ["--config-dir", configDir, "--log-dir", logDir], {
    env: {
      ...process.env,
      PATH: `${binDir}:${process.env.PATH ?? ""}`,
      ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? "detect_leaks=0",
      DISPLAY: options.display ?? "",
      // Without a session bus, the toolkit's accessibility bridge has libdbus fork a bus launcher
      // from this many-threaded process; under the address sanitizer that child can hang on an
      // allocator lock taken at the fork, and Core's tray start waits on it for ever.
      NO_AT_BRIDGE: "1",
      ...(options.pulseServer ? { PULSE_SERVER: options.pulseServer } : {}),
      ...options.extraEnv,
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  child.stderr!.resume();
  const port = await new Promise<number>((resolvePort, reject) => {
    let text = "";
    const timer = setTimeout(() => reject(new Error(`core did not print its port: ${text}`)), HANG_GUARD_MS);
    child.stdout!.on("data", (chunk: Buffer) => {
      text += chunk.toString();
      const m = /CORE_PORT=(\d+)/.exec(text);
      if (m) {
        clearTimeout(timer);
        resolvePort(Number(m[1]));
      }
    });
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`core ended with ${code} before printing its port`));
    });
  });
  child.stdout!.resume();
  return {
    port,
    configDir,
    logDir,
    openedUrls: () => (existsSync(opened) ? readFileSync(opened, "utf8").split("\n").filter(Boolean) : []),
    stop: () => stopChild(child).then(() => rmSync(root, { recursive: true, force: true })),
  };
}

async function stopChild(child: ChildProcess): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise<void>((r) => child.once("exit", () => r()));
  child.kill("SIGTERM");
  const timer = setTimeout(() => child.kill("SIGKILL"), 10_000);
  await ended;
  clearTimeout(timer);
}

export function programInstalled(program: string): boolean {
  return (process.env.PATH ?? "/usr/bin:/bin").split(":").some((dir) => dir && existsSync(join(dir, program)));
}

const run = (program: string, args: string[], env: Record<string, string> = {}) =>
  new Promise<void>((ok, fail) =>
    execFile(program, args, { env: { ...process.env, ...env } }, (e, _out, err) =>
      e ? fail(new Error(`${program} failed: ${err || e.message}`)) : ok(),
    ),
  );

/** Why the real capture sources cannot start here, or null: only a missing program skips. */
// The programs a stack with `display` (Xvfb, xrandr) or `capture` (also pulseaudio) starts.
export function missingCapturePrograms(programs = ["Xvfb", "xrandr", "pulseaudio"]): string | null {
  const missing = programs.filter((p) => !programInstalled(p));
  return missing.length ? `not installed: ${missing.join(", ")} (scripts/install-deps installs them)` : null;
}

export interface XServer {
  display: string;
  /** Adds a RandR monitor without outputs; Core lists it before the screen's own monitor. */
  addMonitor(name: string, geometry: { x: number; y: number; width: number; height: number; widthMm: number; heightMm: number }): Promise<void>;
  stop(): Promise<void>;
}

// Xvfb on a free display number with one screen of that size. It must not reset when its last
// client leaves, or the monitors added by xrandr go with it.
export async function startXvfb(screen = "1920x1080x24"): Promise<XServer> {
  const child = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"], {
    stdio: ["ignore", "ignore", "pipe", "pipe"],
  });
  let errors = "";
  child.stderr!.on("data", (c: Buffer) => void (errors += c.toString()));
  const display = await new Promise<string>((resolveDisplay, reject) => {
    let text = "";
    child.stdio[3]!.on("data", (c: Buffer) => {
      text += c.toString();
      if (text.includes("\n")) resolveDisplay(`:${text.trim()}`);
    });
    child.once("exit", (code) => reject(new Error(`Xvfb ended with ${code}: ${errors}`)));
  });
  child.stderr!.resume();
  return {
    display,
    addMonitor: (name, g) =>
      run("xrandr", ["--setmonitor", name, `${g.width}/${g.widthMm}x${g.height}/${g.heightMm}+${g.x}+${g.y}`, "none"], {
        DISPLAY: display,
      }),
    stop: () => stopChild(child),
  };
}

export interface PulseHandle {
  /** "unix:<socket>" for PULSE_SERVER. */
  server: string;
  stop(): Promise<void>;
}

// A private PulseAudio daemon with one null sink (described as `sinkDescription`, with a product
// name) and one null source. It daemonises, so it is stopped by the pid it writes.
export async function startPulse(sinkDescription = "Null Output"): Promise<PulseHandle> {
  const dir = mkdtempSync(join(tmpdir(), "frontend-pulse-"));
  const socket = join(dir, "native");
  const sinkProperties = `device.description='${sinkDescription}' device.product.name='Test Card'`;
  await run(
    "pulseaudio",
    [
      "-n", "-D", "--exit-idle-time=-1", "--disallow-exit", "--system=false", "--use-pid-file=yes", "--log-target=stderr",
      "-L", `module-native-protocol-unix socket=${socket} auth-anonymous=1`,
      "-L", `module-null-sink sink_name=test sink_properties="${sinkProperties}"`,
      "-L", "module-null-source source_name=mic",
    ],
    { PULSE_RUNTIME_PATH: dir, PULSE_STATE_PATH: dir, HOME: dir, XDG_CONFIG_HOME: dir },
  );
  const pid = Number(readFileSync(join(dir, "pid"), "utf8").trim());
  return {
    server: `unix:${socket}`,
    async stop() {
      try {
        process.kill(pid, "SIGKILL");
      } catch {
        // already gone
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

const MIME: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".json": "application/json",
};

// The built page on 127.0.0.1 (Core accepts loopback origins only).
export async function servePage(dir = DIST_DIR): Promise<{ origin: string; close(): Promise<void> }> {
  const server: Server = createHttpServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
    let file = join(dir, path === "/" ? "index.html" : path);
    if (!file.startsWith(dir) || !existsSync(file) || statSync(file).isDirectory()) file = join(dir, "index.html");
    res.writeHead(200, { "content-type": MIME[extname(file)] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  });
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
  const { port } = server.address() as { port: number };
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise<void>((r) => server.close(() => r())),
  };
}

// A loopback TCP proxy in front of Core (Core's own port changes when it restarts); `down()` drops
// every connection and refuses new ones, `up()` accepts again on the same port.
export async function startProxy(targetPort: number) {
  const sockets = new Set<Socket>();
  let server: TcpServer | null = null;
  let port = 0;
  const listen = async () => {
    if (server) return;
    server = createTcpServer((client) => {
      const upstream = connect(targetPort, "127.0.0.1");
      sockets.add(client);
      sockets.add(upstream);
      const drop = () => {
        client.destroy();
        upstream.destroy();
        sockets.delete(client);
        sockets.delete(upstream);
      };
      client.on("error", drop).on("close", drop);
      upstream.on("error", drop).on("close", drop);
      // Core accepts a handshake only when its Host names Core's own port: the first packet
      // (the upgrade request) is rewritten, the rest passes unchanged.
      client.once("data", (first: Buffer) => {
        const text = first.toString("latin1").replace(/^Host: *127\.0\.0\.1:\d+\r$/im, `Host: 127.0.0.1:${targetPort}\r`);
        upstream.write(Buffer.from(text, "latin1"));
        client.pipe(upstream);
      });
      upstream.pipe(client);
    });
    await new Promise<void>((r, reject) => {
      server!.once("error", reject);
      server!.listen(port, "127.0.0.1", () => {
        server!.off("error", reject);
        r();
      });
    });
    port = (server!.address() as { port: number }).port;
  };
  await listen();
  return {
    get port() {
      return port;
    },
    async down() {
      const s = server;
      server = null;
      for (const socket of sockets) socket.destroy();
      sockets.clear();
      if (s) await new Promise<void>((r) => s.close(() => r()));
    },
    up: listen,
    close() {
      return this.down();
    },
  };
}

export interface UpdateAnswer {
  status: number;
  body?: unknown;
}

export interface BrowserHandle {
  browser: Browser;
  newPage(options?: {
    bridge?: string;
    reducedMotion?: "reduce" | "no-preference";
    viewport?: { width: number; height: number };
    locale?: string;
    storage?: Record<string, string>;
  }): Promise<Page>;
  // Requests that tried to leave loopback, other than the update service.
  strayRequests: string[];
  updateRequests: string[];
  answerUpdates(answer: UpdateAnswer): void;
  close(): Promise<void>;
}

// Headless chromium. Requests to the update service are answered by the test; any other request
// beyond loopback is refused and recorded.
export async function startBrowser(): Promise<BrowserHandle> {
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
  });
  const contexts: BrowserContext[] = [];
  const stray: string[] = [];
  const updates: string[] = [];
  let answer: UpdateAnswer = { status: 200, body: { success: true, data: { hasUpdate: false, latestVersion: "3.0.0-676" } } };
  const route = async (r: Route) => {
    const url = r.request().url();
    if (url.startsWith(brand.updater.baseUrl)) {
      updates.push(url);
      await r.fulfill({
        status: answer.status,
        contentType: "application/json",
        body: JSON.stringify(answer.body ?? {}),
        headers: { "access-control-allow-origin": "*" },
      });
      return;
    }
    const host = new URL(url).hostname;
    if (host === "127.0.0.1" || host === "localhost" || url.startsWith("data:") || url.startsWith("blob:")) {
      await r.continue();
      return;
    }
    stray.push(url);
    await r.abort();
  };
  return {
    browser,
    strayRequests: stray,
    updateRequests: updates,
    answerUpdates(a) {
      answer = a;
    },
    async newPage(options = {}) {
      const context = await browser.newContext({
        viewport: options.viewport ?? { width: 1100, height: 700 },
        reducedMotion: options.reducedMotion ?? "no-preference",
        locale: options.locale ?? "en-US",
      });
      contexts.push(context);
      await context.route("**/*", route);
      if (options.storage) {
        await context.addInitScript((entries: Record<string, string>) => {
          if (sessionStorage.getItem("__seeded")) return;
          sessionStorage.setItem("__seeded", "1");
          for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
        }, options.storage);
      }
      if (options.bridge) await context.addInitScript({ content: options.bridge });
      // Playwright's own waits (clicks, locators) end at the same guard.
      context.setDefaultTimeout(HANG_GUARD_MS);
      const page = await context.newPage();
      page.on("pageerror", (e) => stray.push(`pageerror: ${e.message}`));
      return page;
    },
    async close() {
      for (const c of contexts) await c.close().catch(() => {});
      await browser.close();
    },
  };
}

export interface CoreEvent {
  event: string;
  data: unknown;
  // When the client received it, in milliseconds since the epoch (comparable with a page's
  // performance.timeOrigin + performance.now()).
  at: number;
}

// Core's events as a plain WebSocket client sees them (Node's own WebSocket).
export class CoreEvents {
  readonly events: CoreEvent[] = [];
  // Event names that are passed to listeners but not kept in `events` (LED frames in long runs).
  readonly unkept = new Set<string>();
  private readonly listeners = new Set<(e: CoreEvent) => void>();
  private readonly replies = new Map<number, unknown>();
  private nextId = 1000;
  private constructor(private readonly ws: WebSocket) {
    ws.addEventListener("message", (e) => {
      const at = performance.timeOrigin + performance.now();
      const msg = JSON.parse(String(e.data));
      if (msg.method === "event") {
        const event: CoreEvent = { event: msg.params.event, data: msg.params.data, at };
        if (!this.unkept.has(event.event)) this.events.push(event);
        for (const fn of this.listeners) fn(event);
      } else if (typeof msg.id === "number") this.replies.set(msg.id, msg);
    });
  }
  onEvent(fn: (e: CoreEvent) => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }
  static async connect(port: number): Promise<CoreEvents> {
    const ws = new WebSocket(`ws://127.0.0.1:${port}`);
    await new Promise<void>((resolveOpen, reject) => {
      ws.addEventListener("open", () => resolveOpen(), { once: true });
      ws.addEventListener("error", () => reject(new Error("cannot reach core")), { once: true });
    });
    return new CoreEvents(ws);
  }
  async call(method: string, params: Record<string, unknown> = {}): Promise<unknown> {
    const id = this.nextId++;
    this.ws.send(JSON.stringify({ jsonrpc: "2.0", id, method, params }));
    const reply = (await waitFor(() => this.replies.get(id), `reply to ${method}`)) as { result?: unknown; error?: { message: string } };
    if (reply.error) throw new Error(reply.error.message);
    return reply.result;
  }
  // Sends a command to the test extension and waits for its acknowledgement.
  async extension(command: Record<string, unknown>): Promise<void> {
    const seen = this.events.length;
    await this.call("ext_page_send", { extId: "test.virtual_lights", data: command });
    await waitFor(
      () => this.events.slice(seen).some((e) => e.event === "ext-page-message:test.virtual_lights"),
      `extension command ${String(command.op)}`,
    );
  }
  // Waits until the extension has started and registered its devices.
  async extensionsReady(): Promise<void> {
    await waitFor(async () => {
      const status = (await this.call("get_startup_status")) as { extensions?: { state?: string } };
      return status?.extensions?.state === "complete";
    }, "extensions to start");
  }
  close(): void {
    this.ws.close();
  }
}

export interface ShellAnswer {
  value?: unknown;
  reject?: string;
}

// The desktop shell's bridge as a test fake. Commands are answered from window.__shellAnswers
// (command -> {value} or {reject}; the test may change it at any time), else with plain defaults;
// every call is recorded in window.__shellCalls, and window.__shellEmit raises a shell event.
export function fakeBridge(options: { wsUrl: string; version?: string; platform?: string; answers?: Record<string, ShellAnswer> }): string {
  return `(() => {
    const calls = [];
    const listeners = new Map();
    window.__shellCalls = calls;
    window.__shellAnswers = ${JSON.stringify(options.answers ?? {})};
    window.__shellEmit = (event, payload) => {
      for (const fn of listeners.get(event) ?? []) fn({ event, payload });
    };
    const defaults = {
      get_core_ws_connection: { wsUrl: ${JSON.stringify(options.wsUrl)} },
      "plugin:app|version": ${JSON.stringify(options.version ?? "3.0.0-676")},
      get_app_config: { windowCloseBehavior: "ask", launchOnStartup: false },
      get_system_info: { osPlatform: "Debian GNU/Linux", osVersion: "12", osBuild: "6.1", arch: "x86_64" },
      get_shell_config_dir: "/tmp/shell-config",
    };
    window.__CORVALT_SHELL__ = {
      platform: ${JSON.stringify(options.platform ?? "linux")},
      frameworkVersion: "2.4.0-test",
      invoke(cmd, args) {
        calls.push({ cmd, args: args ?? {} });
        const answer = window.__shellAnswers[cmd];
        if (answer && answer.reject !== undefined) return Promise.reject(answer.reject);
        if (answer) return Promise.resolve(answer.value);
        if (cmd === "set_app_config") return Promise.resolve(args.config);
        return Promise.resolve(cmd in defaults ? defaults[cmd] : null);
      },
      listen(event, fn) {
        if (!listeners.has(event)) listeners.set(event, new Set());
        listeners.get(event).add(fn);
        return () => listeners.get(event).delete(fn);
      },
    };
  })();`;
}

const LED_FRAME_TAIL = '"event":"device-led-update"}}';

// Stands between the page and Core: requests of a held method wait until released, and a failing
// method is answered with Core's error form without reaching Core. Every request is recorded in
// the order the page sent it, and the answers that reached the page are counted by method.
export async function routeCore(page: Page, corePort: number) {
  const held = new Map<string, (() => void)[]>();
  const holding = new Set<string>();
  const failing = new Map<string, string>();
  const muted = new Set<string>();
  const requests: { method: string; params: Record<string, unknown> }[] = [];
  const forwarded: typeof requests = [];
  const pending = new Map<number, string>();
  const answered = new Map<string, number>();
  const count = (method: string) => answered.set(method, (answered.get(method) ?? 0) + 1);
  await page.routeWebSocket((url) => url.port === String(corePort), (ws) => {
    const server = ws.connectToServer();
    ws.onMessage((message) => {
      const text = String(message);
      let request: { id?: number; method?: string; params?: Record<string, unknown> } = {};
      try {
        request = JSON.parse(text);
      } catch {
        // not ours to read
      }
      const method = request.method ?? "";
      requests.push({ method, params: request.params ?? {} });
      const error = failing.get(method);
      if (error !== undefined) {
        ws.send(JSON.stringify({ error: { code: -1, message: error }, id: request.id, jsonrpc: "2.0" }));
        count(method);
        return;
      }
      if (typeof request.id === "number") pending.set(request.id, method);
      if (holding.has(method)) {
        held.set(method, [
          ...(held.get(method) ?? []),
          () => {
            forwarded.push({ method, params: request.params ?? {} });
            server.send(text);
          },
        ]);
        return;
      }
      forwarded.push({ method, params: request.params ?? {} });
      server.send(text);
    });
    // Core's LED frames (every device, many a second) are not passed on: the page does not listen
    // to them, and each relayed message costs a round trip into the browser, which on a busy
    // machine delays Core's replies behind a growing backlog of frames.
    server.onMessage((message) => {
      if (typeof message === "string" && message.endsWith(LED_FRAME_TAIL)) return;
      if (typeof message === "string" && [...muted].some((e) => message.endsWith(`"event":${JSON.stringify(e)}}}`))) return;
      ws.send(message);
      try {
        const id = (JSON.parse(String(message)) as { id?: unknown }).id;
        const method = typeof id === "number" ? pending.get(id) : undefined;
        if (method !== undefined) {
          pending.delete(id as number);
          count(method);
        }
      } catch {
        // not ours to read
      }
    });
  });
  return {
    hold: (method: string) => holding.add(method),
    heldCount: (method: string) => held.get(method)?.length ?? 0,
    release(method: string) {
      holding.delete(method);
      for (const send of held.get(method) ?? []) send();
      held.delete(method);
    },
    fail: (method: string, message: string) => failing.set(method, message),
    /** Core's events of this name no longer reach the page. */
    mute: (event: string) => muted.add(event),
    /** The page's requests of one method (all when none is named), in the order sent. */
    sent: (method?: string) => requests.filter((r) => method === undefined || r.method === method),
    answeredCount: (method: string) => answered.get(method) ?? 0,
    /** The requests that reached Core (not failed, held ones once released), in order. */
    forwarded,
  };
}

// The page built for another brand document (into a temporary folder, removed by the caller).
export async function buildPageForBrand(brandDocument: unknown): Promise<string> {
  const dir = mkdtempSync(join(tmpdir(), "frontend-brand-"));
  const brandFile = join(dir, "brand.json");
  writeFileSync(brandFile, JSON.stringify(brandDocument));
  const out = join(dir, "dist");
  await new Promise<void>((ok, fail) =>
    execFile(
      process.execPath,
      ["node_modules/vite/bin/vite.js", "build", "--logLevel", "warn"],
      { cwd: resolve(here, "../.."), env: { ...process.env, TEVRA_BRAND: brandFile, FRONTEND_OUT_DIR: out } },
      (e, _out, err) => (e ? fail(new Error(`vite build failed: ${err || e.message}`)) : ok()),
    ),
  );
  return out;
}

/** Adds the fixture strip "tevra-strip" laid out as one linear segment "all" of its 30 LEDs, so its scope is that
 * segment and its editor opens only when asked. */
export async function addLaidOutStrip(events: CoreEvents): Promise<void> {
  await events.extension({
    op: "add",
    port: "tevra-strip",
    model: "Strip",
    outputs: [{ id: "strip", name: "Strip", leds_count: 30, editable: true, max_total_leds: 60 }],
  });
  await events.call("set_output_segments", {
    port: "tevra-strip",
    outputId: "strip",
    segments: [{ id: "all", name: "All", segment_type: "Linear", leds_count: 30 }],
  });
}

/** What a test file runs against: Core (its fixture extensions ready), its event client, the page's server and the browser. */
export interface Stack {
  core: CoreHandle;
  events: CoreEvents;
  site: Awaited<ReturnType<typeof servePage>>;
  browser: BrowserHandle;
  /** With the `capture` option: the X server and sound server Core was started with. */
  x?: XServer;
  pulse?: PulseHandle;
}

export interface StackOptions {
  /** Starts Core on a private Xvfb (monitors can be added through `x`). */
  display?: boolean;
  /** Starts Core on a private Xvfb and PulseAudio daemon (see missingCapturePrograms). */
  capture?: { sinkDescription?: string };
}

// A part that fails to start stops the parts started before it.
export async function startStack(options: StackOptions = {}): Promise<Stack> {
  const stack: Partial<Stack> = {};
  try {
    if (options.display || options.capture) stack.x = await startXvfb();
    if (options.capture) stack.pulse = await startPulse(options.capture.sinkDescription);
    stack.core = await startCore({ display: stack.x?.display, pulseServer: stack.pulse?.server });
    stack.events = await CoreEvents.connect(stack.core.port);
    await stack.events.extensionsReady();
    stack.site = await servePage();
    stack.browser = await startBrowser();
    return stack as Stack;
  } catch (e) {
    await stopStack(stack);
    throw e;
  }
}

/** Stops what started, in reverse order; a part that never started is skipped. */
export async function stopStack(stack: Partial<Stack>): Promise<void> {
  stack.events?.close();
  await stack.browser?.close();
  await stack.site?.close();
  await stack.core?.stop();
  await stack.pulse?.stop();
  await stack.x?.stop();
}
