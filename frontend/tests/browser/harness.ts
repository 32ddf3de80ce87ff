// Shared pieces of the browser tests: the test build's Core with temporary folders, the built page on
// a loopback HTTP server, a TCP proxy that plays Core going away, Debian's chromium through
// playwright-core, and a WebSocket client of Core's events. Every test file runs in a network
// namespace of its own (ctest starts it so), so nothing here can reach beyond loopback.
import { spawn, type ChildProcess } from "node:child_process";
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

// Polls until the check passes (or returns a value); fails with the last reason after `timeoutMs`.
export async function waitFor<T>(check: () => T | Promise<T>, what: string, timeoutMs = 10_000): Promise<NonNullable<T>> {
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

// The test build's core with its own folders, the fixture plugins and a stub xdg-open that records
// what it was asked to open.
export async function startCore(options: { extraEnv?: Record<string, string> } = {}): Promise<CoreHandle> {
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
      DISPLAY: "",
      ...options.extraEnv,
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  child.stderr!.resume();
  const port = await new Promise<number>((resolvePort, reject) => {
    let text = "";
    const timer = setTimeout(() => reject(new Error(`core did not print its port: ${text}`)), 30_000);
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

const MIME: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".json": "application/json",
};

// The built page on 127.0.0.1 (Core accepts loopback origins only).
export async function servePage(): Promise<{ origin: string; close(): Promise<void> }> {
  const server: Server = createHttpServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
    let file = join(DIST_DIR, path === "/" ? "index.html" : path);
    if (!file.startsWith(DIST_DIR) || !existsSync(file) || statSync(file).isDirectory()) file = join(DIST_DIR, "index.html");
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

// Core's events as a plain WebSocket client sees them (Node's own WebSocket).
export class CoreEvents {
  readonly events: { event: string; data: unknown }[] = [];
  private readonly replies = new Map<number, unknown>();
  private readonly listeners = new Set<(event: string, data: unknown) => void>();
  private nextId = 1000;
  private constructor(private readonly ws: WebSocket) {
    ws.addEventListener("message", (e) => {
      const msg = JSON.parse(String(e.data));
      if (msg.method === "event") {
        this.events.push({ event: msg.params.event, data: msg.params.data });
        for (const fn of this.listeners) fn(msg.params.event, msg.params.data);
      } else if (typeof msg.id === "number") this.replies.set(msg.id, msg);
    });
  }
  static async connect(port: number): Promise<CoreEvents> {
    const ws = new WebSocket(`ws://127.0.0.1:${port}`);
    await new Promise<void>((resolveOpen, reject) => {
      ws.addEventListener("open", () => resolveOpen(), { once: true });
      ws.addEventListener("error", () => reject(new Error("cannot reach core")), { once: true });
    });
    return new CoreEvents(ws);
  }
  // Called with every event as it arrives; returns the unsubscribe.
  listen(fn: (event: string, data: unknown) => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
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
    }, "extensions to start", 20_000);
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
// method is answered with Core's error form without reaching Core.
export async function routeCore(page: Page, corePort: number) {
  const held = new Map<string, (() => void)[]>();
  const holding = new Set<string>();
  const failing = new Map<string, string>();
  const forwarded: { method: string; params: Record<string, unknown> }[] = [];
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
      const error = failing.get(method);
      if (error !== undefined) {
        ws.send(JSON.stringify({ error: { code: -1, message: error }, id: request.id, jsonrpc: "2.0" }));
        return;
      }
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
      ws.send(message);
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
    // The methods that reached Core, in order.
    forwarded,
  };
}

/** What a test file runs against: Core (its fixture extensions ready), its event client, the page's server and the browser. */
export interface Stack {
  core: CoreHandle;
  events: CoreEvents;
  site: Awaited<ReturnType<typeof servePage>>;
  browser: BrowserHandle;
}

export async function startStack(options: { display?: string } = {}): Promise<Stack> {
  const core = await startCore(options.display ? { extraEnv: { DISPLAY: options.display } } : {});
  const events = await CoreEvents.connect(core.port);
  await events.extensionsReady();
  const site = await servePage();
  const browser = await startBrowser();
  return { core, events, site, browser };
}

/** Stops what started, in reverse order; a part that never started is skipped. */
export async function stopStack(stack: Partial<Stack>): Promise<void> {
  stack.events?.close();
  await stack.browser?.close();
  await stack.site?.close();
  await stack.core?.stop();
}

export interface XMonitor {
  name: string;
  x: number;
  y: number;
  width: number;
  height: number;
  widthMm: number;
  heightMm: number;
}
export interface XvfbHandle {
  display: string;
  stop(): Promise<void>;
}

// A virtual X server with RandR for Core's display list, with monitors added beside its own
// "screen" monitor (1920x1080, 508 x 286 mm); null when Xvfb is not installed. It keeps its state
// when its last client leaves (-noreset), or the added monitors would go with the set-up connection.
export async function startXvfb(monitors: XMonitor[] = []): Promise<XvfbHandle | null> {
  if (!existsSync("/usr/bin/Xvfb")) return null;
  const child = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  const number = await new Promise<string>((resolveNumber, reject) => {
    let text = "";
    const timer = setTimeout(() => reject(new Error("Xvfb did not start")), 20_000);
    (child.stdio[3] as NodeJS.ReadableStream).on("data", (chunk: Buffer) => {
      text += chunk.toString();
      if (text.includes("\n")) {
        clearTimeout(timer);
        resolveNumber(text.trim());
      }
    });
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`Xvfb ended with ${code}`));
    });
  });
  // The abstract socket: the one of this network namespace's server (every test runs in its own
  // namespace, where another test's server may share the display number and the socket folder).
  await addMonitors(`\0/tmp/.X11-unix/X${number}`, monitors);
  return { display: `:${number}`, stop: () => stopChild(child) };
}

