// Page timings against Core with the test extension's devices:
// - a 2 s brightness drag with no device and with 8 devices streaming frames: requests a second,
//   the most requests in flight, the page's frame rate (requestAnimationFrame), long tasks and
//   whether the thumb ever jumped back;
// - first contentful paint and the moment the title bar shows the device controls (median of 10
//   loads), and the main thread's share spent on Core's LED frames;
// - main-thread work per "devices-changed" event with 8 and with 32 devices streaming, home grid
//   and device detail: median and spread over 20 events, each read from a trace;
// - from a mode-card click to the first frame of the new effect on a client of Core (median of 20).
import { afterAll, beforeAll, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { openPlainPage, type PlainPage } from "./plainChromium";
import { startStack, stopStack, waitFor, type CoreEvent, type Stack } from "../tests/browser/harness";

let stack: Stack;
const median = (v: number[]) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
const now = () => performance.timeOrigin + performance.now();

const DRAG = "bench-drag";
// The visible devices: the extension's own strip, a two-output device that is dragged at device
// scope (its brightness never follows, and it streams nothing until it runs an effect) and six more.
const EIGHT = ["tevra-desk", DRAG, ...Array.from({ length: 6 }, (_, i) => `tevra-bench-${i + 1}`)];
const MORE = Array.from({ length: 24 }, (_, i) => `tevra-bench-${i + 7}`);

interface Brightness {
  brightness: { value: number };
}

const runEffect = async (ports: string[], effectId: string) => {
  for (const port of ports) await stack.events.call("set_scope_effect", { port, effectId });
};

beforeAll(async () => {
  stack = await startStack();
  stack.events.unkept.add("device-led-update");
  await stack.events.extension({
    op: "add",
    port: DRAG,
    model: "Drag Target",
    outputs: [
      { id: "a", name: "A", leds_count: 150 },
      { id: "b", name: "B", leds_count: 150 },
    ],
  });
  for (const port of EIGHT.slice(2)) await stack.events.extension({ op: "add", port, model: port, leds: 300 });
});
afterAll(async () => {
  await stopStack(stack ?? {});
});

// Records every request the page sends to Core with the moment of its answer, and counts the
// events it receives by name.
function recordSocket(page: Page) {
  const requests: { id: number; method: string; params: Record<string, unknown>; sent: number; answered?: number }[] = [];
  const byId = new Map<number, (typeof requests)[number]>();
  const received = new Map<string, number>();
  page.on("websocket", (ws) => {
    ws.on("framesent", (f) => {
      const msg = JSON.parse(String(f.payload));
      const r = { id: msg.id, method: msg.method, params: msg.params ?? {}, sent: now() };
      requests.push(r);
      byId.set(msg.id, r);
    });
    ws.on("framereceived", (f) => {
      const text = String(f.payload);
      if (text.startsWith('{"jsonrpc"')) {
        const name = /"event":"([^"]+)"/.exec(text.slice(-200))?.[1] ?? "";
        received.set(name, (received.get(name) ?? 0) + 1);
        return;
      }
      const r = byId.get(JSON.parse(text).id);
      if (r) r.answered = now();
    });
  });
  return { requests, received };
}

async function openPage() {
  const page = await stack.browser.newPage();
  await page.addInitScript(() => {
    const w = window as unknown as { __clicks: number[] };
    w.__clicks = [];
    document.addEventListener("click", () => w.__clicks.push(performance.timeOrigin + performance.now()), true);
  });
  const socket = recordSocket(page);
  await page.goto(`${stack.site.origin}/?ws=ws://127.0.0.1:${stack.core.port}`);
  await page.getByTestId("all-on").waitFor();
  return { page, ...socket };
}

const openDevice = async (page: Page, port: string) => {
  await page.locator(`.device-card[data-port="${port}"]`).click();
  await page.locator(`[data-testid="device-detail"][data-scope^="${port}:"]`).waitFor();
};

interface TraceEvent {
  name: string;
  ph: string;
  pid: number;
  tid: number;
  ts: number;
  cat?: string;
  dur?: number;
  tdur?: number;
  args?: { name?: string; data?: { functionName?: string; url?: string; type?: string } };
}

