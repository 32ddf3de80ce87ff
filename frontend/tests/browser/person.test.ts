// The page as a person meets it in the default 800 x 600 window: every control and device card
// reachable by the wheel, every device Core drives shown, a device with two outputs driven as a
// whole, settings that say what their choices do, and controls a screen reader can name.
import { rmSync } from "node:fs";
import { dirname } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Locator, Page } from "playwright-core";
import brand from "../../../branding/brand.json";
import {
  buildPageForBrand, fakeBridge, missingCapturePrograms, requireTools, routeCore, servePage, startStack, stopStack, waitFor,
  type Stack,
} from "./harness";

const missing = requireTools() ?? missingCapturePrograms(["Xvfb", "xrandr"]);
if (missing) console.warn(`person tests skipped: ${missing}`);
let stack: Stack;

const SMALL = { width: 800, height: 600 };
const FX = "test.all_params";

interface Scoped {
  mode: { selected_effect_id: string | null; effective_effect_id: string | null; effective_params?: Record<string, unknown> };
}
interface Device extends Scoped {
  outputs: (Scoped & { id: string })[];
}
const device = (port: string) => stack.events.call("get_device", { port }) as Promise<Device>;

// The colours of the device's latest frame.
function lastFrame(port: string): { r: number; g: number; b: number }[] | null {
  const events = stack.events.events;
  for (let i = events.length - 1; i >= 0; i--) {
    const data = events[i].data as { port?: string; colors?: { r: number; g: number; b: number }[] };
    if (events[i].event === "device-led-update" && data.port === port) return data.colors!;
  }
  return null;
}

// Turns the wheel over `panel` until `target` lies whole inside the window and is the topmost
// element at its centre (so a click there reaches it); gives that centre. Fails when the wheel
// cannot bring it into view: the panel does not scroll.
async function wheelTo(page: Page, panel: Locator, target: Locator): Promise<{ x: number; y: number }> {
  const area = (await panel.boundingBox())!;
  await page.mouse.move(area.x + area.width / 2, Math.min(area.y + area.height / 2, SMALL.height - 20));
  for (let turn = 0; turn < 40; turn++) {
    const box = await target.boundingBox();
    if (box && box.y >= 60 && box.y + box.height <= SMALL.height && box.x + box.width <= SMALL.width) {
      const centre = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
      const hit = await target.evaluate((el, c) => {
        const top = document.elementFromPoint(c.x, c.y);
        return !!top && (el === top || el.contains(top));
      }, centre);
      if (hit) return centre;
    }
    await page.mouse.wheel(0, 120);
    await page.waitForTimeout(40);
  }
  throw new Error(`the wheel does not bring ${String(target)} into view`);
}

