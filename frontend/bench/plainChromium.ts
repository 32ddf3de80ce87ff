// Headless Chromium driven over the DevTools protocol with only the domains a measurement needs.
// A Playwright page has the protocol's network agent on, which copies every WebSocket message the
// page receives into a protocol event on the page's main thread: that copy grows with the message
// and is no part of the page's own work (no desktop shell pays it).
import { spawn, type ChildProcess } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { CHROMIUM } from "../tests/browser/harness";

interface Reply {
  id?: number;
  result?: Record<string, unknown>;
  error?: { message: string };
  method?: string;
  params?: Record<string, unknown>;
  sessionId?: string;
}

export interface PlainPage {
  /** Evaluates `expression` in the page and returns its value (awaiting a promise). */
  evaluate<T>(expression: string): Promise<T>;
  /** The trace events of the browser while `run` runs, with the given categories. */
  trace(categories: string[], run: () => Promise<unknown>): Promise<unknown[]>;
  close(): Promise<void>;
}

// Opens `url` with `initScript` run before the page's own scripts.
export async function openPlainPage(url: string, initScript: string): Promise<PlainPage> {
  const profile = mkdtempSync(join(tmpdir(), "plain-chromium-"));
  const child: ChildProcess = spawn(
    CHROMIUM,
    ["--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--remote-debugging-port=0", `--user-data-dir=${profile}`, "--window-size=1100,700", "about:blank"],
    // A group of its own, so that its helper processes end with it.
    { stdio: ["ignore", "ignore", "pipe"], detached: true },
  );
  const endpoint = await new Promise<string>((resolve, reject) => {
    let text = "";
    child.stderr!.on("data", (d: Buffer) => {
      text += d.toString();
      const found = /DevTools listening on (ws:\/\/\S+)/.exec(text);
      if (found) resolve(found[1]);
    });
    child.on("exit", (code) => reject(new Error(`chromium ended (${code}) before listening: ${text.slice(-500)}`)));
  });
  const ws = new WebSocket(endpoint);
  await new Promise((resolve, reject) => {
    ws.onopen = resolve;
    ws.onerror = reject;
  });
  let nextId = 0;
  const waiting = new Map<number, { resolve: (r: Record<string, unknown>) => void; reject: (e: Error) => void }>();
  const listeners = new Set<(m: Reply) => void>();
  ws.onmessage = (ev) => {
    const m = JSON.parse(String(ev.data)) as Reply;
    if (m.id !== undefined) {
      const w = waiting.get(m.id);
      waiting.delete(m.id);
      if (m.error) w?.reject(new Error(m.error.message));
      else w?.resolve(m.result ?? {});
    } else for (const l of listeners) l(m);
  };
  const send = (method: string, params: Record<string, unknown> = {}, sessionId?: string) =>
    new Promise<Record<string, unknown>>((resolve, reject) => {
      const id = ++nextId;
      waiting.set(id, { resolve, reject });
      ws.send(JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) }));
    });
  const { targetId } = (await send("Target.createTarget", { url: "about:blank" })) as { targetId: string };
  const { sessionId } = (await send("Target.attachToTarget", { targetId, flatten: true })) as { sessionId: string };
  await send("Page.enable", {}, sessionId);
  await send("Page.addScriptToEvaluateOnNewDocument", { source: initScript }, sessionId);
  await send("Page.navigate", { url }, sessionId);

  return {
    async evaluate<T>(expression: string) {
      const r = (await send("Runtime.evaluate", { expression, awaitPromise: true, returnByValue: true }, sessionId)) as {
        result: { value: T };
        exceptionDetails?: { text: string };
      };
      if (r.exceptionDetails) throw new Error(r.exceptionDetails.text);
      return r.result.value;
    },
    async trace(categories, run) {
      const events: unknown[] = [];
      const done = new Promise<void>((resolve) => {
        const l = (m: Reply) => {
          if (m.method === "Tracing.dataCollected") events.push(...((m.params?.value as unknown[]) ?? []));
          if (m.method === "Tracing.tracingComplete") {
            listeners.delete(l);
            resolve();
          }
        };
        listeners.add(l);
      });
      await send("Tracing.start", { traceConfig: { includedCategories: categories }, transferMode: "ReportEvents" });
      try {
        await run();
      } finally {
        await send("Tracing.end");
        await done;
      }
      return events;
    },
    async close() {
      ws.close();
      const group = -child.pid!;
      const alive = () => {
        try {
          process.kill(group, 0);
          return true;
        } catch {
          return false;
        }
      };
      if (alive()) process.kill(group, "SIGTERM");
      for (let i = 0; i < 100 && alive(); i++) await new Promise((r) => setTimeout(r, 50));
      if (alive()) process.kill(group, "SIGKILL");
      rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    },
  };
}
