// Every pop-up surface of the page (lists, tooltips, popovers, dialogs, toasts), and the device
// detail that opens most of them, reads in both themes: each text on it has at least 4.5:1
// contrast against what is painted behind it.
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import type { Locator, Page } from "playwright-core";
import { addLaidOutStrip, fakeBridge, missingCapturePrograms, requireTools, startStack, stopStack, waitFor, type Stack } from "./harness";

const missing = requireTools() ?? missingCapturePrograms(["Xvfb", "xrandr"]);
let stack: Stack;

interface Reading {
  text: string;
  color: string;
  background: string;
  ratio: number;
}

// The contrast of every visible text under the surfaces `selector` matches: the text's computed
// colour over its effective background, found by walking up its ancestors and blending their
// background colours until an opaque one (the kit paints its pop-ups in portals at the end of the
// page, so the walk sees what a reader sees behind them). Field values count as text, and so does
// the placeholder an empty field shows in their stead; the texts of disabled controls, which are
// drawn faint on purpose, do not.
const readings = (page: Page, selector: string) =>
  page.evaluate((selector): Reading[] => {
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = 1;
    const ctx = canvas.getContext("2d", { willReadFrequently: true })!;
    // Any CSS colour form (rgb, color(srgb ...), color-mix results) as 0-255 channels and alpha.
    const rgba = (css: string): [number, number, number, number] => {
      ctx.clearRect(0, 0, 1, 1);
      ctx.fillStyle = "rgba(0, 0, 0, 0)";
      ctx.fillStyle = css;
      ctx.fillRect(0, 0, 1, 1);
      const [r, g, b, a] = ctx.getImageData(0, 0, 1, 1).data;
      return [r, g, b, a / 255];
    };
    const over = (top: number[], bottom: number[]) => [0, 1, 2].map((i) => top[i] * top[3] + bottom[i] * (1 - top[3])).concat(1);
    const background = (el: Element | null) => {
      const layers: number[][] = [];
      for (; el; el = el.parentElement) {
        const c = rgba(getComputedStyle(el).backgroundColor);
        if (c[3] > 0) layers.push(c);
        if (c[3] >= 1) break;
      }
      return layers.reduceRight((below, layer) => over(layer, below), [255, 255, 255, 1]);
    };
    const luminance = (c: number[]) => {
      const [r, g, b] = c.slice(0, 3).map((v) => {
        const s = v / 255;
        return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const css = (c: number[]) => `rgb(${c.slice(0, 3).map(Math.round).join(", ")})`;
    const read = (el: Element, text: string, pseudo?: string): Reading => {
      const bg = background(el);
      const fg = over(rgba(getComputedStyle(el, pseudo).color), bg);
      const [hi, lo] = [luminance(fg), luminance(bg)].sort((a, b) => b - a);
      return { text: text.slice(0, 40), color: css(fg), background: css(bg), ratio: Math.round(((hi + 0.05) / (lo + 0.05)) * 100) / 100 };
    };
    const DISABLED = ":disabled, [data-disabled], [aria-disabled=true]";
    const shown = (el: Element) => el.getClientRects().length > 0 && getComputedStyle(el).visibility === "visible";
    const out: Reading[] = [];
    for (const root of Array.from(document.querySelectorAll(selector))) {
      const seen = new Set<Element>();
      const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const el = node.parentElement;
        const text = node.textContent?.trim() ?? "";
        if (!el || !text || seen.has(el) || !shown(el) || el.closest(DISABLED)) continue;
        seen.add(el);
        out.push(read(el, text));
      }
      for (const field of Array.from(root.querySelectorAll("input[type=text], input[type=number], input:not([type]), textarea"))) {
        const value = (field as HTMLInputElement).value;
        if (value && shown(field) && !field.closest(DISABLED)) out.push(read(field, value));
      }
      for (const field of Array.from(root.querySelectorAll<HTMLInputElement>("input[placeholder], textarea[placeholder]"))) {
        if (!field.value && field.placeholder && shown(field) && !field.closest(DISABLED)) {
          out.push(read(field, field.placeholder, "::placeholder"));
        }
      }
    }
    return out;
  }, selector);

const connected = (page: Page) =>
  waitFor(async () => (await page.getByTestId("connection-dot").getAttribute("data-state")) === "connected", "connected");
const deviceCard = (page: Page, port: string) => page.locator(`.device-card[data-port="${port}"]`);
const openDevice = async (page: Page) => {
  await deviceCard(page, "tevra-strip").click();
  await page.getByTestId("config-panel").locator('[data-testid="param-section"]').first().waitFor();
};
// A list opened with one option marked for the keyboard, as the arrow keys mark it.
const openList = async (page: Page, field: Locator) => {
  await field.click();
  await page.getByRole("option").first().waitFor();
  await page.keyboard.press("ArrowDown");
  await page.locator("[data-combobox-selected]").waitFor();
};
const emit = (page: Page, event: string) =>
  page.evaluate((e) => (window as unknown as { __shellEmit: (e: string) => void }).__shellEmit(e), event);

const UPDATE = {
  hasUpdate: true,
  latestVersion: "3.1.0-700",
  log: "Line one\nLine two",
  downloadUrl: "https://updates.example/get",
  forceUpdate: false,
};
const NO_UPDATE = { hasUpdate: false, latestVersion: "3.0.0-676" };
const LIST = ".mantine-Popover-dropdown:has([role=option])";
const DIALOG = "[role=dialog]";
const DETAIL = "[data-testid=device-detail]";

// Each surface: how to open it from a freshly loaded page, and where it is drawn.
const surfaces: { name: string; root: string; update?: typeof UPDATE; open(page: Page): Promise<void> }[] = [
  {
    name: "the device detail with its actions and an effect's parameters",
    root: DETAIL,
    async open(page) {
      await openDevice(page);
      await page.getByTestId("reset-params").waitFor();
    },
  },
  {
    name: "the detail of an output that follows its device, with the device's outputs",
    root: DETAIL,
    async open(page) {
      await deviceCard(page, "tevra-pair").click();
      await page.locator('.output-row[data-output="a"]').click();
      await page.getByTestId("inheriting").waitFor();
    },
  },
  {
    name: "the detail of a device turned off",
    root: DETAIL,
    async open(page) {
      await deviceCard(page, "tevra-off").click();
      await page.getByTestId("power").getByText("Turn On").waitFor();
    },
  },
  {
    name: "the language list",
    root: LIST,
    async open(page) {
      await page.getByTestId("settings-button").click();
      await openList(page, page.getByTestId("language-select"));
    },
  },
  {
    name: "the window-closing list with its descriptions",
    root: LIST,
    async open(page) {
      await page.getByTestId("settings-button").click();
      await openList(page, page.getByTestId("close-behavior-select"));
    },
  },
  {
    name: "the theme list",
    root: LIST,
    async open(page) {
      await page.getByTestId("settings-button").click();
      await openList(page, page.getByTestId("theme-select"));
    },
  },
  {
    name: "a title bar tooltip",
    root: "[role=tooltip]",
    async open(page) {
      await page.getByTestId("linked-control").hover();
      await page.getByRole("tooltip").waitFor();
    },
  },
  {
    name: "an effect parameter's list",
    root: LIST,
    async open(page) {
      await openDevice(page);
      await openList(page, page.getByRole("combobox", { name: "Pattern" }));
    },
  },
  {
    name: "the colour picker",
    root: ".mantine-Popover-dropdown:has(.mantine-ColorPicker-saturation)",
    async open(page) {
      await openDevice(page);
      await page.getByRole("button", { name: "Edit color 1" }).first().click();
      await page.locator(".mantine-ColorPicker-saturation").waitFor();
    },
  },
  {
    name: "the rename dialog",
    root: DIALOG,
    async open(page) {
      await openDevice(page);
      await page.getByTestId("rename").click();
      await page.getByTestId("rename-dialog").waitFor();
    },
  },
  {
    name: "the LED editor",
    root: DIALOG,
    async open(page) {
      await openDevice(page);
      await page.getByTestId("edit-leds").click();
      await page.locator('[data-testid="led-editor"][data-loading="false"]').waitFor();
    },
  },
  {
    name: "the LED editor's monitor list",
    root: LIST,
    async open(page) {
      await openDevice(page);
      await page.getByTestId("edit-leds").click();
      await page.locator('[data-testid="led-editor"][data-loading="false"]').waitFor();
      await page.getByTestId("led-output").getByText("Three Sides").click();
      await openList(page, page.getByTestId("monitor-select"));
    },
  },
  {
    name: "the close dialog",
    root: DIALOG,
    async open(page) {
      await emit(page, "window-close-requested");
      await page.getByTestId("close-remember").waitFor();
    },
  },
  {
    name: "the update dialog",
    root: DIALOG,
    update: UPDATE,
    async open(page) {
      await page.getByTestId("settings-button").click();
      await page.getByTestId("check-update").click();
      await page.getByRole("dialog").getByTestId("release-notes").waitFor();
    },
  },
  {
    name: "the mandatory update dialog with its warning",
    root: DIALOG,
    update: { ...UPDATE, forceUpdate: true },
    async open(page) {
      await page.getByRole("dialog").getByTestId("release-notes").waitFor();
    },
  },
  {
    name: "a toast of each level and a lasting one",
    root: ".mantine-Notification-root",
    async open(page) {
      for (const level of ["info", "success", "warning", "error"]) {
        await stack.events.extension({ op: "notify", title: `A ${level} toast`, description: "Its text", level });
      }
      await stack.events.extension({ op: "notify_persistent", id: "lasting", title: "A lasting toast", description: "Its text" });
      await waitFor(async () => (await page.locator(".mantine-Notification-root").count()) === 5, "five toasts");
    },
  },
];

describe.skipIf(missing)("every pop-up surface reads", () => {
  beforeAll(async () => {
    // A display with a monitor, so the LED editor lists one.
    stack = await startStack({ display: true });
    await addLaidOutStrip(stack.events);
    await stack.events.call("set_scope_effect", { port: "tevra-strip", effectId: "test.all_params" });
    // A device of two outputs that follow its effect, and a device turned off.
    const output = (id: string) => ({ id, name: `Output ${id}`, leds_count: 5 });
    await stack.events.extension({ op: "add", port: "tevra-pair", model: "Pair", outputs: [output("a"), output("b")] });
    await stack.events.call("set_scope_effect", { port: "tevra-pair", effectId: "test.all_params" });
    await stack.events.extension({ op: "add", port: "tevra-off", model: "Off", outputs: [output("o")] });
    await stack.events.call("set_scope_power", { port: "tevra-off", off: true });
  });
  const pages: Page[] = [];
  afterEach(async () => {
    for (const page of pages.splice(0)) await page.context().close();
  });
  afterAll(async () => {
    await stopStack(stack ?? {});
  });

  describe.each(["light", "dark"])("in the %s theme", (theme) => {
    it.each(surfaces)("$name", async ({ root, update, open }) => {
      // The update check finds an update only where the surface wants one.
      stack.browser.answerUpdates({ status: 200, body: { success: true, data: update ?? NO_UPDATE } });
      const page = await stack.browser.newPage({
        bridge: fakeBridge({ wsUrl: `ws://127.0.0.1:${stack.core.port}` }),
        storage: { "light.theme": theme },
      });
      pages.push(page);
      await page.goto(`${stack.site.origin}/`);
      await connected(page);
      await open(page);
      const read = await readings(page, root);
      expect(read.length, "texts read").toBeGreaterThan(0);
      expect(read.filter((r) => r.ratio < 4.5)).toEqual([]);
    });
  });

  it("follows a theme chosen while the page runs, keeping only the page's own stored keys", async () => {
    stack.browser.answerUpdates({ status: 200, body: { success: true, data: NO_UPDATE } });
    const page = await stack.browser.newPage({
      bridge: fakeBridge({ wsUrl: `ws://127.0.0.1:${stack.core.port}` }),
      storage: { "light.theme": "light" },
    });
    pages.push(page);
    await page.goto(`${stack.site.origin}/`);
    await connected(page);
    await page.getByTestId("settings-button").click();
    await page.getByTestId("theme-select").click();
    await page.getByRole("option", { name: /^Dark/ }).click();
    await waitFor(() => page.evaluate(() => getComputedStyle(document.body).backgroundColor === "rgb(28, 28, 28)"), "the dark page");
    await openList(page, page.getByTestId("language-select"));
    const read = await readings(page, LIST);
    expect(read.length, "texts read").toBeGreaterThan(0);
    expect(read.filter((r) => r.ratio < 4.5)).toEqual([]);
    expect(await page.evaluate(() => Object.keys(localStorage).filter((k) => !k.startsWith("light.")))).toEqual([]);
  });
});
