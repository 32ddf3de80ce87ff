// The front end's log: one JSON record per call, to the shell's web-view log in the desktop app and
// to the console in a browser.
import { shellBridge, type ShellBridge } from "./shell";

export type LogLevel = "trace" | "debug" | "info" | "warn" | "error";
const LEVEL_NUMBER: Record<LogLevel, number> = { trace: 1, debug: 2, info: 3, warn: 4, error: 5 };

export type LogContext = Record<string, unknown>;

function makeSessionId(): string {
  const c = globalThis.crypto as Crypto | undefined;
  if (c && typeof c.randomUUID === "function") {
    try {
      return c.randomUUID();
    } catch {
      // insecure context: fall through
    }
  }
  const hex = Math.floor(Math.random() * 0xffffffff)
    .toString(16)
    .padStart(8, "0");
  return `session_${Date.now()}_${hex}`;
}

// A value made safe for JSON: errors as {name, message, stack, cause}, big integers as strings,
// other objects copied through JSON (or their text when that fails).
export function serializeValue(value: unknown, depth = 0): unknown {
  if (typeof value === "bigint") return value.toString();
  if (value instanceof Error) {
    const out: Record<string, unknown> = { name: value.name, message: value.message, stack: value.stack };
    const cause = (value as { cause?: unknown }).cause;
    out.cause = cause === undefined || depth > 8 ? undefined : serializeValue(cause, depth + 1);
    return out;
  }
  if (value !== null && typeof value === "object") {
    try {
      return JSON.parse(JSON.stringify(value, (_k, v) => (typeof v === "bigint" ? v.toString() : v)));
    } catch {
      return String(value);
    }
  }
  return value;
}

export function formatRecord(sessionId: string, msg: string, ctx: LogContext = {}, err?: unknown): string {
  try {
    const fields = serializeValue(ctx);
    if (fields === null || typeof fields !== "object") throw new Error("context is not an object");
    const record: Record<string, unknown> = { msg, ctx: { sessionId, ...fields } };
    if (err !== undefined) record.err = serializeValue(err);
    return JSON.stringify(record);
  } catch {
    return JSON.stringify({ msg: "Failed to serialize log payload" });
  }
}

// One frame of a script stack as "name@file:line:col". Chromium writes "at name (file:l:c)" or
// "at file:l:c"; WebKit and Gecko write "name@file:l:c", or "@file:l:c" for an anonymous function.
// Lines that are not frames ("Error", "global code" without a place) give nothing.
export function parseStackFrame(line: string): string | undefined {
  const text = line.trim();
  const chromium = /^at (?:(.+?) \()?(.+):(\d+):(\d+)\)?$/.exec(text);
  if (chromium) return `${chromium[1] ?? "<anonymous>"}@${chromium[2]}:${chromium[3]}:${chromium[4]}`;
  const webkit = /^([^@\s]*)@(.+):(\d+):(\d+)$/.exec(text);
  if (webkit) return `${webkit[1] || "<anonymous>"}@${webkit[2]}:${webkit[3]}:${webkit[4]}`;
  return undefined;
}

// The place of the frame `depth` levels below the top of `stack` (frames only).
export function stackLocation(stack: string | undefined, depth: number): string | undefined {
  const frames = (stack ?? "")
    .split("\n")
    .map(parseStackFrame)
    .filter((f): f is string => f !== undefined);
  return frames[depth];
}

// The logger's caller: three frames below this function (itself, `write`, the level method).
function callerLocation(): string | undefined {
  return stackLocation(new Error().stack, 3);
}

export interface Logger {
  trace(msg: string, ctx?: LogContext): void;
  debug(msg: string, ctx?: LogContext): void;
  info(msg: string, ctx?: LogContext): void;
  warn(msg: string, ctx?: LogContext): void;
  error(msg: string, ctx?: LogContext, err?: unknown): void;
}

export function createLogger(bridge: ShellBridge | null, sessionId = makeSessionId()): Logger {
  const write = (level: LogLevel, msg: string, ctx?: LogContext, err?: unknown) => {
    const text = formatRecord(sessionId, msg, ctx, err);
    if (bridge) {
      const location = callerLocation();
      bridge
        .invoke("plugin:log|log", { level: LEVEL_NUMBER[level], message: text, ...(location ? { location } : {}) })
        .catch(() => {});
      return;
    }
    const sink = level === "error" ? console.error : level === "warn" ? console.warn : console.log;
    sink(text);
  };
  return {
    trace: (m, c) => write("trace", m, c),
    debug: (m, c) => write("debug", m, c),
    info: (m, c) => write("info", m, c),
    warn: (m, c) => write("warn", m, c),
    error: (m, c, e) => write("error", m, c, e),
  };
}

export const logger: Logger = createLogger(shellBridge());

// Uncaught errors and unhandled rejections of the page become records.
export function installPageHandlers(target: Window = window): void {
  target.addEventListener("error", (e) => {
    logger.error("window.error", { message: e.message, filename: e.filename, lineno: e.lineno, colno: e.colno }, e.error);
  });
  target.addEventListener("unhandledrejection", (e) => {
    logger.error("window.unhandledrejection", {}, e.reason);
  });
}
