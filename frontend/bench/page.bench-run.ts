// Page timings with 8 devices: first contentful paint and the moment the title bar shows the device
// controls (median of 10 loads), and the main thread's share spent on Core's LED frames.
import { afterAll, beforeAll, it } from "vitest";
import { CoreEvents, servePage, startBrowser, startCore, waitFor, type BrowserHandle, type CoreHandle } from "../tests/browser/harness";

let core: CoreHandle;
let events: CoreEvents;
let site: Awaited<ReturnType<typeof servePage>>;
let browser: BrowserHandle;
const median = (v: number[]) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];

beforeAll(async () => {
  core = await startCore();
  events = await CoreEvents.connect(core.port);
  await events.extensionsReady();
  for (let i = 1; i < 8; i++) await events.extension({ op: "add", port: `tevra-bench-${i}`, model: `Bench ${i}`, leds: 300 });
  for (const d of (await events.call("get_devices")) as { port: string }[]) {
    await events.call("set_scope_effect", { port: d.port, effectId: "core.rainbow_wave" }).catch(() => {});
  }
  site = await servePage();
  browser = await startBrowser();
});
afterAll(async () => {
  events?.close();
  await browser?.close();
  await site?.close();
  await core?.stop();
});

it("first paint and device controls", async () => {
  const fcp: number[] = [];
  const controls: number[] = [];
  for (let i = 0; i < 10; i++) {
    const page = await browser.newPage();
    await page.addInitScript(() => {
      new MutationObserver((_, obs) => {
        if (document.querySelector("[data-testid=all-on]")) {
          (window as unknown as { __controls: number }).__controls = performance.now();
          obs.disconnect();
        }
      }).observe(document, { childList: true, subtree: true });
    });
    await page.goto(`${site.origin}/?ws=ws://127.0.0.1:${core.port}`);
    const shown = await waitFor(() => page.evaluate(() => (window as unknown as { __controls?: number }).__controls), "controls");
    const paint = await page.evaluate(() => performance.getEntriesByName("first-contentful-paint")[0]?.startTime ?? -1);
    fcp.push(paint);
    controls.push(shown);
    await page.close();
  }
  console.log(`FCP median ${median(fcp).toFixed(0)} ms; device controls median ${median(controls).toFixed(0)} ms (10 loads)`);
});

it("main-thread time on LED frames", async () => {
  const page = await browser.newPage();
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
  await page.goto(`${site.origin}/?ws=ws://127.0.0.1:${core.port}`);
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