// The page's main-thread tasks while `run` runs, from a trace: wall time and the thread's own CPU
// time of each task (on a busy machine a task's wall time also holds the time it waited for a CPU),
// and what the long ones spent their time on.
async function traced(page: Page, run: () => Promise<unknown>) {
  const browser = stack.browser.browser;
  await browser.startTracing(page, { categories: ["devtools.timeline", "disabled-by-default-devtools.timeline", "v8.execute"] });
  await run();
  const { traceEvents } = JSON.parse((await browser.stopTracing()).toString()) as { traceEvents: TraceEvent[] };
  const main = new Set(
    traceEvents.filter((e) => e.name === "thread_name" && e.args?.name === "CrRendererMain").map((e) => `${e.pid}:${e.tid}`),
  );
  const onMain = traceEvents.filter((e) => e.ph === "X" && main.has(`${e.pid}:${e.tid}`));
  const tasks = onMain.filter((e) => e.name === "RunTask" || e.name === "ThreadControllerImpl::RunTask");
  const label = (e: TraceEvent) =>
    e.name === "FunctionCall"
      ? `script ${e.args?.data?.functionName || "(anonymous)"}@${(e.args?.data?.url ?? "").split("/").pop()}`
      : e.name === "EventDispatch"
        ? `event ${e.args?.data?.type ?? ""}`
        : e.name;
  const long = tasks
    .filter((t) => (t.dur ?? 0) > 50_000)
    .map((t) => {
      const inside = onMain.filter((e) => e !== t && e.tid === t.tid && e.ts >= t.ts && e.ts + (e.dur ?? 0) <= t.ts + t.dur!);
      const parts = new Map<string, number>();
      for (const e of inside) {
        if (["FunctionCall", "EventDispatch", "Layout", "UpdateLayoutTree", "Paint", "ParseHTML", "MinorGC", "MajorGC", "V8.GCScavenger"].includes(e.name) || e.name.startsWith("V8.GC")) {
          parts.set(label(e), (parts.get(label(e)) ?? 0) + (e.dur ?? 0) / 1000);
        }
      }
      const top = [...parts].sort((a, b) => b[1] - a[1]).slice(0, 3);
      return { wall: t.dur! / 1000, cpu: (t.tdur ?? 0) / 1000, top: top.map(([n, ms]) => `${n} ${ms.toFixed(0)} ms`).join(", ") };
    });
  return {
    wall: tasks.reduce((a, t) => a + (t.dur ?? 0), 0) / 1000,
    cpu: tasks.reduce((a, t) => a + (t.tdur ?? 0), 0) / 1000,
    long,
  };
}

const describeLong = (long: Awaited<ReturnType<typeof traced>>["long"]) =>
  long.length === 0
    ? "no long task"
    : `${long.length} long tasks: ` +
      long
        .sort((a, b) => b.wall - a.wall)
        .slice(0, 3)
        .map((t) => `${t.wall.toFixed(0)} ms (thread CPU ${t.cpu.toFixed(0)} ms; ${t.top || "nothing traced inside"})`)
        .join("; ");