// RandR SetMonitor over the X protocol by hand (no X client tool is required on the machine).
async function addMonitors(socketPath: string, monitors: XMonitor[]): Promise<void> {
  const socket = connect(socketPath);
  let buffered = Buffer.alloc(0);
  let wake: (() => void) | null = null;
  socket.on("data", (chunk: Buffer) => {
    buffered = Buffer.concat([buffered, chunk]);
    wake?.();
  });
  await new Promise<void>((r, reject) => socket.once("connect", r).once("error", reject));
  const read = async (n: number): Promise<Buffer> => {
    while (buffered.length < n) await new Promise<void>((r) => (wake = r));
    const out = buffered.subarray(0, n);
    buffered = buffered.subarray(n);
    return out;
  };
  const pad = (n: number) => (4 - (n % 4)) % 4;
  // Replies are 32 bytes and their extra length; an error (type 0) fails the set-up.
  const reply = async (): Promise<Buffer> => {
    for (;;) {
      const head = await read(32);
      if (head[0] === 0) throw new Error(`X error ${head[1]} for request ${head[10]}.${head.readUInt16LE(8)}`);
      if (head[0] === 1) return Buffer.concat([head, await read(head.readUInt32LE(4) * 4)]);
    }
  };
  const withName = (opcode: number, data: number, name: string) => {
    const bytes = Buffer.from(name, "latin1");
    const out = Buffer.alloc(8 + bytes.length + pad(bytes.length));
    out.writeUInt8(opcode, 0);
    out.writeUInt8(data, 1);
    out.writeUInt16LE(out.length / 4, 2);
    out.writeUInt16LE(bytes.length, 4);
    bytes.copy(out, 8);
    return out;
  };
  const setup = Buffer.alloc(12);
  setup.write("l", 0, "latin1");
  setup.writeUInt16LE(11, 2);
  socket.write(setup);
  const head = await read(8);
  if (head[0] !== 1) throw new Error("the X server refused the connection");
  const body = await read(head.readUInt16LE(6) * 4);
  const vendorLength = body.readUInt16LE(16);
  const root = body.readUInt32LE(32 + vendorLength + pad(vendorLength) + 8 * body[21]);
  socket.write(withName(98, 0, "RANDR"));
  const randr = (await reply())[9];
  const version = Buffer.alloc(12);
  version.writeUInt8(randr, 0);
  version.writeUInt16LE(3, 2);
  version.writeUInt32LE(1, 4);
  version.writeUInt32LE(5, 8);
  socket.write(version);
  await reply();
  for (const m of monitors) {
    socket.write(withName(16, 0, m.name));
    const atom = (await reply()).readUInt32LE(8);
    const request = Buffer.alloc(32);
    request.writeUInt8(randr, 0);
    request.writeUInt8(43, 1);
    request.writeUInt16LE(8, 2);
    request.writeUInt32LE(root, 4);
    request.writeUInt32LE(atom, 8);
    request.writeInt16LE(m.x, 16);
    request.writeInt16LE(m.y, 18);
    request.writeUInt16LE(m.width, 20);
    request.writeUInt16LE(m.height, 22);
    request.writeUInt32LE(m.widthMm, 24);
    request.writeUInt32LE(m.heightMm, 28);
    socket.write(request);
  }
  // A round trip (GetInputFocus) so that the monitors are in place, or their error is seen.
  socket.write(Buffer.from([43, 0, 1, 0]));
  await reply();
  socket.destroy();
}
