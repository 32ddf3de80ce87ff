// The page in a plain browser against the test build's Core: the connection, the device list and
// the title bar's controls.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import {
  CoreEvents,
  requireTools,
  startStack,
  stopStack,
  startProxy,
  waitFor,
  type BrowserHandle,
  type Stack,
  type CoreHandle,
} from "./harness";

const missing = requireTools();
let core: CoreHandle;
let events: CoreEvents;
let proxy: Awaited<ReturnType<typeof startProxy>>;
let site: Stack["site"];
let browser: BrowserHandle;

const dotState = (page: Page) => page.getByTestId("connection-dot").getAttribute("data-state");
const deviceNames = (page: Page) => page.locator(".device-name").allTextContents();

describe.skipIf(missing)("the page in a browser", () => {
  beforeAll(async () => {
    ({ core, events, site, browser } = await startStack());
    proxy = await startProxy(core.port);
  });
  afterAll(async () => {
    await proxy?.close();
    await stopStack({ core, events, site, browser });
  });
  beforeEach(async () => {
    await proxy.up();
  });

  const open = async (options: Parameters<BrowserHandle["newPage"]>[0] = {}) => {
    const page = await browser.newPage(options);
    await page.goto(`${site.origin}/?ws=ws://127.0.0.1:${proxy.port}`);
    return page;
  };

  it("without ?ws= stays disconnected and says how to connect", async () => {
    const page = await browser.newPage();
    const logged: string[] = [];
    page.on("console", (m) => logged.push(m.text()));
    await page.goto(`${site.origin}/`);
    await waitFor(() => logged.some((l) => l.includes("Browser mode requires ?ws=ws://127.0.0.1:<port>")), "the browser-mode message");
    expect(await dotState(page)).toBe("disconnected");
    expect(await page.getByTestId("scan").isDisabled()).toBe(true);
    await page.getByTestId("no-devices").waitFor();
    await page.close();
  });

  it("shows every device Core drives and follows devices-changed", async () => {
    const page = await open();
    await waitFor(async () => (await deviceNames(page)).includes("Desk Strip"), "the first device");
    expect((await deviceNames(page)).sort()).toEqual(["Desk Strip", "Lamp"]); // the product's own brand hides none
    await events.extension({ op: "add", port: "tevra-shelf", model: "Shelf Light" });
    await waitFor(async () => (await deviceNames(page)).includes("Shelf Light"), "the added device");
    await events.extension({ op: "remove", port: "tevra-shelf" });
    await waitFor(async () => !(await deviceNames(page)).includes("Shelf Light"), "the removed device gone");
    await page.close();
  });

  it("keeps its dot, tooltip and events through a dropped and restored connection", async () => {
    const page = await open();
    await waitFor(async () => (await dotState(page)) === "connected", "connected");
    await page.getByTestId("connection-dot").hover();
    await expect(page.getByRole("tooltip").textContent()).resolves.toBe(`Connected · 127.0.0.1:${proxy.port}`);
    await page.mouse.move(600, 400);

    await proxy.down();
    await waitFor(async () => (await dotState(page)) !== "connected", "the drop seen");
    expect(await page.getByTestId("scan").isDisabled()).toBe(true);
    await page.getByTestId("connection-dot").hover();
    await waitFor(async () => {
      const text = await page.getByRole("tooltip").textContent();
      return text === "Disconnected" || text === "Connecting...";
    }, "the disconnected tooltip");
    await page.mouse.move(600, 400);

    await proxy.up();
    await waitFor(async () => (await dotState(page)) === "connected", "connected again");
    expect(await page.getByTestId("scan").isDisabled()).toBe(false);
    // The subscription made before the drop receives events again without a reload.
    await events.extension({ op: "add", port: "tevra-after", model: "After Drop" });
    await waitFor(async () => (await deviceNames(page)).includes("After Drop"), "an event after reconnecting");
    await events.extension({ op: "remove", port: "tevra-after" });
    await page.close();
  });

  it("opened while Core is unreachable, fills its list once Core answers", async () => {
    await proxy.down();
    const page = await browser.newPage();
    const sent: string[] = [];
    page.on("websocket", (ws) => ws.on("framesent", (f) => sent.push(String(f.payload))));
    await page.goto(`${site.origin}/?ws=ws://127.0.0.1:${proxy.port}`);
    await waitFor(async () => (await dotState(page)) === "disconnected", "disconnected");
    await page.getByTestId("no-devices").waitFor();
    await proxy.up();
    await waitFor(async () => (await deviceNames(page)).includes("Desk Strip"), "devices after Core answered");
    // The effect list that failed to load is asked for again.
    await waitFor(() => sent.some((f) => f.includes('"method":"get_effects"')), "the effect list fetched again");
    await events.extension({ op: "add", port: "tevra-late", model: "Late Light" });
    await waitFor(async () => (await deviceNames(page)).includes("Late Light"), "later events");
    await events.extension({ op: "remove", port: "tevra-late" });
    await page.close();
  });

  it("drives all on, all off and linked control in Core", async () => {
    const page = await open();
    await page.getByTestId("all-off").click();
    const powerOf = async () =>
      ((await events.call("get_devices")) as { power: { selected_is_off: boolean } }[]).map((d) => d.power.selected_is_off);
    await waitFor(async () => (await powerOf()).every((off) => off), "every device off");
    await page.getByTestId("all-on").click();
    await waitFor(async () => (await powerOf()).every((off) => !off), "every device on");

    expect(await page.getByTestId("linked-control").getAttribute("aria-pressed")).toBe("false");
    await page.getByTestId("linked-control").click();
    await waitFor(async () => ((await events.call("get_linked_control")) as { enabled: boolean }).enabled, "linked control on");
    expect(await page.getByTestId("linked-control").getAttribute("aria-pressed")).toBe("true");
    await page.getByTestId("linked-control").click();
    await waitFor(async () => !((await events.call("get_linked_control")) as { enabled: boolean }).enabled, "linked control off");
    await page.close();
  });

  it("has no device controls without devices; the scan button stays", async () => {
    for (const port of ["tevra-desk", "acme-lamp"]) await events.extension({ op: "remove", port });
    const page = await open();
    await waitFor(async () => (await dotState(page)) === "connected", "connected");
    await page.getByTestId("no-devices").waitFor();
    expect(await page.getByTestId("linked-control").count()).toBe(0);
    expect(await page.getByTestId("all-on").count()).toBe(0);
    expect(await page.getByTestId("scan").isEnabled()).toBe(true);
    await page.getByTestId("scan").click();
    await waitFor(async () => page.getByTestId("scan").isEnabled(), "the scan to end");
    await events.extension({ op: "add", port: "tevra-desk", model: "Desk Strip" });
    await waitFor(async () => (await page.getByTestId("all-on").count()) === 1, "device controls with a device");
    await page.close();
  });

  it("sent nothing beyond loopback", () => {
    expect(browser.strayRequests).toEqual([]);
  });
});