// A 2 s drag of the brightness thumb with the pointer: up the track in the first second, down in
// the next, released half way. Every move waits for the page to take it, so on a busy machine the
// moves are fewer.
async function drag(streaming: string) {
  const { page, requests } = await openPage();
  await openDevice(page, DRAG);
  const box = (await page.getByTestId("brightness").locator(".mantine-Slider-root").boundingBox())!;
  const y = box.y + box.height / 2;
  const x = (f: number) => box.x + box.width * (0.05 + 0.9 * f);
  await page.mouse.move(x(0), y);
  // The thumb's values as drawn and the animation frames, in the page.
  await page.evaluate(() => {
    const w = window as unknown as { __drawn: { t: number; v: number }[]; __raf: number; __rafOn: boolean };
    const thumb = document.querySelector('[data-testid="brightness"] [role="slider"]')!;
    w.__drawn = [];
    new MutationObserver(() => w.__drawn.push({ t: performance.now(), v: Number(thumb.getAttribute("aria-valuenow")) })).observe(thumb, {
      attributes: true,
      attributeFilter: ["aria-valuenow"],
    });
    w.__raf = 0;
    w.__rafOn = true;
    const tick = () => {
      w.__raf++;
      if (w.__rafOn) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  const first = requests.length;
  let played = { moves: 0, frames: 0, seconds: 0, pulled: 0, final: 0 };
  const trace = await traced(page, async () => {
    const begin = await page.evaluate(() => {
      (window as unknown as { __raf: number }).__raf = 0;
      return performance.now();
    });
    await page.mouse.down();
    const t0 = Date.now();
    let moves = 0;
    for (let t = 0; t < 2000; t = Date.now() - t0) {
      await page.mouse.move(x(t < 1000 ? t / 1000 : (2000 - t) / 1000), y);
      moves++;
    }
    await page.mouse.up();
    const { end, raf, drawn, final } = await page.evaluate(() => {
      const w = window as unknown as { __drawn: { t: number; v: number }[]; __raf: number; __rafOn: boolean };
      w.__rafOn = false;
      const thumb = document.querySelector('[data-testid="brightness"] [role="slider"]')!;
      return { end: performance.now(), raf: w.__raf, drawn: w.__drawn, final: Number(thumb.getAttribute("aria-valuenow")) };
    });
    // Pulled back: on the way up a drawn value below the one drawn before it, on the way down one
    // above it; values drawn near the turn are left out (the page's clock and ours differ a little).
    const turn = begin + 1000;
    let pulled = 0;
    for (let i = 1; i < drawn.length; i++) {
      const [a, b] = [drawn[i - 1], drawn[i]];
      if (b.t < turn - 150 && b.v < a.v) pulled++;
      if (a.t > turn + 150 && b.v > a.v) pulled++;
    }
    played = { moves, frames: raf, seconds: (end - begin) / 1000, pulled, final };
    await waitFor(
      async () => ((await stack.events.call("get_device", { port: DRAG })) as Brightness).brightness.value === played.final,
      "the committed value in Core",
    );
  });
  const sent = requests.slice(first).filter((r) => r.method === "set_scope_brightness");
  // The committed value goes out on its own after the live sender is cancelled; the live sends
  // are the ones before it.
  const live = sent.slice(0, -1);
  let most = 0;
  for (const r of live) most = Math.max(most, live.filter((o) => o.sent <= r.sent && (o.answered ?? Infinity) > r.sent).length);
  console.log(
    `drag, ${streaming} streaming: ${played.moves} pointer moves, ${live.length} live brightness requests ` +
      `(${(live.length / played.seconds).toFixed(1)}/s), at most ${most} in flight, committed ${String(sent[sent.length - 1]?.params.brightness)} ` +
      `(thumb ${played.final}) last; ${(played.frames / played.seconds).toFixed(1)} frames/s (rAF); thumb pulled back ${played.pulled} times; ` +
      describeLong(trace.long),
  );
  expect(most).toBe(1);
  expect(sent[sent.length - 1]?.params.brightness).toBe(played.final);
  await page.close();
}

// Main-thread work the page does because of each "devices-changed" (a rename sends one;
// brightness changes do not without linked control), read from a trace: the task that takes the
// event, plus the tasks in the 100 ms after it that run traced work (script, style, layout, paint,
// garbage collection) and take no socket message. React renders in the event's task or in one of
// its own, the browser lays out and paints in another. The socket's messages, LED frames
// included, are told apart by a listener the bench adds ahead of the page's own, which marks the
// events it is after; the browser's own transport of each message is a task with nothing traced
// inside. The same sum over windows of a stretch without events is the floor (timers, garbage
// collection): what runs anyway, reported beside the figures.
const WINDOW_US = 100_000;

// Runs in the page before its scripts: every socket the page opens gets a first listener, whose
// calls name the tasks that take a socket message, and which marks and counts each
// "devices-changed".
function markSocketEvents() {
  const Native = window.WebSocket;
  const tail = /"event":"devices-changed"\}\}\s*$/;
  const w = window as unknown as { WebSocket: typeof WebSocket; __devicesChanged: number };
  w.__devicesChanged = 0;
  w.WebSocket = class extends Native {
    constructor(url: string | URL, protocols?: string | string[]) {
      super(url, protocols);
      this.addEventListener("message", function benchSocketMessage(e: MessageEvent) {
        if (typeof e.data === "string" && tail.test(e.data.slice(-64))) {
          performance.mark("devices-changed");
          w.__devicesChanged++;
        }
      });
    }
  };
}

interface Work {
  wall: number;
  cpu: number;
}

const spread = (label: string, v: number[]) => {
  const s = [...v].sort((a, b) => a - b);
  const at = (q: number) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return `${label} median ${at(0.5).toFixed(1)} (${at(0.1).toFixed(1)}-${at(0.9).toFixed(1)}, max ${s[s.length - 1].toFixed(1)})`;
};

// The main thread's tasks while `run` runs, sorted by start, each with whether it ran traced work,
// took a socket message or marked an event; and the page's marks by name.
async function tracedTasks(page: PlainPage, run: () => Promise<unknown>) {
  const traceEvents = (await page.trace(
    ["devtools.timeline", "disabled-by-default-devtools.timeline", "v8.execute", "blink.user_timing"],
    run,
  )) as TraceEvent[];
  // The page's main thread: the renderer's main thread that runs the bench's socket listener.
  const renderers = new Set(
    traceEvents.filter((e) => e.name === "thread_name" && e.args?.name === "CrRendererMain").map((e) => `${e.pid}:${e.tid}`),
  );
  const calls = new Map<string, number>();
  for (const e of traceEvents) {
    const thread = `${e.pid}:${e.tid}`;
    if (e.name === "FunctionCall" && e.args?.data?.functionName === "benchSocketMessage" && renderers.has(thread)) {
      calls.set(thread, (calls.get(thread) ?? 0) + 1);
    }
  }
  const main = [...calls].sort((x, y) => y[1] - x[1])[0]?.[0];
  const onMain = traceEvents.filter((e) => `${e.pid}:${e.tid}` === main);
  const tasks = onMain
    .filter((e) => e.ph === "X" && (e.name === "RunTask" || e.name === "ThreadControllerImpl::RunTask"))
    .sort((a, b) => a.ts - b.ts)
    .map((t) => ({
      ts: t.ts,
      end: t.ts + (t.dur ?? 0),
      wall: (t.dur ?? 0) / 1000,
      cpu: (t.tdur ?? 0) / 1000,
      traced: false,
      socket: false,
      event: false,
    }));
  // Finds the task that holds the moment `ts`.
  const holding = (ts: number) => {
    let lo = 0;
    let hi = tasks.length - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (tasks[mid].ts <= ts) lo = mid;
      else hi = mid - 1;
    }
    const t = tasks[lo];
    return t && t.ts <= ts && ts <= t.end ? t : undefined;
  };
  const taskNames = new Set(["RunTask", "ThreadControllerImpl::RunTask"]);
  const marks = new Map<string, number[]>();
  for (const e of onMain) {
    if (e.cat?.includes("blink.user_timing")) marks.set(e.name, [...(marks.get(e.name) ?? []), e.ts]);
    if (taskNames.has(e.name)) continue;
    const task = holding(e.ts);
    if (task) task.traced = true;
    if (e.name === "FunctionCall" && e.args?.data?.functionName === "benchSocketMessage") {
      const t = holding(e.ts);
      if (t) t.socket = true;
    } else if (e.name === "devices-changed" && e.cat?.includes("blink.user_timing")) {
      const t = holding(e.ts);
      if (t) t.event = true;
    }
  }
  return { tasks, marks };
}

