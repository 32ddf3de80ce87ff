// Screenshots of the main views, dialogs and pop-ups at 1280x800 and 800x600 against Core with the
// test extension's devices, to compare a change of styles or loading with the page before it:
//   SCREENS_OUT=<folder> [SCREENS_BASE=<folder of an earlier run>] (then the command in vitest.bench.config.ts)
// With SCREENS_BASE each shot is compared with the earlier one of the same name: the number of
// differing pixels is printed, and a picture of them is written beside the shot.
import { mkdirSync, readFileSync, writeFileSync, existsSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, it } from "vitest";
import type { Page } from "playwright-core";
import { addLaidOutStrip, startStack, stopStack, waitFor, type Stack } from "../tests/browser/harness";

const OUT = process.env.SCREENS_OUT ?? "";
const BASE = process.env.SCREENS_BASE ?? "";
const SIZES = [
  { width: 1280, height: 800 },
  { width: 800, height: 600 },
];
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
let stack: Stack;

beforeAll(async () => {
  if (!OUT) throw new Error("SCREENS_OUT names the folder for the screenshots");
  mkdirSync(OUT, { recursive: true });
  stack = await startStack();
  await stack.events.extension({
    op: "add",
    port: "tevra-panel",
    model: "Panel",
    serial_id: "ab-12",
    device_type: "keyboard",
    outputs: [
      { id: "edge", name: "Edge", leds_count: 10, output_type: "linear" },
      { id: "grid", name: "Grid", leds_count: 4, output_type: "matrix", matrix: { width: 2, height: 2, map: [0, 1, 2, 3] } },
    ],
  });
  // A strip laid out already, so its editor opens only when asked.
  await addLaidOutStrip(stack.events);
  await stack.events.call("set_scope_effect", { port: "tevra-desk", effectId: "test.all_params" });
  await stack.events.call("set_scope_effect", { port: "tevra-panel", effectId: "core.rainbow_wave" });
});
afterAll(async () => {
  await stopStack(stack ?? {});
});

// Differing pixels of two PNG files, counted in the browser; the difference is drawn in red.
async function compare(page: Page, name: string, shot: Buffer): Promise<string> {
  const earlier = join(BASE, `${name}.png`);
  if (!existsSync(earlier)) return "no earlier shot";
  const result = await page.evaluate(
    async ([a, b]) => {
      const load = async (b64: string) => createImageBitmap(await (await fetch(`data:image/png;base64,${b64}`)).blob());
      const [x, y] = [await load(a), await load(b)];
      if (x.width !== y.width || x.height !== y.height) return { differing: -1, diff: "" };
      const canvas = (img: ImageBitmap) => {
        const c = new OffscreenCanvas(img.width, img.height);
        const g = c.getContext("2d")!;
        g.drawImage(img, 0, 0);
        return g.getImageData(0, 0, img.width, img.height);
      };
      const [p, q] = [canvas(x), canvas(y)];
      const out = new OffscreenCanvas(x.width, x.height);
      const g = out.getContext("2d")!;
      const diff = g.createImageData(x.width, x.height);
      let differing = 0;
      for (let i = 0; i < p.data.length; i += 4) {
        const same = p.data[i] === q.data[i] && p.data[i + 1] === q.data[i + 1] && p.data[i + 2] === q.data[i + 2];
        diff.data.set(same ? [p.data[i] / 4 + 190, p.data[i + 1] / 4 + 190, p.data[i + 2] / 4 + 190, 255] : [255, 0, 0, 255], i);
        if (!same) differing++;
      }
      g.putImageData(diff, 0, 0);
      const bytes = new Uint8Array(await (await out.convertToBlob({ type: "image/png" })).arrayBuffer());
      let text = "";
      for (const byte of bytes) text += String.fromCharCode(byte);
      return { differing, diff: btoa(text) };
    },
    [readFileSync(earlier).toString("base64"), shot.toString("base64")],
  );
  if (result.differing < 0) return "sizes differ";
  if (result.differing > 0) writeFileSync(join(OUT, `${name}.diff.png`), Buffer.from(result.diff, "base64"));
  return `${result.differing} pixels differ`;
}

async function shoot(page: Page, name: string) {
  // Pictures load lazily and fonts settle; the pointer rests outside the page.
  await page.mouse.move(0, 799);
  await sleep(600);
  const shot = await page.screenshot({ animations: "disabled", caret: "hide" });
  writeFileSync(join(OUT, `${name}.png`), shot);
  console.log(`${name}: ${BASE ? await compare(page, name, shot) : "taken"}`);
}

async function open(size: { width: number; height: number }, theme = "light") {
  const page = await stack.browser.newPage({ viewport: size, reducedMotion: "reduce", storage: { "light.theme": theme } });
  await page.goto(`${stack.site.origin}/?ws=ws://127.0.0.1:${stack.core.port}`);
  await page.getByTestId("all-on").waitFor();
  await page.locator('.device-card[data-port="tevra-panel"]').waitFor();
  return page;
}

it("takes the shots", async () => {
  for (const size of SIZES) {
    const tag = `${size.width}x${size.height}`;
    for (const theme of ["light", "dark"]) {
      const page = await open(size, theme);
      await shoot(page, `${tag}-${theme}-home`);
      await page.locator('.device-card[data-port="tevra-desk"]').click();
      await page.getByTestId("config-panel").locator('[data-testid="param-section"]').first().waitFor();
      await shoot(page, `${tag}-${theme}-detail`);
      await page.getByTestId("detail-left").evaluate((e) => e.scrollTo({ top: e.scrollHeight }));
      await shoot(page, `${tag}-${theme}-detail-scrolled`);
      await page.getByTestId("rename").click();
      await page.getByTestId("rename-dialog").waitFor();
      await shoot(page, `${tag}-${theme}-rename`);
      await page.keyboard.press("Escape");
      await waitFor(async () => (await page.getByTestId("rename-dialog").count()) === 0, "the dialog closed");
      await page.getByTestId("back-home").click();
      await page.locator('.device-card[data-port="tevra-panel"]').click();
      await page.getByTestId("output-list").waitFor();
      await shoot(page, `${tag}-${theme}-detail-outputs`);
      await page.getByTestId("back-home").click();
      await page.locator('.device-card[data-port="tevra-strip"]').click();
      await page.getByTestId("edit-leds").click();
      await page.locator(".mantine-Modal-content").waitFor();
      await sleep(500);
      await shoot(page, `${tag}-${theme}-led-editor`);
      await page.keyboard.press("Escape");
      await waitFor(async () => (await page.locator(".mantine-Modal-content").count()) === 0, "the editor closed");
      await page.getByTestId("settings-button").click();
      await page.getByTestId("language-select").waitFor();
      await shoot(page, `${tag}-${theme}-settings`);
      await page.getByTestId("language-select").click();
      await page.getByRole("option").first().waitFor();
      await shoot(page, `${tag}-${theme}-settings-select`);
      await page.keyboard.press("Escape");
      await stack.events.extension({ op: "notify", title: "A toast", description: "Its text", level: "warning" });
      await page.locator(".mantine-Notification-root").first().waitFor();
      await shoot(page, `${tag}-${theme}-toast`);
      await page.close();
    }
  }
});
