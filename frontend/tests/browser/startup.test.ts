// A start whose language set-up fails still shows a working frame and reveals the window.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { fakeBridge, requireTools, servePage, startBrowser, startCore, waitFor, type BrowserHandle, type CoreHandle } from "./harness";

const missing = requireTools();
let core: CoreHandle;
let site: Awaited<ReturnType<typeof servePage>>;
let browser: BrowserHandle;

// Choosing the language reads the browser's preferred languages; making that read throw breaks the
// language set-up before the first render.
const breakLanguages = `Object.defineProperty(Navigator.prototype, "languages", {
  configurable: true,
  get() { throw new Error("languages unavailable"); },
});`;

describe.skipIf(missing)("a failed start", () => {
  beforeAll(async () => {
    core = await startCore();
    site = await servePage();
    browser = await startBrowser();
  });
  afterAll(async () => {
    await browser?.close();
    await site?.close();
    await core?.stop();
  });

  it("renders the frame with its component kit, says so on the console, reveals the window and survives a language choice", async () => {
    const bridge = fakeBridge({ wsUrl: `ws://127.0.0.1:${core.port}` }) + breakLanguages;
    const page = await browser.newPage({ bridge });
    const errors: string[] = [];
    page.on("console", (m) => {
      if (m.type() === "error") errors.push(m.text());
    });
    await page.goto(site.origin);
    // The title bar works: it connects to Core and opens the settings view.
    await waitFor(async () => (await page.getByTestId("connection-dot").getAttribute("data-state")) === "connected", "connected");
    await page.getByTestId("settings-button").click();
    await page.getByTestId("page-settings").waitFor();
    // Without started texts there is no language to switch, and choosing one must not throw.
    await page.getByTestId("language-select").click();
    await page.getByRole("option", { name: "繁體中文" }).click();
    expect(errors.some((e) => e.startsWith("[bootstrap] Failed to start app"))).toBe(true);
    const calls = await page.evaluate(() => (window as unknown as { __shellCalls: { cmd: string }[] }).__shellCalls.map((c) => c.cmd));
    expect(calls).toContain("plugin:window|show");
    expect(browser.strayRequests.filter((r) => r.startsWith("pageerror"))).toEqual([]);
    await page.close();
  });
});