// The work in the window after each start: the task at the start and the tasks after it that ran
// traced work and took no socket message.
function workAfter(tasks: Awaited<ReturnType<typeof tracedTasks>>["tasks"], starts: number[]): Work[] {
  return starts.map((start) => {
    const inWindow = tasks.filter((t) => t.ts >= start && t.ts < start + WINDOW_US);
    const counted = inWindow.filter((t, i) => (i === 0 && t.ts === start) || (t.traced && !t.socket));
    return { wall: counted.reduce((a, t) => a + t.wall, 0), cpu: counted.reduce((a, t) => a + t.cpu, 0) };
  });
}

// The page runs in a Chromium of its own, without the protocol's network agent (see
// plainChromium.ts), at the size of the other pages.
async function perEvent(ports: string[]) {
  const devices = ports.length;
  const page = await openPlainPage(`${stack.site.origin}/?ws=ws://127.0.0.1:${stack.core.port}`, `(${markSocketEvents.toString()})()`);
  try {
    const selectors = ports.map((p) => `.device-card[data-port="${p}"]`);
    // The brand may show more of Core's devices than these (the extension's own hidden-brand device).
    await waitFor(
      () => page.evaluate<boolean>(`${JSON.stringify(selectors)}.every((s) => document.querySelectorAll(s).length === 1)`),
      `${devices} cards`,
    );
    const out: string[] = [];
    for (const view of ["home grid", "device detail"] as const) {
      if (view === "device detail") {
        await page.evaluate(`document.querySelector('.device-card[data-port="${DRAG}"]').click()`);
        await waitFor(() => page.evaluate<boolean>(`!!document.querySelector('[data-testid="device-detail"][data-scope^="${DRAG}:"]')`), "the detail");
      }
      // Lists Core sends for earlier changes (devices added, effects started) are let through first.
      let last = -1;
      await waitFor(async () => {
        const now = await page.evaluate<number>("window.__devicesChanged");
        const still = now === last;
        last = now;
        if (!still) await sleep(1000);
        return still;
      }, "no list from Core for a second", 30_000);
      // A quiet stretch, then 20 events 250 ms apart.
      const { tasks, marks } = await tracedTasks(page, async () => {
        await sleep(3000);
        await page.evaluate(`performance.mark("bench-renames")`);
        for (let i = 0; i < 20; i++) {
          await stack.events.call("set_device_nickname", { port: "tevra-desk", nickname: `Desk ${i % 2}` });
          await sleep(250);
        }
      });
      const begin = marks.get("bench-renames")?.[0] ?? 0;
      const events = tasks.filter((t) => t.event && t.ts >= begin);
      expect(events.length).toBe(20);
      const work = workAfter(
        tasks,
        events.map((t) => t.ts),
      );
      // The floor: windows of the quiet stretch, each from a socket message the page ignores.
      const quietStarts: number[] = [];
      for (let at = (tasks[0]?.ts ?? 0) + 250_000; at + WINDOW_US < begin; at += 250_000) {
        const t = tasks.find((x) => x.ts >= at && x.socket);
        if (t && t.ts + WINDOW_US < begin && !tasks.some((x) => x.event && x.ts >= t.ts && x.ts < t.ts + WINDOW_US)) quietStarts.push(t.ts);
      }
      const floor = workAfter(tasks, quietStarts);
      out.push(
        `${view}: ${spread("wall", work.map((w) => w.wall))} ms, ${spread("thread CPU", work.map((w) => w.cpu))} ms over ${events.length} events; ` +
          `floor ${spread("wall", floor.map((w) => w.wall))} ms, ${spread("thread CPU", floor.map((w) => w.cpu))} ms over ${floor.length} windows`,
      );
    }
    console.log(`main-thread work per devices-changed, ${devices} devices streaming:\n  ${out.join("\n  ")}`);
  } finally {
    await page.close();
  }
}