describe.skipIf(missing)("the page as a person meets it", () => {
  beforeAll(async () => {
    stack = await startStack({ display: true });
    // With the extension's two own devices, sixteen devices in all.
    for (let i = 0; i < 13; i++) await stack.events.extension({ op: "add", port: `shelf-${String(i).padStart(2, "0")}`, model: `Shelf ${i}` });
    // A controller of the built-in driver's makers (the brand rule reads its manufacturer).
    await stack.events.extension({ op: "add", port: "drgb-1", manufacturer: "DRGB", model: "DRGB ULTRA", leds: 10 });
    await stack.events.call("set_scope_effect", { port: "shelf-00", effectId: "core.screen_ambient" });
    await stack.events.call("set_scope_screen_region", { port: "shelf-00", region: { kind: "custom", x: 0, y: 0, width: 100, height: 100 } });
  });
  afterAll(async () => {
    await stopStack(stack);
  });

  const open = async (options: Parameters<Stack["browser"]["newPage"]>[0] = {}, origin = stack.site.origin) => {
    const page = await stack.browser.newPage({ viewport: SMALL, ...options });
    await page.goto(`${origin}/?ws=ws://127.0.0.1:${stack.core.port}`);
    await waitFor(async () => (await page.getByTestId("connection-dot").getAttribute("data-state")) === "connected", "connected");
    return page;
  };
  const card = (page: Page, port: string) => page.locator(`.device-card[data-port="${port}"]`);

  it("brings every control of the device detail into view with the wheel and uses it there", async () => {
    await stack.events.call("update_scope_effect_params", { port: "shelf-00", params: { smoothing: 70 } });
    const page = await open();
    await card(page, "shelf-00").click();
    await page.getByTestId("select-area").waitFor();
    const left = page.getByTestId("detail-left");
    const controls = [
      page.getByTestId("brightness").getByRole("slider"),
      page.locator('.mode-card[data-effect="core.breathing"]'),
      page.getByTestId("screen-source").locator('input:not([type="hidden"])'),
      page.getByTestId("screen-region").locator('input:not([type="hidden"])'),
      page.getByTestId("select-area"),
      page.getByTestId("region-x"),
      page.getByTestId("region-y"),
      page.getByTestId("region-w"),
      page.getByTestId("region-h"),
      page.locator('.param-control[data-param="smoothing"]').getByRole("slider"),
      page.getByTestId("reset-params"),
    ];
    for (const control of controls) await wheelTo(page, left, control);
    // The last of them, used where the wheel brought it.
    const reset = await wheelTo(page, left, page.getByTestId("reset-params"));
    await page.mouse.click(reset.x, reset.y);
    await waitFor(async () => (await device("shelf-00")).mode.effective_params?.smoothing === 30, "the parameters reset in Core");
    // The right panel scrolls on its own too.
    await wheelTo(page, page.getByTestId("detail-right"), page.getByTestId("power"));
    expect(await left.evaluate((el) => getComputedStyle(el).overflowY)).toBe("auto");
    await page.close();
  });

  it("brings the sixteenth device card into view with the wheel and opens it", async () => {
    const page = await open();
    const cards = page.locator(".device-card");
    await waitFor(async () => (await cards.count()) === 16, "sixteen cards");
    const last = cards.nth(15);
    const port = (await last.getAttribute("data-port"))!;
    const at = await wheelTo(page, page.getByTestId("device-list"), last);
    await page.mouse.click(at.x, at.y);
    await page.locator(`[data-testid="device-detail"][data-scope^="${port}:"]`).waitFor();
    await page.close();
  });

  it("lists the built-in driver's DRGB controller under the shipped brand, and a brand with an allow-list hides it", async () => {
    const page = await open();
    await card(page, "drgb-1").waitFor();
    expect(await card(page, "acme-lamp").count()).toBe(1);
    await page.close();

    const dist = await buildPageForBrand({ ...brand, id: "oem", device: { ...brand.device, manufacturerAllowlist: ["TEVRA"] } });
    const site = await servePage(dist);
    try {
      const oem = await open({}, site.origin);
      await card(oem, "tevra-desk").waitFor();
      expect(await card(oem, "drgb-1").count()).toBe(0);
      expect(await card(oem, "acme-lamp").count()).toBe(0);
      await oem.close();
    } finally {
      await site.close();
      rmSync(dirname(dist), { recursive: true, force: true });
    }
  });

  it("drives both outputs of a two-output device from the device view, also after a layout was saved, and shows an output's own effect", async () => {
    await stack.events.extension({
      op: "add",
      port: "two-out",
      model: "Two Out",
      outputs: [
        { id: "strip", name: "Strip", leds_count: 30, editable: true, max_total_leds: 60 },
        { id: "grid", name: "Grid", leds_count: 16, output_type: "matrix", matrix: { width: 4, height: 4, map: [...Array(16).keys()] } },
      ],
    });
    const page = await open();
    await card(page, "two-out").click();
    // The strip has no layout yet: the editor opens by itself; saving keeps the view on the device.
    await page.getByTestId("led-editor").waitFor();
    await page.getByRole("button", { name: "Save" }).click();
    await page.getByTestId("led-editor").waitFor({ state: "detached" });
    expect(await page.getByTestId("device-detail").getAttribute("data-scope")).toBe("two-out::");
    await page.locator(`.mode-card[data-effect="core.solid_color"]`).click();
    await waitFor(async () => {
      const d = await device("two-out");
      return d.mode.selected_effect_id === "core.solid_color" && d.outputs.every((o) => o.mode.effective_effect_id === "core.solid_color");
    }, "the effect on both outputs");
    await waitFor(() => {
      const frame = lastFrame("two-out");
      return frame && frame.length === 46 && frame.every((c) => c.r + c.g + c.b > 0);
    }, "both outputs lit");
    // The outputs are listed; one that holds its own effect says so.
    const rows = page.getByTestId("output-list").locator(".output-row");
    expect(await rows.count()).toBe(3);
    await stack.events.call("set_scope_effect", { port: "two-out", outputId: "grid", effectId: "core.breathing" });
    // A rename makes Core send the device list again.
    await stack.events.call("set_device_nickname", { port: "two-out", nickname: "Pair" });
    const grid = page.locator('.output-row[data-output="grid"]');
    await waitFor(async () => (await grid.getAttribute("data-own")) === "true", "the grid's own effect shown");
    expect(await grid.textContent()).toContain("Breathing");
    expect(await page.locator('.output-row[data-output="strip"]').textContent()).toContain("Follows the device");
    await grid.click();
    await page.locator('[data-testid="device-detail"][data-scope="two-out:grid:"]').waitFor();
    await page.close();
  });

  it("opens the LED editor with the first click after a layout was saved", async () => {
    await stack.events.extension({ op: "add", port: "one-strip", model: "One Strip", outputs: [{ id: "strip", name: "Strip", leds_count: 20, editable: true, max_total_leds: 60 }] });
    const page = await open();
    await card(page, "one-strip").click();
    await page.getByTestId("led-editor").waitFor();
    await page.getByRole("button", { name: "Save" }).click();
    await page.getByText("Save Success").waitFor();
    await page.getByTestId("led-editor").waitFor({ state: "detached" });
    await page.locator('[data-testid="device-detail"][data-scope="one-strip:strip:strip"], [data-testid="device-detail"][data-scope^="one-strip:strip:"]').first().waitFor();
    await page.waitForTimeout(500);
    const at = await wheelTo(page, page.getByTestId("detail-right"), page.getByTestId("edit-leds"));
    await page.mouse.click(at.x, at.y);
    await page.getByTestId("led-editor").waitFor();
    await page.close();
  });

  it("says which effect an inheriting scope runs and how to give it its own", async () => {
    await stack.events.extension({
      op: "add",
      port: "heir",
      model: "Heir",
      outputs: [{ id: "a", name: "Front", leds_count: 4 }, { id: "b", name: "Back", leds_count: 4 }],
    });
    await stack.events.call("set_scope_effect", { port: "heir", effectId: "core.rainbow_wave" });
    const page = await open();
    await card(page, "heir").click();
    await page.locator('.output-row[data-output="b"]').click();
    await page.locator('[data-testid="device-detail"][data-scope="heir:b:"]').waitFor();
    expect(await page.getByTestId("inheriting-hint").textContent()).toBe("Runs Rainbow Wave from Heir. Choose a mode below to give it its own.");
    expect(await page.locator('.mode-card[data-inherited="true"]').getAttribute("data-effect")).toBe("core.rainbow_wave");
    await page.close();
  });

  it("shows that it is looking for devices, not that there are none, until Core's first list", async () => {
    const page = await stack.browser.newPage({ viewport: SMALL });
    const route = await routeCore(page, stack.core.port);
    route.mute("devices-changed");
    route.hold("get_devices");
    await page.goto(`${stack.site.origin}/?ws=ws://127.0.0.1:${stack.core.port}`);
    await waitFor(() => route.heldCount("get_devices") === 1, "the list asked for");
    expect(await page.getByTestId("devices-loading").isVisible()).toBe(true);
    expect(await page.getByTestId("no-devices").count()).toBe(0);
    route.release("get_devices");
    await card(page, "tevra-desk").waitFor();
    await page.close();
  });

  it("describes each theme and close choice in the settings", async () => {
    const page = await open({ bridge: fakeBridge({ wsUrl: `ws://127.0.0.1:${stack.core.port}` }) });
    await page.getByTestId("settings-button").click();
    const options = async (testId: string) => {
      await page.getByTestId(testId).click();
      const texts = await page.getByRole("option").allInnerTexts();
      await page.keyboard.press("Escape");
      return texts.map((t) => t.replace(/\n+/g, " | "));
    };
    expect(await options("theme-select")).toEqual([
      "Light | Bright background with dark text",
      "Dark | Dark background that is easy on the eyes",
    ]);
    expect(await options("close-behavior-select")).toEqual([
      "Ask every time | Show a prompt each time so you can decide what to do.",
      "Close to tray | Hide the window and keep lighting effects running in the background.",
      "Exit app | Close the UI and stop the background core started by this app.",
    ]);
    // Nothing to choose outside Windows: no empty card.
    expect(await page.locator("section", { hasText: "Screen Sync" }).count()).toBe(0);
    await page.close();
  });

  it("names every slider, takes one tab stop per swatch grid with arrow keys, and shows the focus on every control", async () => {
    await stack.events.call("set_scope_effect", { port: "tevra-desk", effectId: FX });
    const page = await open({ viewport: { width: 1280, height: 900 } });
    await card(page, "tevra-desk").click();
    await page.locator('.param-control[data-param="speed"]').waitFor();
    const sliders = page.getByRole("slider");
    const names = await sliders.evaluateAll((els) =>
      els.map((el) => el.getAttribute("aria-label") ?? (el.getAttribute("aria-labelledby") ? document.getElementById(el.getAttribute("aria-labelledby")!)?.textContent : null) ?? ""),
    );
    expect(names.filter((n) => !n.trim())).toEqual([]);
    expect(names).toEqual(expect.arrayContaining(["Brightness", "Speed", "Band"]));

    // Tab from the palette's stop leaves the palette at once; arrows walk it.
    const palette = page.locator('.param-control[data-param="color"] .palette');
    expect(await palette.getAttribute("aria-label")).toBe("Colour");
    expect(await palette.locator('[tabindex="0"]').count()).toBe(1);
    await palette.locator('[tabindex="0"]').focus();
    const focusedColor = () => page.evaluate(() => document.activeElement?.getAttribute("data-color"));
    const start = await focusedColor();
    await page.keyboard.press("ArrowRight");
    const right = await focusedColor();
    expect(right).not.toBe(start);
    await page.keyboard.press("ArrowLeft");
    expect(await focusedColor()).toBe(start);
    await page.keyboard.press("ArrowDown");
    expect(await focusedColor()).not.toBe(start);
    await page.keyboard.press("Tab");
    expect(await page.evaluate(() => document.activeElement?.closest(".palette") === null)).toBe(true);

    // Each control reached by Tab shows a ring that stands out from what surrounds it (3:1).
    const seen = new Set<string>();
    await page.getByTestId("back-home").focus();
    for (let i = 0; i < 60; i++) {
      await page.keyboard.press("Tab");
      const ring = await page.evaluate(() => {
        const el = document.activeElement as HTMLElement | null;
        if (!el || el === document.body) return null;
        const lum = (c: string) => {
          const m = c.match(/[\d.]+/g);
          if (!m) return 1;
          const [r, g, b, a = "1"] = m;
          if (Number(a) === 0) return 1;
          const ch = (v: string) => {
            const x = Number(v) / 255;
            return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
          };
          return 0.2126 * ch(r) + 0.7152 * ch(g) + 0.0722 * ch(b);
        };
        // The ring is drawn just outside the control: on the colour of the nearest painted ancestor.
        let bg = "rgba(0, 0, 0, 0)";
        for (let n: HTMLElement | null = el.parentElement; n && /rgba\(.*, 0\)$|transparent/.test(bg); n = n.parentElement) bg = getComputedStyle(n).backgroundColor;
        const style = getComputedStyle(el);
        const [l1, l2] = [lum(style.outlineColor), lum(bg)].sort((a, b) => b - a);
        return {
          name: el.outerHTML.slice(0, 80),
          width: parseFloat(style.outlineWidth),
          styleName: style.outlineStyle,
          contrast: (l1 + 0.05) / (l2 + 0.05),
        };
      });
      if (!ring || seen.has(ring.name)) continue;
      seen.add(ring.name);
      expect(ring.styleName, ring.name).not.toBe("none");
      expect(ring.width, ring.name).toBeGreaterThanOrEqual(2);
      expect(ring.contrast, ring.name).toBeGreaterThanOrEqual(3);
    }
    expect(seen.size).toBeGreaterThan(10);
    await page.close();
  });
});
