// The LED layout editor against a real Core: the test extension's editable devices, the preview
// read from the devices' own frames, and Core's display list from a virtual X server.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import type { Locator, Page } from "playwright-core";
import { frameMatrix } from "../../src/devices/ledEditor/layout";
import { missingCapturePrograms, requireTools, routeCore, startStack, stopStack, waitFor, type Stack } from "./harness";

const missing = requireTools() ?? missingCapturePrograms(["Xvfb", "xrandr"]);
if (missing) console.warn(`LED editor tests skipped: ${missing}`);
let stack: Stack;

type Rgb = [number, number, number];
const R: Rgb = [26, 0, 0];
const G: Rgb = [0, 26, 0];
const O: Rgb = [26, 17, 0];
const B: Rgb = [0, 14, 26];
const OFF: Rgb = [0, 0, 0];
const strip = (n: number): Rgb[] => (n === 1 ? [R] : [R, ...new Array<Rgb>(n - 2).fill(G), R]);
const dark = (n: number): Rgb[] => new Array<Rgb>(n).fill(OFF);

interface Device {
  outputs: { id: string; leds_count: number; segments: { id: string; segment_type: string; leds_count: number }[] }[];
}
const device = (port: string) => stack.events.call("get_device", { port }) as Promise<Device>;

// The colours of the device's latest frame.
function lastFrame(port: string): Rgb[] | null {
  const events = stack.events.events;
  for (let i = events.length - 1; i >= 0; i--) {
    const e = events[i];
    const data = e.data as { port?: string; colors?: { r: number; g: number; b: number }[] };
    if (e.event === "device-led-update" && data.port === port) return data.colors!.map((c) => [c.r, c.g, c.b]);
  }
  return null;
}
// Frames of a busy AddressSanitizer Core come slowly; a failure shows the last frame.
const waitFrame = (port: string, what: string, check: (f: Rgb[]) => boolean) =>
  waitFor(() => {
    const f = lastFrame(port);
    if (f !== null && check(f)) return true;
    throw new Error(`last frame ${f ? `${f.length} LEDs ${JSON.stringify(f.slice(0, 12))}` : "none"}`);
  }, what);
const same = (a: Rgb[], b: Rgb[]) => JSON.stringify(a) === JSON.stringify(b);