it("brightness drag with no device streaming", async () => {
  await drag("no device");
});

it("first paint and device controls", async () => {
  await runEffect(EIGHT, "core.rainbow_wave");
  const fcp: number[] = [];
  const controls: number[] = [];
  for (let i = 0; i < 10; i++) {
    const page = await stack.browser.newPage();
    await page.addInitScript(() => {
      new MutationObserver((_, obs) => {
        if (document.querySelector("[data-testid=all-on]")) {
          (window as unknown as { __controls: number }).__controls = performance.now();
          obs.disconnect();
        }
      }).observe(document, { childList: true, subtree: true });
    });
    await page.goto(`${stack.site.origin}/?ws=ws://127.0.0.1:${stack.core.port}`);
    const shown = await waitFor(() => page.evaluate(() => (window as unknown as { __controls?: number }).__controls), "controls");
    const paint = await page.evaluate(() => performance.getEntriesByName("first-contentful-paint")[0]?.startTime ?? -1);
    fcp.push(paint);
    controls.push(shown);
    await page.close();
  }
  console.log(`FCP median ${median(fcp).toFixed(0)} ms; device controls median ${median(controls).toFixed(0)} ms (10 loads)`);
});

it("main-thread time on LED frames", async () => {
  const page = await stack.browser.newPage();
  let frames = 0;
  let sample = "";
  page.on("websocket", (ws) =>
    ws.on("framereceived", (f) => {
      const text = String(f.payload);
      if (text.includes('"event":"device-led-update"')) {
        frames++;
        if (text.length > sample.length) sample = text;
      }
    }),
  );
  await page.goto(`${stack.site.origin}/?ws=ws://127.0.0.1:${stack.core.port}`);
  await page.getByTestId("all-on").waitFor();
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const metric = async () => {
    const { metrics } = (await cdp.send("Performance.getMetrics")) as { metrics: { name: string; value: number }[] };
    return Object.fromEntries(metrics.map((m) => [m.name, m.value]));
  };
  const before = await metric();
  frames = 0;
  await page.waitForTimeout(5000);
  const after = await metric();
  const seconds = after.Timestamp - before.Timestamp;
  const busy = (after.TaskDuration - before.TaskDuration) / seconds;
  const script = (after.ScriptDuration - before.ScriptDuration) / seconds;
  // What parsing every frame would cost: JSON.parse of a real frame, timed in the page.
  const parseMs = await page.evaluate((text) => {
    const n = 2000;
    const t0 = performance.now();
    for (let i = 0; i < n; i++) JSON.parse(text);
    return (performance.now() - t0) / n;
  }, sample);
  const rate = frames / seconds;
  console.log(
    `LED frames ${rate.toFixed(0)}/s of ${sample.length} bytes; main thread busy ${(busy * 100).toFixed(2)} % ` +
      `(script ${(script * 100).toFixed(2)} %) with unlistened frames dropped; parsing each would add ` +
      `${((rate * parseMs) / 10).toFixed(2)} % (${parseMs.toFixed(4)} ms a frame)`,
  );
  await page.close();
});

