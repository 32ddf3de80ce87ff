// Dragging the LED editor's strip length across 290 LEDs: the time from each value the slider takes
// to the device frame that shows it (or a later one), and the longest the preview queue grew.
import { afterAll, beforeAll, it } from "vitest";
import { startStack, stopStack, waitFor, type Stack } from "../tests/browser/harness";

let stack: Stack;
const PORT = "tevra-bench-led";
const quantile = (v: number[], q: number) => [...v].sort((a, b) => a - b)[Math.min(v.length - 1, Math.floor(v.length * q))];

beforeAll(async () => {
  stack = await startStack();
  await stack.events.extension({
    op: "add",
    port: PORT,
    model: "Bench",
    outputs: [{ id: "strip", name: "Strip", leds_count: 10, editable: true, min_total_leds: 1, max_total_leds: 290 }],
  });
  await stack.events.call("set_scope_effect", { port: PORT, effectId: "core.rainbow_wave" }).catch(() => {});
});
afterAll(async () => {
  await stopStack(stack ?? {});
});

it("strip length drag: input to device frame", async () => {
  // Lit length of each of the device's frames as it arrives (wall-clock milliseconds).
  const frames: { at: number; lit: number }[] = [];
  const stop = stack.events.onEvent(({ event, data }) => {
    const d = data as { port?: string; colors?: { r: number; g: number; b: number }[] };
    if (event !== "device-led-update" || d.port !== PORT) return;
    const colors = d.colors!;
    let lit = colors.length;
    while (lit > 0 && colors[lit - 1].r + colors[lit - 1].g + colors[lit - 1].b === 0) lit--;
    frames.push({ at: performance.timeOrigin + performance.now(), lit });
  });
  const page = await stack.browser.newPage();
  const logs: string[] = [];
  page.on("console", (m) => logs.push(m.text()));
  await page.goto(`${stack.site.origin}/?ws=ws://127.0.0.1:${stack.core.port}`);
  await page.locator(`.device-card[data-port="${PORT}"]`).click();
  await page.locator('[data-testid="led-editor"][data-loading="false"]').waitFor();
  const slider = page.getByTestId("strip-count").locator(".mantine-Slider-root");
  const box = (await slider.boundingBox())!;
  const y = box.y + box.height / 2;
  // Every value the slider takes, stamped in the page the moment it shows: the input.
  await page.evaluate(() => {
    const thumb = document.querySelector('[data-testid="strip-count"] [role="slider"]')!;
    const inputs: { at: number; value: number }[] = [];
    (window as unknown as { __inputs: typeof inputs }).__inputs = inputs;
    new MutationObserver(() =>
      inputs.push({ at: performance.timeOrigin + performance.now(), value: Number(thumb.getAttribute("aria-valuenow")) }),
    ).observe(thumb, { attributes: true, attributeFilter: ["aria-valuenow"] });
  });
  await page.mouse.move(box.x + 1, y);
  await page.mouse.down();
  // Pointer moves as fast as the browser takes them, one a frame at most.
  const steps = 290;
  for (let i = 1; i <= steps; i++) await page.mouse.move(box.x + (box.width * i) / steps, y);
  await page.mouse.up();
  const inputs = await page.evaluate(() => (window as unknown as { __inputs: { at: number; value: number }[] }).__inputs);
  const final = inputs[inputs.length - 1].value;
  await waitFor(() => frames.some((f) => f.lit === final), "the final length on the device");
  // An input counts as shown by the first frame of its length or of a later input's.
  const latencies: number[] = [];
  for (let i = 0; i < inputs.length; i++) {
    const later = new Set(inputs.slice(i).map((x) => x.value));
    const shown = frames.find((f) => f.at >= inputs[i].at && later.has(f.lit));
    if (shown) latencies.push(shown.at - inputs[i].at);
  }
  await page.getByTestId("led-cancel").click();
  const record = await waitFor(() => logs.find((l) => l.includes("ledEdit.preview_queue")), "the queue record");
  const longest = (JSON.parse(record) as { ctx: { longest: number } }).ctx.longest;
  stop();
  console.log(
    `strip drag over ${inputs[0].value}..${final} LEDs, ${inputs.length} slider values: input to device frame median ` +
      `${quantile(latencies, 0.5).toFixed(1)} ms, p95 ${quantile(latencies, 0.95).toFixed(1)} ms ` +
      `(${latencies.length} measured); longest preview queue ${longest}`,
  );
  await page.close();
});