// Each test drives a whole dialog through an AddressSanitizer Core: more time than the default.
describe.skipIf(missing)("the LED layout editor", () => {
  beforeAll(async () => {
    // Core's display list: Xvfb's own monitor (1920x1080, 508 x 286 mm) after one added on the left.
    stack = await startStack({ display: true });
    await stack.x!.addMonitor("Left", { x: 0, y: 0, width: 960, height: 1080, widthMm: 254, heightMm: 286 });
    const add = (port: string, outputs: unknown[]) => stack.events.extension({ op: "add", port, model: port, outputs });
    await add("tevra-auto", [{ id: "strip", name: "Strip", leds_count: 30, editable: true, min_total_leds: 10, max_total_leds: 290 }]);
    await add("tevra-pair", [
      { id: "left", name: "Left Run", leds_count: 5, editable: true, min_total_leds: 1, max_total_leds: 100 },
      { id: "right", name: "Right Run", leds_count: 7, editable: true, min_total_leds: 1, max_total_leds: 290 },
      { id: "fixed", name: "Fixed", leds_count: 4 },
    ]);
    // The left run is one linear segment; the right run a frame of 2 LEDs a side and 3 on top.
    await stack.events.call("set_output_segments", {
      port: "tevra-pair",
      outputId: "left",
      segments: [{ id: "run", name: "Run", segment_type: "Linear", leds_count: 5 }],
    });
    await stack.events.call("set_output_segments", {
      port: "tevra-pair",
      outputId: "right",
      segments: [{ id: "frame", name: "Monitor Frame", segment_type: "Matrix", leds_count: 7, matrix: frameMatrix("three", { sides: 2, horizontal: 3 }) }],
    });
    await add("tevra-endless", [{ id: "o", name: "Endless", leds_count: 8, editable: true }]);
    await add("tevra-picky", [{ id: "o", name: "Picky", leds_count: 30, editable: true, min_total_leds: 1, max_total_leds: 100, allowed_total_leds: [30, 60] }]);
    await stack.events.call("set_output_segments", {
      port: "tevra-picky",
      outputId: "o",
      segments: [{ id: "all", name: "All", segment_type: "Linear", leds_count: 30 }],
    });
    // An effect where the test checks that the frames return to it after the preview.
    for (const port of ["tevra-auto", "tevra-pair"]) {
      await stack.events.call("set_scope_effect", { port, effectId: "test.all_params" });
    }
  });
  // Frames pile up quickly; each test reads its own.
  beforeEach(() => {
    stack?.events.events.splice(0);
  });
  // A page a failed test left open would keep its preview alive and every Core frame passing
  // through its route, slowing every later test.
  const pages: Page[] = [];
  afterEach(async () => {
    for (const page of pages.splice(0)) await page.context().close();
  });
  afterAll(async () => {
    await stopStack(stack ?? {});
  });

  const open = async ({ routed = true } = {}) => {
    const page = await stack.browser.newPage();
    pages.push(page);
    const route = routed ? await routeCore(page, stack.core.port) : null!;
    await page.goto(`${stack.site.origin}/?ws=ws://127.0.0.1:${stack.core.port}`);
    await waitFor(async () => (await page.getByTestId("connection-dot").getAttribute("data-state")) === "connected", "connected");
    return { page, route };
  };
  const openDevice = async (page: Page, port: string) => {
    await page.locator(`.device-card[data-port="${port}"]`).click();
    await page.locator(`[data-testid="device-detail"][data-scope^="${port}:"]`).waitFor();
  };
  const output = (page: Page, id: string) => page.locator(`[data-testid="led-output"][data-output="${id}"]`);
  const loaded = (page: Page) => page.locator('[data-testid="led-editor"][data-loading="false"]').waitFor();
  const type = async (scope: Locator, testId: string, value: string) => {
    const field = scope.getByTestId(testId).locator('input:not([type="hidden"])');
    await field.fill(value);
    await field.press("Enter");
  };
  const methods = (route: Awaited<ReturnType<typeof routeCore>>, method: string) =>
    route.forwarded.filter((r) => r.method === method).map((r) => r.params);

  it("opens by itself for a device without a layout, loads before it previews, and Cancel returns home", async () => {
    const { page, route } = await open();
    route.hold("get_device");
    await openDevice(page, "tevra-auto");
    await page.getByText("Fetching device layout...").waitFor();
    expect(methods(route, "begin_led_edit_preview")).toEqual([]);
    route.release("get_device");
    await loaded(page);
    expect(await output(page, "strip").getByTestId("led-badge").textContent()).toBe("30 / 290 LEDs");
    // The preview range is the output's maximum: the strip, then dark LEDs.
    await waitFrame("tevra-auto", "the strip's preview", (f) => same(f, [...strip(30), ...dark(260)]));
    expect(methods(route, "begin_led_edit_preview")).toEqual([
      { port: "tevra-auto", outputId: "strip", sessionId: expect.stringMatching(/^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/) },
    ]);
    await page.getByTestId("led-cancel").click();
    await page.getByTestId("page-home").waitFor();
    await waitFrame("tevra-auto", "the effect's frame of 30 LEDs", (f) => f.length === 30);
    expect(methods(route, "end_led_edit_preview")).toEqual(methods(route, "begin_led_edit_preview"));
  });

  it("begins no session for a load that finishes after the dialog closed", async () => {
    const { page, route } = await open();
    route.hold("get_device");
    await openDevice(page, "tevra-auto");
    await page.getByText("Fetching device layout...").waitFor();
    await page.getByTestId("led-cancel").click();
    await page.getByTestId("page-home").waitFor();
    route.release("get_device");
    // Opened again: Core answers in order, so the first load has come back before this one.
    await openDevice(page, "tevra-auto");
    await loaded(page);
    await waitFrame("tevra-auto", "the strip's preview", (f) => f.length === 290);
    expect(methods(route, "begin_led_edit_preview")).toHaveLength(1);
    await page.keyboard.press("Escape");
    await page.getByTestId("page-home").waitFor();
  });

  it("edits both editable outputs live and saves only the changed one", async () => {
    const { page, route } = await open();
    await openDevice(page, "tevra-pair");
    expect(await page.getByTestId("led-editor").count()).toBe(0);
    await page.getByTestId("edit-leds").click();
    await loaded(page);
    expect(await page.locator('[data-testid="led-output"]').evaluateAll((els) => els.map((e) => e.getAttribute("data-output")))).toEqual(["left", "right"]);
    expect(await output(page, "right").getAttribute("data-mode")).toBe("three");
    expect(await output(page, "right").getByTestId("side-left").textContent()).toBe("Left: 2");
    expect(await output(page, "right").getByTestId("side-top").textContent()).toBe("Top: 3");
    // Left: a strip of 5 in a range of 100; right: the frame in a range of 290; then the fixed output.
    const frameOf = (left: Rgb[], right: Rgb[]) => (f: Rgb[]) =>
      f.length === 394 && same(f.slice(0, 100), [...left, ...dark(100 - left.length)]) && same(f.slice(100, 390), [...right, ...dark(290 - right.length)]);
    await waitFrame("tevra-pair", "both previews", frameOf(strip(5), [R, R, O, G, O, B, B]));
    const sessions = methods(route, "begin_led_edit_preview");
    expect(sessions.map((s) => s.outputId)).toEqual(["left", "right"]);
    expect(sessions[0].sessionId).not.toBe(sessions[1].sessionId);
    expect(await page.getByTestId("led-save").isDisabled()).toBe(true);

    await type(output(page, "left"), "strip-count", "6");
    await waitFrame("tevra-pair", "the longer strip", frameOf(strip(6), [R, R, O, G, O, B, B]));
    await page.getByTestId("led-save").click();
    await page.getByText("Save Success").waitFor();
    await page.getByText("LED layout updated").waitFor();
    expect(methods(route, "set_output_segments")).toEqual([
      { port: "tevra-pair", outputId: "left", segments: [{ id: "run", name: "Left Run", segment_type: "Linear", leds_count: 6 }] },
    ]);
    const saved = await device("tevra-pair");
    expect(saved.outputs.map((o) => o.segments.map((s) => [s.id, s.segment_type, s.leds_count]))).toEqual([
      [["run", "Linear", 6]],
      [["frame", "Matrix", 7]],
      [],
    ]);
    // Opened from the whole device, the view stays there: its choices drive every output.
    await page.locator('[data-testid="device-detail"][data-scope="tevra-pair::"]').waitFor();
    await waitFor(async () => (await page.getByTestId("led-editor").count()) === 0, "the editor closed");
    await waitFrame("tevra-pair", "the effect's frames", (f) => f.length === 6 + 7 + 4);
    expect(methods(route, "end_led_edit_preview").map((s) => s.sessionId)).toEqual(sessions.map((s) => s.sessionId));
  });

  it("seeds a frame from the monitor's size, reseeds on another monitor, and refuses a total below the minimum", async () => {
    const { page, route } = await open();
    await openDevice(page, "tevra-auto");
    await loaded(page);
    const strip30 = output(page, "strip");
    await strip30.getByText("Three Sides").click();
    // 254 x 286 mm at the brand's 40 LEDs a metre.
    await waitFor(async () => (await strip30.getByTestId("side-top").textContent()) === "Top: 10", "seeded top");
    expect(await strip30.getByTestId("side-left").textContent()).toBe("Left: 11");
    const select = strip30.getByTestId("monitor-select");
    expect(await select.inputValue()).toBe("Left");
    await select.click();
    await page.getByRole("option", { name: /^screen/ }).click();
    await waitFor(async () => (await strip30.getByTestId("side-top").textContent()) === "Top: 20", "reseeded top");
    expect(await strip30.getByTestId("led-total").textContent()).toBe("42 / 290 LEDs");
    await waitFor(() => methods(route, "set_scope_screen_index").length === 1, "the screen index sent");
    expect(methods(route, "set_scope_screen_index")).toEqual([{ port: "tevra-auto", outputId: "strip", screenIndex: 1 }]);
    await waitFor(async () => {
      const state = (await stack.events.call("get_scope_screen_state", { port: "tevra-auto", outputId: "strip" })) as { selected_index: number };
      return state.selected_index === 1;
    }, "the output's own screen");

    await type(strip30, "side-count", "1");
    await type(strip30, "horizontal-count", "1");
    expect(await strip30.getByTestId("led-total").getAttribute("data-outside")).toBe("true");
    await page.getByTestId("led-save").click();
    await page.getByText("Strip total LEDs (3) is below minimum requirement (10)").waitFor();
    expect(await page.getByText("Save Failed").count()).toBeGreaterThan(0);
    expect(methods(route, "set_output_segments")).toEqual([]);
    // The toast covers the buttons for a while; Escape cancels too.
    await page.keyboard.press("Escape");
    await page.getByTestId("page-home").waitFor();
  });

  it("caps an output without a maximum at what Core previews", async () => {
    const { page, route } = await open();
    // Core would preview this output at 65,536 LEDs a frame, many frames a second, to every client:
    // the session is held back so that flood does not slow the tests that follow.
    route.hold("begin_led_edit_preview");
    await openDevice(page, "tevra-endless");
    await loaded(page);
    await waitFor(() => route.heldCount("begin_led_edit_preview") === 1, "the session asked for");
    const o = output(page, "o");
    expect(await o.getByTestId("led-badge").textContent()).toBe("8 / 65536 LEDs");
    expect(await o.getByTestId("strip-count").getByRole("slider").getAttribute("aria-valuemax")).toBe("65536");
    await type(o, "strip-count", "99999999999");
    expect(await o.getByTestId("led-badge").textContent()).toBe("65536 / 65536 LEDs");
    await page.getByTestId("led-cancel").click();
    await page.getByTestId("page-home").waitFor();
  });

  it("shows Core's refusal in the failure toast as Core words it", async () => {
    const { page } = await open();
    await openDevice(page, "tevra-picky");
    await page.getByTestId("edit-leds").click();
    await loaded(page);
    await type(output(page, "o"), "strip-count", "42");
    await page.getByTestId("led-save").click();
    const refusal = await stack.events
      .call("set_output_segments", { port: "tevra-picky", outputId: "o", segments: [{ id: "all", name: "All", segment_type: "Linear", leds_count: 42 }] })
      .then(() => "accepted", (e: Error) => e.message);
    expect(refusal).toContain("42");
    await page.getByText(refusal, { exact: true }).waitFor();
    // The dialog stays open for another try.
    expect(await page.getByTestId("led-editor").count()).toBe(1);
    await page.keyboard.press("Escape");
    await waitFor(async () => (await page.getByTestId("led-editor").count()) === 0, "the editor closed");
    expect(await page.getByTestId("device-detail").count()).toBe(1);
  });

  it("opens with a click the moment the dialog closed after a save, while the view moves to the saved scope", async () => {
    // A strip without a layout: its first save gives the scope a segment, which the view shows on
    // a page of its own once it has read the device again.
    await stack.events.extension({ op: "add", port: "tevra-quick", model: "tevra-quick", outputs: [{ id: "strip", name: "Strip", leds_count: 20, editable: true, min_total_leds: 1, max_total_leds: 60 }] });
    const { page, route } = await open();
    // The view moves when the device is read again after the save, not earlier on Core's list.
    route.mute("devices-changed");
    await openDevice(page, "tevra-quick");
    await loaded(page);
    const button = (await page.getByTestId("edit-leds").boundingBox())!;
    // The editor's own read after saving passes; the view's read after it waits.
    route.hold("get_device");
    await page.getByTestId("led-save").click();
    await waitFor(() => route.heldCount("get_device") === 1, "the editor's read after saving");
    route.release("get_device");
    route.hold("get_device");
    await waitFor(() => route.heldCount("get_device") === 1, "the view's read after the save");
    await page.getByTestId("led-editor").waitFor({ state: "detached" });
    // The first click, as soon as the dialog has gone; then the view moves to the saved scope.
    await page.mouse.click(button.x + button.width / 2, button.y + button.height / 2);
    await page.getByTestId("led-editor").waitFor();
    route.release("get_device");
    await page.locator('[data-testid="device-detail"][data-scope^="tevra-quick:strip:"]:not([data-scope="tevra-quick:strip:"])').waitFor();
    await loaded(page);
    expect(await page.getByTestId("led-editor").count()).toBe(1);
    await page.keyboard.press("Escape");
    await waitFor(async () => (await page.getByTestId("led-editor").count()) === 0, "the editor closed");
    expect(await page.getByTestId("device-detail").count()).toBe(1);
  });

  it("works from the keyboard", async () => {
    const { page, route } = await open();
    await openDevice(page, "tevra-picky");
    await page.getByTestId("edit-leds").focus();
    await page.keyboard.press("Enter");
    await loaded(page);
    const o = output(page, "o");
    // Into the mode switch, then one step to the right: three sides.
    await o.getByRole("radio", { name: "Strip" }).focus();
    await page.keyboard.press("ArrowRight");
    await waitFor(async () => (await o.getAttribute("data-mode")) === "three", "three sides");
    const side = o.getByTestId("side-count").getByRole("slider");
    const before = Number(await side.getAttribute("aria-valuenow"));
    await side.focus();
    await page.keyboard.press("ArrowLeft");
    await waitFor(async () => Number(await side.getAttribute("aria-valuenow")) === before - 1, "one side LED less");
    await page.keyboard.press("Escape");
    await waitFor(async () => (await page.getByTestId("led-editor").count()) === 0, "the editor closed");
    await waitFor(() => methods(route, "end_led_edit_preview").length === 1, "the session ended");
    expect(methods(route, "set_output_segments")).toEqual([]);
  });
});
