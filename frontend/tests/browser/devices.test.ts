// The device screens against a real Core with the test extension's devices and the fixture effect.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { addLaidOutStrip, CoreEvents, requireTools, startStack, stopStack, routeCore, waitFor, type BrowserHandle, type Stack, type CoreHandle } from "./harness";

const missing = requireTools();
let core: CoreHandle;
let events: CoreEvents;
let site: Stack["site"];
let browser: BrowserHandle;

interface Mode {
  selected_effect_id: string | null;
  effective_effect_id: string | null;
  effective_params: Record<string, unknown> | null;
}
interface Scoped {
  mode: Mode;
  power: { selected_is_off: boolean; effective_is_off: boolean };
  brightness: { value: number; effective_value: number };
}
interface Device extends Scoped {
  port: string;
  nickname?: string;
  outputs: (Scoped & { id: string; segments: (Scoped & { id: string; transform?: unknown })[]; transform?: { flip_horizontal: boolean } })[];
}

const FX = "test.all_params";
const device = (port: string) => events.call("get_device", { port }) as Promise<Device>;

describe.skipIf(missing)("the device screens", () => {
  beforeAll(async () => {
    ({ core, events, site, browser } = await startStack());
    // A strip made of one linear segment: its scope is that segment.
    await addLaidOutStrip(events);
    await events.extension({
      op: "add",
      port: "tevra-panel",
      model: "Panel",
      serial_id: "ab-12",
      device_type: "keyboard",
      image_url: `${site.origin}/OEM/TEVRA.png`,
      outputs: [
        { id: "edge", name: "Edge", leds_count: 10, output_type: "linear" },
        { id: "grid", name: "Grid", leds_count: 4, output_type: "matrix", matrix: { width: 2, height: 2, map: [0, 1, 2, 3] } },
      ],
    });
    await events.extension({
      op: "add",
      port: "tevra-lamp",
      model: "",
      description: '{"summary":"Summary Lamp"}',
      device_type: "gpu",
      image_url: "http://127.0.0.1:9/missing.png",
      outputs: [{ id: "bulb", name: "Bulb", leds_count: 6, output_type: "single" }],
    });
    await events.extension({ op: "add", port: "tevra-odd", model: "Odd", device_type: "unknown", outputs: [{ id: "o", name: "O", leds_count: 3 }] });
    await events.extension({ op: "add", port: "tevra-nick", model: "Nick Strip", outputs: [{ id: "o", name: "O", leds_count: 3 }] });
    await events.call("set_device_nickname", { port: "tevra-nick", nickname: "PW-123456" });
  });
  afterAll(async () => {
    await stopStack({ core, events, site, browser });
  });

  const open = async (options: Parameters<BrowserHandle["newPage"]>[0] & { before?: (p: Page) => Promise<unknown> } = {}) => {
    const page = await browser.newPage(options);
    await options.before?.(page);
    await page.goto(`${site.origin}/?ws=ws://127.0.0.1:${core.port}`);
    await waitFor(async () => (await page.getByTestId("connection-dot").getAttribute("data-state")) === "connected", "connected");
    return page;
  };
  const card = (page: Page, port: string) => page.locator(`.device-card[data-port="${port}"]`);
  const openDevice = async (page: Page, port: string) => {
    await card(page, port).click();
    await page.locator(`[data-testid="device-detail"][data-scope^="${port}:"]`).waitFor();
  };
  const modeCard = (page: Page, id: string) => page.locator(`.mode-card[data-effect="${id}"]`);
  const param = (page: Page, key: string) => page.locator(`.param-control[data-param="${key}"]`);

  it("shows each card's name, type, running effect and picture, falling back when pictures fail", async () => {
    await events.call("set_scope_effect", { port: "tevra-panel", effectId: FX });
    const page = await open({ before: async (p) => void (await p.route("**/DeviceIcons/Unknown.png", (r) => r.abort())) });
    // The effect list may come after the device list: the badge shows once both are in.
    await card(page, "tevra-panel").getByTestId("effect-badge").waitFor();
    const texts = async (port: string) => ({
      name: await card(page, port).locator(".device-name").textContent(),
      type: await card(page, port).locator(".device-type").textContent(),
      badge: (await card(page, port).getByTestId("effect-badge").count()) ? await card(page, port).getByTestId("effect-badge").textContent() : null,
    });
    expect(await texts("tevra-panel")).toEqual({ name: "Panel", type: "Keyboard", badge: "• All Parameters" });
    expect(await texts("tevra-lamp")).toEqual({ name: "Summary Lamp", type: "Graphics Card", badge: null });
    expect(await texts("tevra-nick")).toEqual({ name: "Nick Strip", type: "LED Strip", badge: null });
    const art = (port: string) => card(page, port).getByTestId("device-artwork");
    const loaded = (port: string) => art(port).evaluate((img) => (img as HTMLImageElement).complete && (img as HTMLImageElement).naturalWidth > 0);
    await waitFor(() => loaded("tevra-panel"), "the device's own picture");
    expect(await art("tevra-panel").getAttribute("src")).toBe(`${site.origin}/OEM/TEVRA.png`);
    expect(await art("tevra-panel").getAttribute("alt")).toBe("Panel device image");
    await waitFor(async () => (await art("tevra-lamp").getAttribute("src")) === "/DeviceIcons/GPU.png" && loaded("tevra-lamp"), "the preset picture");
    await waitFor(async () => (await art("tevra-odd").getAttribute("data-kind")) === "generic", "the generic icon");
    await page.close();
  });

  it("addresses a single linear strip at its segment, and shows a following brightness disabled", async () => {
    const page = await open();
    await openDevice(page, "tevra-desk");
    // No own mode at the strip: its brightness follows the device.
    expect(await page.getByTestId("brightness").locator('[role="slider"][aria-disabled="true"]').count()).toBe(1);
    await page.getByTestId("back-home").click();
    await openDevice(page, "tevra-strip");
    expect(await page.getByTestId("device-detail").getAttribute("data-scope")).toBe("tevra-strip:strip:all");
    expect(await page.locator('.mode-card[data-active="true"]').count()).toBe(0);
    await modeCard(page, FX).click();
    await waitFor(async () => (await device("tevra-strip")).outputs[0].segments[0].mode.selected_effect_id === FX, "the segment's own effect");
    await waitFor(async () => (await modeCard(page, FX).getAttribute("data-active")) === "true", "the card active");
    expect(await page.getByTestId("brightness").locator('[role="slider"][aria-disabled="true"]').count()).toBe(0);
    expect(await page.getByTestId("inheriting").count()).toBe(0);
    await page.close();
  });

  it("shows a single linear strip that inherits the device's effect with the badge and no active card, and a click sets the segment's effect", async () => {
    // A lone strip reports its output's own effect, so it inherits only what the device level holds:
    // an effect set for the whole device while it had two outputs, saved and restored when it comes
    // back with the strip alone.
    const strip = { id: "strip", name: "Strip", leds_count: 30, editable: true, max_total_leds: 60 };
    const add = (outputs: object[]) => events.extension({ op: "add", port: "tevra-return", model: "Return", outputs });
    await add([strip, { id: "aux", name: "Aux", leds_count: 5 }]);
    await events.call("set_output_segments", {
      port: "tevra-return",
      outputId: "strip",
      segments: [{ id: "all", name: "All", segment_type: "Linear", leds_count: 30 }],
    });
    await events.call("set_scope_effect", { port: "tevra-return", effectId: FX });
    await events.extension({ op: "remove", port: "tevra-return" });
    await add([strip]);
    const segmentMode = async () => (await device("tevra-return")).outputs[0].segments[0].mode;
    expect(await segmentMode()).toMatchObject({ selected_effect_id: null, effective_effect_id: FX });

    const page = await open();
    await openDevice(page, "tevra-return");
    expect(await page.getByTestId("device-detail").getAttribute("data-scope")).toBe("tevra-return:strip:all");
    expect(await page.getByTestId("inheriting").textContent()).toBe("Inheriting from parent");
    expect(await page.locator('.mode-card[data-active="true"]').count()).toBe(0);
    expect(await page.getByTestId("config-panel").getAttribute("data-active")).toBe("false");
    await modeCard(page, "core.breathing").click();
    await waitFor(async () => (await segmentMode()).selected_effect_id === "core.breathing", "the segment's own effect");
    await waitFor(async () => (await modeCard(page, "core.breathing").getAttribute("data-active")) === "true", "the card active");
    expect(await page.getByTestId("inheriting").count()).toBe(0);
    await page.close();
  });

  it("shows an off scope with Turn On and a header-only panel, and turns it on again", async () => {
    await events.call("set_scope_effect", { port: "tevra-panel", effectId: FX });
    const page = await open();
    await openDevice(page, "tevra-panel");
    await param(page, "speed").waitFor();
    await page.getByTestId("power").click();
    await waitFor(async () => (await device("tevra-panel")).power.effective_is_off, "off in Core");
    await waitFor(async () => (await page.getByTestId("power").textContent()) === "Turn On", "Turn On");
    expect(await page.locator('.mode-card[data-active="true"]').count()).toBe(0);
    expect(await page.getByTestId("config-panel").getAttribute("data-active")).toBe("false");
    expect(await page.locator(".param-control").count()).toBe(0);
    await page.getByTestId("power").click();
    await waitFor(async () => !(await device("tevra-panel")).power.effective_is_off, "on in Core");
    await param(page, "speed").waitFor();
    await page.close();
  });

  it.each([
    {
      name: "brightness",
      widget: (p: Page) => p.getByTestId("brightness"),
      inCore: async () => (await device("tevra-panel")).brightness.value,
      setInCore: (v: number) => events.call("set_scope_brightness", { port: "tevra-panel", brightness: v }),
    },
    {
      name: "a parameter",
      widget: (p: Page) => param(p, "speed"),
      inCore: async () => (await device("tevra-panel")).mode.effective_params?.speed,
      setInCore: (v: number) => events.call("update_scope_effect_params", { port: "tevra-panel", params: { speed: v } }),
    },
  ])("keeps the thumb of $name under the pointer while Core reports older values, and commits the dragged value", async ({ widget, inCore, setInCore }) => {
    await events.call("set_scope_effect", { port: "tevra-panel", effectId: FX });
    const page = await open();
    await openDevice(page, "tevra-panel");
    await param(page, "speed").waitFor();
    const thumb = widget(page).getByRole("slider");
    const box = (await widget(page).locator(".mantine-Slider-root").boundingBox())!;
    const y = box.y + box.height / 2;
    await page.mouse.move(box.x + box.width * 0.75, y);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.8, y);
    const dragged = Number(await thumb.getAttribute("aria-valuenow"));
    await waitFor(async () => (await inCore()) === dragged, "the live value in Core");
    // Core now reports another value, as it does for a live send that the pointer has passed; the
    // rename after it shows when the page has taken that report.
    await setInCore(dragged - 50);
    await events.call("set_device_nickname", { port: "tevra-panel", nickname: "Held" });
    await waitFor(async () => (await page.getByTestId("device-name").textContent()) === "Held", "the page past Core's report");
    expect(Number(await thumb.getAttribute("aria-valuenow"))).toBe(dragged);
    await page.mouse.up();
    await waitFor(async () => (await inCore()) === dragged, "the committed value in Core");
    expect(Number(await thumb.getAttribute("aria-valuenow"))).toBe(dragged);
    await events.call("set_device_nickname", { port: "tevra-panel", nickname: null });
    await page.close();
  });

  it("dims the other cards while a switch is in flight and sends nothing for them", async () => {
    await events.call("set_scope_effect", { port: "tevra-panel", effectId: FX });
    const page = await browser.newPage();
    const route = await routeCore(page, core.port);
    await page.goto(`${site.origin}/?ws=ws://127.0.0.1:${core.port}`);
    await openDevice(page, "tevra-panel");
    route.hold("set_scope_effect");
    await modeCard(page, "core.breathing").click();
    await waitFor(() => route.heldCount("set_scope_effect") === 1, "the switch held");
    expect(await modeCard(page, "core.rainbow_wave").getAttribute("data-dimmed")).toBe("true");
    expect(await modeCard(page, "core.breathing").getAttribute("data-dimmed")).toBe("false");
    await modeCard(page, "core.rainbow_wave").click({ force: true });
    expect(route.heldCount("set_scope_effect")).toBe(1);
    route.release("set_scope_effect");
    await waitFor(async () => (await device("tevra-panel")).mode.selected_effect_id === "core.breathing", "the switch in Core");
    await waitFor(async () => (await modeCard(page, "core.rainbow_wave").getAttribute("data-dimmed")) === "false", "cards back");
    await page.close();
  });

  it("changes no other effect from a view that missed another client's switch, and shows the effect that runs", async () => {
    const breathingSpeed = async () => {
      const stored = (await events.call("get_device_config", { port: "tevra-panel" })) as {
        config: { effects: { params: Record<string, { speed?: number }> } };
      };
      return stored.config.effects.params["core.breathing"]?.speed;
    };
    await events.call("set_scope_effect", { port: "tevra-panel", effectId: "core.rainbow_wave" });
    const page = await open();
    await openDevice(page, "tevra-panel");
    await param(page, "size").waitFor();
    // Another client chooses Breathing; with linked control off nothing tells this page.
    await events.call("set_scope_effect", { port: "tevra-panel", effectId: "core.breathing" });
    await events.call("reset_scope_effect_params", { port: "tevra-panel" });
    await param(page, "speed").getByRole("slider").focus();
    await page.keyboard.press("ArrowLeft");
    await waitFor(async () => (await page.getByTestId("config-panel").getAttribute("data-effect")) === "core.breathing", "the panel of the effect that runs");
    expect(await modeCard(page, "core.breathing").getAttribute("data-active")).toBe("true");
    expect(await breathingSpeed()).toBeUndefined();
    expect((await device("tevra-panel")).mode.effective_params?.speed).toBe(30);
    await page.close();
  });

  it("shows the reset and flip failures as toasts", async () => {
    await events.call("set_scope_effect", { port: "tevra-panel", effectId: FX });
    const page = await browser.newPage();
    const route = await routeCore(page, core.port);
    await page.goto(`${site.origin}/?ws=ws://127.0.0.1:${core.port}`);
    await openDevice(page, "tevra-panel");
    route.fail("reset_scope_effect_params", "nope");
    route.fail("flip_scope_layout", "nope");
    await page.getByTestId("reset-params").click();
    await page.getByText("Failed to reset params").waitFor();
    await page.getByText("The current mode parameters were not reset. Please try again.").waitFor();
    await page.getByTestId("flip-vertical").click();
    await page.getByText("Failed to flip layout").waitFor();
    await page.close();
  });

  it("offers the flips that the layout allows and flips in Core", async () => {
    const page = await open();
    await openDevice(page, "tevra-panel");
    await page.getByTestId("flip-horizontal").click();
    await waitFor(async () => (await device("tevra-panel")).outputs.every((o) => o.transform?.flip_horizontal === true), "flipped");
    await page.getByTestId("back-home").click();
    await openDevice(page, "tevra-strip");
    expect(await page.getByTestId("flip-horizontal").count()).toBe(1);
    expect(await page.getByTestId("flip-vertical").count()).toBe(0);
    await page.close();
  });

  it("draws each shipped effect's own icon and warns of no unknown icon name", async () => {
    const logged: string[] = [];
    const page = await open({ before: async (p) => void p.on("console", (m) => logged.push(m.text())) });
    await openDevice(page, "tevra-panel");
    const shipped = ["core.solid_color", "core.breathing", "core.rainbow_wave", "core.screen_ambient", "core.audio_spectrum"];
    const icons: (string | null)[] = [];
    for (const id of shipped) icons.push(await modeCard(page, id).locator("svg[data-icon]").getAttribute("data-icon"));
    expect(icons).not.toContain("Component");
    expect(new Set(icons).size).toBe(shipped.length);
    expect(logged.filter((text) => text.includes("Unknown icon name"))).toEqual([]);
    await page.close();
  });

  it("keeps a favourite across a reload", async () => {
    const page = await open();
    await openDevice(page, "tevra-panel");
    const last = page.locator(".mode-card").last();
    const id = await last.getAttribute("data-effect");
    const name = await last.locator(".mode-name").textContent();
    await page.getByRole("button", { name: `Favorite ${name}`, exact: true }).click();
    await page.getByRole("button", { name: `Remove ${name} from favorites`, exact: true }).waitFor();
    expect(await page.locator(".mode-card").first().getAttribute("data-effect")).toBe(id);
    await page.reload();
    await openDevice(page, "tevra-panel");
    expect(await page.locator(".mode-card").first().getAttribute("data-effect")).toBe(id);
    expect(await page.evaluate(() => localStorage.getItem("light.effectFavorites"))).toBe(JSON.stringify([id]));
    await page.close();
  });

  it("renames a device and clears the nickname with a blank name", async () => {
    const page = await open();
    await openDevice(page, "tevra-nick");
    expect(await page.getByTestId("device-name").textContent()).toBe("Nick Strip");
    await page.getByTestId("rename").click();
    const field = page.getByLabel("Device Nickname");
    expect(await field.inputValue()).toBe("PW-123456");
    await field.fill("  Shelf  ");
    await field.press("Enter");
    await waitFor(async () => (await device("tevra-nick")).nickname === "Shelf", "the nickname in Core");
    await waitFor(async () => (await page.getByTestId("device-name").textContent()) === "Shelf", "the new name");
    await page.getByTestId("rename").click();
    await page.getByLabel("Device Nickname").fill("   ");
    await page.getByRole("button", { name: "Save" }).click();
    await waitFor(async () => (await device("tevra-nick")).nickname === undefined, "no nickname in Core");
    await page.getByTestId("rename-dialog").waitFor({ state: "detached" });
    await page.close();
  });

  it("fills the rename field with the nickname the moment it opens again, never with the last draft", async () => {
    const page = await open();
    await openDevice(page, "tevra-panel");
    const nickname = (await device("tevra-panel")).nickname ?? "";
    await page.getByTestId("rename").click();
    await page.getByLabel("Device Nickname").fill("Draft");
    // Cancel, then open it again while it fades out, and read the field in each step the page
    // takes until it has been painted a few times: a keystroke in any of them must not be lost.
    const shown = await page.evaluate(async () => {
      const field = () => document.querySelector<HTMLInputElement>("[data-testid=rename-dialog] input")?.value ?? null;
      [...document.querySelectorAll<HTMLButtonElement>("[data-testid=rename-dialog] button")].find((b) => b.textContent === "Cancel")!.click();
      await new Promise((r) => setTimeout(r, 0));
      document.querySelector<HTMLButtonElement>("[data-testid=rename]")!.click();
      const seen: (string | null)[] = [];
      for (let step = 0; step < 6; step++) {
        await (step < 2 ? Promise.resolve() : new Promise((r) => requestAnimationFrame(r)));
        seen.push(field());
      }
      return seen;
    });
    expect(shown.filter((value) => value !== null && value !== nickname)).toEqual([]);
    expect(shown.at(-1)).toBe(nickname);
    await page.close();
  });

  it("shows a dependent parameter once its toggle is committed on", async () => {
    await events.call("set_scope_effect", { port: "tevra-panel", effectId: FX });
    await events.call("reset_scope_effect_params", { port: "tevra-panel" });
    const page = await open();
    await openDevice(page, "tevra-panel");
    await param(page, "glow").waitFor();
    expect(await param(page, "trail").count()).toBe(0);
    expect(await param(page, "glow").locator("[data-disabled]").count()).toBeGreaterThan(0);
    expect(await param(page, "mode").locator(".widget-value").textContent()).toBe("1 option");
    expect(await param(page, "pattern").locator(".widget-value").textContent()).toBe("3 options");
    expect(await param(page, "source").textContent()).toContain("No options available.");
    await page.getByRole("switch", { name: "Mirror" }).press("Space");
    await waitFor(async () => (await device("tevra-panel")).mode.effective_params?.mirror === true, "mirror in Core");
    await param(page, "trail").waitFor();
    expect(await param(page, "trail").locator(".widget-value").textContent()).toBe("2.0");
    expect(await param(page, "glow").locator("[data-disabled]").count()).toBe(0);
    await page.close();
  });

  it("sends colour picks and colour list edits to Core and to the LEDs", async () => {
    await events.call("set_scope_effect", { port: "tevra-panel", effectId: FX });
    await events.call("reset_scope_effect_params", { port: "tevra-panel" });
    await events.call("set_scope_brightness", { port: "tevra-panel", brightness: 50 });
    const page = await open();
    await openDevice(page, "tevra-panel");
    await param(page, "color").locator('.palette-cell[data-color="#ff0000"]').click();
    await waitFor(async () => (await device("tevra-panel")).mode.effective_params?.color === "#ff0000", "the colour in Core");
    expect(await param(page, "color").locator('.palette-cell[data-current="true"]').getAttribute("data-color")).toBe("#ff0000");
    const seen = events.events.length;
    await waitFor(() => {
      const frames = events.events.slice(seen).filter((e) => e.event === "device-led-update" && (e.data as { port: string }).port === "tevra-panel");
      const last = frames[frames.length - 1]?.data as { colors: { r: number; g: number; b: number }[] } | undefined;
      return last && last.colors.length === 14 && last.colors.every((c) => c.r === 128 && c.g === 0 && c.b === 0);
    }, "red frames at half brightness");
    const palette = param(page, "palette");
    expect(await param(page, "triad").getByRole("button", { name: "Add color" }).count()).toBe(0);
    await palette.getByRole("button", { name: "Add color" }).click();
    await waitFor(async () => JSON.stringify((await device("tevra-panel")).mode.effective_params?.palette) === '["#FF0000","#0000FF","#0000FF"]', "a colour added");
    await palette.getByRole("button", { name: "Add color" }).click();
    await waitFor(async () => ((await device("tevra-panel")).mode.effective_params?.palette as string[]).length === 4, "four colours");
    await waitFor(async () => (await palette.getByRole("button", { name: "Add color" }).count()) === 0, "no add at the maximum");
    await palette.getByRole("button", { name: "Remove color 1" }).click({ force: true });
    await waitFor(async () => JSON.stringify((await device("tevra-panel")).mode.effective_params?.palette) === '["#0000FF","#0000FF","#0000FF"]', "the first removed");
    await page.close();
  });

  it("works from the keyboard: cards, stars, sliders and the rename dialog", async () => {
    await events.call("set_scope_effect", { port: "tevra-panel", effectId: FX });
    await events.call("set_scope_brightness", { port: "tevra-panel", brightness: 40 });
    const page = await open({ storage: {} });
    await card(page, "tevra-panel").focus();
    await page.keyboard.press("Enter");
    await page.getByTestId("device-detail").waitFor();
    await modeCard(page, "core.rainbow_wave").focus();
    await page.keyboard.press("Enter");
    await waitFor(async () => (await device("tevra-panel")).mode.selected_effect_id === "core.rainbow_wave", "effect by keyboard");
    await modeCard(page, "core.breathing").locator(".favorite-star").focus();
    await page.keyboard.press("Enter");
    await page.getByRole("button", { name: /^Remove .* from favorites$/ }).waitFor();
    expect((await device("tevra-panel")).mode.selected_effect_id).toBe("core.rainbow_wave");
    await page.getByTestId("brightness").getByRole("slider").focus();
    await page.keyboard.press("ArrowRight");
    await waitFor(async () => (await device("tevra-panel")).brightness.value === 41, "brightness by keyboard");
    await page.getByTestId("rename").focus();
    await page.keyboard.press("Enter");
    await page.getByLabel("Device Nickname").waitFor();
    await waitFor(() => page.evaluate(() => document.activeElement?.getAttribute("aria-label") === null && document.activeElement?.tagName === "INPUT"), "the field focused");
    await page.keyboard.press("Escape");
    await page.getByTestId("rename-dialog").waitFor({ state: "detached" });
    await page.close();
  });

  // Core sends the whole list on every change of any device. Each element's props as React last drew
  // it are kept on the element: a new props object means it was drawn again.
  const markDrawn = (page: Page, selector: string) =>
    page.locator(selector).evaluateAll((els) => {
      const props = (el: Element) => (el as unknown as Record<string, unknown>)[Object.keys(el).find((k) => k.startsWith("__reactProps$"))!];
      (window as unknown as { __drawn: unknown }).__drawn = els.map((el) => ({ el, props: props(el) }));
    });
  // Marks the elements once nothing of them has been drawn again for a while (pictures that fail,
  // panels that open after a delay, answers still on their way).
  const markSettled = async (page: Page, selector: string) => {
    for (let i = 0; i < 40; i++) {
      await markDrawn(page, selector);
      await page.waitForTimeout(500);
      if ((await redrawn(page)).length === 0) return;
    }
    throw new Error(`${selector} kept being drawn again`);
  };
  const redrawn = (page: Page) =>
    page.evaluate(() => {
      const props = (el: Element) => (el as unknown as Record<string, unknown>)[Object.keys(el).find((k) => k.startsWith("__reactProps$"))!];
      const drawn = (window as unknown as { __drawn: { el: HTMLElement; props: unknown }[] }).__drawn;
      return drawn.filter(({ el, props: before }) => props(el) !== before).map(({ el }) => el.dataset.port ?? el.dataset.effect ?? el.dataset.testid);
    });

  it("draws again only the views of the device that changed", async () => {
    // Counts the device lists the page's own socket handler has finished with (a task after the
    // handler, so that what it scheduled in microtasks has run too).
    const page = await open({
      before: (p) =>
        p.addInitScript(() => {
          const w = window as unknown as { __listsHandled: number };
          w.__listsHandled = 0;
          const slot = Object.getOwnPropertyDescriptor(WebSocket.prototype, "onmessage")!;
          Object.defineProperty(WebSocket.prototype, "onmessage", {
            ...slot,
            set(handler: ((ev: MessageEvent) => void) | null) {
              slot.set!.call(
                this,
                handler &&
                  ((ev: MessageEvent) => {
                    handler.call(this, ev);
                    if (String(ev.data).includes('"event":"devices-changed"')) setTimeout(() => w.__listsHandled++, 0);
                  }),
              );
            },
          });
        }),
    });
    const listsHandled = () => page.evaluate(() => (window as unknown as { __listsHandled: number }).__listsHandled);
    await card(page, "tevra-odd").waitFor();
    await markSettled(page, ".device-card");
    await events.call("set_device_nickname", { port: "tevra-lamp", nickname: "Desk Lamp" });
    await waitFor(async () => (await card(page, "tevra-lamp").locator(".device-name").textContent()) === "Desk Lamp", "the new name on its card");
    expect(await redrawn(page)).toEqual(["tevra-lamp"]);

    // A detail whose device did not change is not drawn again at all.
    await openDevice(page, "tevra-panel");
    await page.getByTestId("mode-cards").locator(".mode-card").first().waitFor();
    await markSettled(page, '[data-testid="device-detail"], [data-testid="detail-right"], .mode-card');
    const seen = await listsHandled();
    await events.call("set_device_nickname", { port: "tevra-lamp", nickname: null });
    await waitFor(async () => (await listsHandled()) > seen, "the page handling the new list");
    // Whatever the list caused is drawn by the next frame.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    expect(await redrawn(page)).toEqual([]);
    // The changed device's own detail is.
    await events.call("set_device_nickname", { port: "tevra-panel", nickname: "Wide Panel" });
    await waitFor(async () => (await page.getByTestId("device-name").textContent()) === "Wide Panel", "the new name in the detail");
    expect(await redrawn(page)).toContain("device-detail");
    await events.call("set_device_nickname", { port: "tevra-panel", nickname: null });
    await page.close();
  });

  it("shows the empty state, and moves the selection when the selected device goes", async () => {
    const page = await open();
    await openDevice(page, "tevra-odd");
    await events.extension({ op: "remove", port: "tevra-odd" });
    // The first device left, in Core's order of ports.
    await page.locator('[data-testid="device-detail"][data-scope^="acme-lamp:"]').waitFor();
    for (const port of ["tevra-desk", "acme-lamp", "tevra-strip", "tevra-return", "tevra-panel", "tevra-lamp", "tevra-nick"]) await events.extension({ op: "remove", port });
    await page.getByTestId("no-devices").waitFor();
    expect(await page.getByTestId("no-devices").textContent()).toContain("No devices found");
    expect(await page.getByTestId("page-home").count()).toBe(1);
    await page.close();
  });
});