it("brightness drag with 8 devices streaming", async () => {
  await drag("8 devices");
});

it("main-thread time per devices-changed with 8 devices", async () => {
  await runEffect(EIGHT, "core.rainbow_wave");
  await perEvent(EIGHT);
});

it("mode-card click to the first frame of the new effect", async () => {
  const port = "tevra-desk";
  // Two effects whose frames tell them apart: white and the fixture effect's orange.
  const colours: Record<string, string> = { "core.solid_color": "255,255,255", "test.all_params": "255,136,0" };
  for (const id of Object.keys(colours)) {
    await stack.events.call("set_scope_effect", { port, effectId: id });
    await stack.events.call("reset_scope_effect_params", { port });
  }
  await stack.events.call("set_scope_brightness", { port, brightness: 100 });
  const { page } = await openPage();
  await openDevice(page, port);
  const frames: CoreEvent[] = [];
  const stop = stack.events.onEvent((e) => {
    if (e.event === "device-led-update" && (e.data as { port: string }).port === port) frames.push(e);
  });
  const times: number[] = [];
  for (let i = 0; i < 20; i++) {
    const id = i % 2 === 0 ? "core.solid_color" : "test.all_params";
    const card = page.locator(`.mode-card[data-effect="${id}"]`);
    await waitFor(async () => (await page.locator('.mode-card[data-dimmed="true"]').count()) === 0, "no switch in flight");
    const clicks = await page.evaluate(() => (window as unknown as { __clicks: number[] }).__clicks.length);
    await card.click();
    const clicked = await page.evaluate((n) => (window as unknown as { __clicks: number[] }).__clicks[n], clicks);
    const frame = await waitFor(
      () =>
        frames.find((f) => {
          const c = (f.data as { colors: { r: number; g: number; b: number }[] }).colors;
          return f.at > clicked && c.length > 0 && c.every((x) => `${x.r},${x.g},${x.b}` === colours[id]);
        }),
      `a frame of ${id}`,
    );
    times.push(frame.at - clicked);
    frames.length = 0;
  }
  stop();
  console.log(
    `mode-card click to the first frame of the new effect: median ${median(times).toFixed(1)} ms, ` +
      `min ${Math.min(...times).toFixed(1)}, max ${Math.max(...times).toFixed(1)} (20 switches)`,
  );
  await page.close();
});

it("main-thread time per devices-changed with 32 devices", async () => {
  for (const port of MORE) await stack.events.extension({ op: "add", port, model: port, leds: 30 });
  await runEffect(MORE, "core.rainbow_wave");
  await perEvent([...EIGHT, ...MORE]);
});
