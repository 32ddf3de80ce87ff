// The screen and audio source selectors against a real Core that lists the monitors of a private
// Xvfb and the devices of a private PulseAudio daemon.
import { isDeepStrictEqual } from "node:util";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import type { Locator, Page } from "playwright-core";
import {
  fakeBridge, missingCapturePrograms, requireTools, routeCore, startStack, stopStack, waitFor,
  type ShellAnswer, type Stack,
} from "./harness";

const missing = requireTools() ?? missingCapturePrograms();
if (missing) console.warn(`source selector tests skipped: ${missing}`);

const SCREEN_FX = "core.screen_ambient";
const AUDIO_FX = "core.audio_spectrum";
const BOTH_FX = "test.screen_and_audio";

interface ScreenState {
  selected_index: number | null;
  effective_index: number;
  effective_from: unknown;
  selected_region: Record<string, unknown>;
  effective_region: Record<string, unknown>;
}
interface AudioState {
  selected_index: number | null;
  effective_index: number;
}

let stack: Stack;
// The devices a test added; removed after it, so that their capture effects stop running.
const added = new Set<string>();

const call = (method: string, params: Record<string, unknown>) => stack.events.call(method, params);
const screenState = (port: string, outputId?: string) => call("get_scope_screen_state", { port, outputId }) as Promise<ScreenState>;
const audioState = (port: string, outputId?: string) => call("get_scope_audio_device_index", { port, outputId }) as Promise<AudioState>;
const output = (id: string) => ({ id, name: id.toUpperCase(), leds_count: 8 });
// A device of one output that runs `effectId` as the output's own effect.
const device = async (port: string, effectId: string) => {
  added.add(port);
  await stack.events.extension({ op: "add", port, model: port, outputs: [output("o")] });
  await call("set_scope_effect", { port, outputId: "o", effectId });
};
// The same, with the device's own screen and audio choices for the output to inherit. Core takes
// the device of a single output for that output, so the device scope gets its choices while it has
// two outputs; they stay with the device when it comes back with one.
const inheritingDevice = async (port: string, effectId: string, choices: { screenIndex: number; region: unknown; audioDeviceIndex: number }) => {
  added.add(port);
  await stack.events.extension({ op: "add", port, model: port, outputs: [output("o"), output("p")] });
  await call("set_scope_effect", { port, outputId: "o", effectId });
  await call("set_scope_screen_index", { port, screenIndex: choices.screenIndex });
  await call("set_scope_screen_region", { port, region: choices.region });
  await call("set_scope_audio_device_index", { port, audioDeviceIndex: choices.audioDeviceIndex });
  await stack.events.extension({ op: "remove", port });
  await stack.events.extension({ op: "add", port, model: port, outputs: [output("o")] });
};
const open = async (port: string, options: { bridge?: boolean; answers?: Record<string, ShellAnswer>; before?: (p: Page) => Promise<void> } = {}) => {
  const corePort = stack.core.port;
  const page = await stack.browser.newPage(
    options.bridge ? { bridge: fakeBridge({ wsUrl: `ws://127.0.0.1:${corePort}`, answers: options.answers }) } : {},
  );
  await options.before?.(page);
  await page.goto(options.bridge ? stack.site.origin : `${stack.site.origin}/?ws=ws://127.0.0.1:${corePort}`);
  await page.locator(`.device-card[data-port="${port}"]`).click();
  await page.locator(`[data-testid="device-detail"][data-scope="${port}:o:"]`).waitFor();
  return page;
};
const widget = (page: Page, id: string) => page.getByTestId(id);
const input = (page: Page, id: string) => widget(page, id).getByRole("combobox");
const valueText = (page: Page, id: string) => widget(page, id).locator(".widget-value").textContent();
const choose = async (page: Page, id: string, value: string) => {
  await input(page, id).click();
  await page.locator(`[role="option"][value="${value}"]:visible`).click();
};
const optionTexts = async (page: Page, id: string) => {
  await input(page, id).click();
  const options: Locator = page.locator('[role="option"]:visible');
  await options.first().waitFor();
  const texts = await options.evaluateAll((list) => list.map((o) => (o as HTMLElement).innerText.split("\n").join(" | ")));
  await page.keyboard.press("Escape");
  await options.first().waitFor({ state: "detached" });
  return texts;
};
const fields = (page: Page) =>
  Promise.all(["x", "y", "w", "h"].map((f) => widget(page, `region-${f}`).inputValue()));
const removeAdded = async () => {
  for (const port of added) await stack.events.extension({ op: "remove", port });
  added.clear();
};
const settled = (page: Page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

// Pages load slowly beside an AddressSanitizer Core that captures the screen.
describe.skipIf(missing)("the source selectors", () => {
  beforeAll(async () => {
    stack = await startStack({ capture: { sinkDescription: "Aux Output" } });
    // Core lists the added monitor first, then the screen's own.
    await stack.x!.addMonitor("Left", { x: 0, y: 0, width: 960, height: 1080, widthMm: 254, heightMm: 286 });
  });
  afterEach(removeAdded);
  afterAll(async () => {
    if (stack) await stopStack(stack);
  });

  it("shows the display, region and audio device a scope inherits, and makes a change the scope's own", async () => {
    await inheritingDevice("src-inherit", BOTH_FX, { screenIndex: 1, region: { kind: "bottom" }, audioDeviceIndex: 0 });
    const before = await screenState("src-inherit", "o");
    expect([before.selected_index, before.effective_index, before.effective_from]).toEqual([null, 1, { port: "src-inherit" }]);
    const page = await open("src-inherit");
    await widget(page, "screen-source").waitFor();
    expect(await input(page, "screen-source").inputValue()).toBe("screen");
    expect(await valueText(page, "screen-source")).toBe("1920x1080");
    expect(await input(page, "screen-region").inputValue()).toBe("Bottom Edge");
    expect(await widget(page, "select-area").count()).toBe(0);
    expect(await input(page, "audio-source").inputValue()).toBe("Null Input");
    expect(await valueText(page, "audio-source")).toBe("Input");
    expect(await optionTexts(page, "screen-source")).toEqual(["Left | 960x1080", "screen | 1920x1080"]);
    expect(await optionTexts(page, "screen-region")).toEqual(["Full Screen", "Top Edge", "Bottom Edge", "Left Edge", "Right Edge", "Custom"]);

    await choose(page, "screen-source", "0");
    await waitFor(async () => (await screenState("src-inherit", "o")).selected_index === 0, "the output's own display");
    await waitFor(async () => (await valueText(page, "screen-source")) === "960x1080", "the chosen display's size");
    expect(await input(page, "screen-source").inputValue()).toBe("Left");
    await choose(page, "screen-region", "top");
    await waitFor(async () => (await screenState("src-inherit", "o")).selected_region.kind === "top", "the output's own region");
    await waitFor(async () => (await input(page, "screen-region").inputValue()) === "Top Edge", "Top Edge shown");
    await choose(page, "audio-source", "1");
    await waitFor(async () => (await audioState("src-inherit", "o")).selected_index === 1, "the output's own audio device");
    await waitFor(async () => (await input(page, "audio-source").inputValue()) === "Aux Output", "Aux Output shown");
    expect(await valueText(page, "audio-source")).toBe("Output");
    await page.close();
  });

  it("sends 0, 0, 100, 100 for the first Custom, the typed fields on leaving one, and a width of 1 for an empty W", async () => {
    await device("src-custom", SCREEN_FX);
    let route!: Awaited<ReturnType<typeof routeCore>>;
    const page = await open("src-custom", { before: async (p) => void (route = await routeCore(p, stack.core.port)) });
    await choose(page, "screen-region", "custom");
    await waitFor(async () => isDeepStrictEqual((await screenState("src-custom", "o")).selected_region, { kind: "custom", x: 0, y: 0, width: 100, height: 100 }), "the first custom region");
    await waitFor(async () => (await valueText(page, "screen-region")) === "0,0 100x100", "its value text");
    expect(await fields(page)).toEqual(["0", "0", "100", "100"]);
    expect(await widget(page, "select-area-size").textContent()).toBe("960x1080");

    // Leaving X sends it; the state read after that lands while W is being emptied.
    route.hold("get_scope_screen_state");
    await widget(page, "region-x").fill("40");
    await widget(page, "region-w").fill("");
    await waitFor(() => route.heldCount("get_scope_screen_state") === 1, "the state read after X");
    const answered = route.answeredCount("get_scope_screen_state");
    route.release("get_scope_screen_state");
    await waitFor(() => route.answeredCount("get_scope_screen_state") > answered, "the state read answered");
    await settled(page);
    expect(await widget(page, "region-w").inputValue()).toBe("");
    await widget(page, "region-h").focus();
    const region = () => screenState("src-custom", "o").then((s) => s.selected_region);
    await waitFor(async () => isDeepStrictEqual(await region(), { kind: "custom", x: 40, y: 0, width: 1, height: 100 }), "x 40 and width 1");
    await waitFor(async () => (await valueText(page, "screen-region")) === "40,0 1x100", "the new value text");
    expect(await fields(page)).toEqual(["40", "0", "1", "100"]);
    expect(route.sent("set_scope_screen_region").map((r) => (r.params.region as { width: number }).width)).toEqual([100, 100, 1]);
    await page.close();
  });

  it("lists the default output first although another output sorts before it", async () => {
    await device("src-audio", AUDIO_FX);
    const page = await open("src-audio");
    await widget(page, "audio-source").waitFor();
    expect(await input(page, "audio-source").inputValue()).toBe("Default Output");
    expect(await valueText(page, "audio-source")).toBe("Output");
    expect(await optionTexts(page, "audio-source")).toEqual([
      "Default Output | Follow system default",
      "Aux Output | Test Card",
      "Null Input | Input",
    ]);
    expect(await page.locator('[data-testid="audio-source"] [data-icon="output"]').count()).toBe(1);
    expect(await widget(page, "screen-source").count()).toBe(0);
    await page.close();
  });

  it("shows neither selector of an effect that needs screen and audio until both have loaded, nor when one fails", async () => {
    await device("src-both", BOTH_FX);
    const page = await stack.browser.newPage();
    const route = await routeCore(page, stack.core.port);
    route.hold("get_audio_devices");
    await page.goto(`${stack.site.origin}/?ws=ws://127.0.0.1:${stack.core.port}`);
    await page.locator('.device-card[data-port="src-both"]').click();
    await page.locator('.param-control[data-param="level"]').waitFor();
    await waitFor(() => route.answeredCount("get_displays") > 0 && route.answeredCount("get_scope_screen_state") > 0 && route.answeredCount("get_scope_audio_device_index") > 0, "all but the audio devices loaded");
    await settled(page);
    expect(await widget(page, "source-selectors").count()).toBe(0);
    route.release("get_audio_devices");
    await widget(page, "screen-source").waitFor();
    await widget(page, "audio-source").waitFor();
    await page.close();

    const failing = await stack.browser.newPage();
    const failRoute = await routeCore(failing, stack.core.port);
    failRoute.fail("get_scope_audio_device_index", "Device not found");
    await failing.goto(`${stack.site.origin}/?ws=ws://127.0.0.1:${stack.core.port}`);
    await failing.locator('.device-card[data-port="src-both"]').click();
    await failing.locator('.param-control[data-param="level"]').waitFor();
    await waitFor(() => failRoute.answeredCount("get_displays") > 0 && failRoute.answeredCount("get_scope_screen_state") > 0 && failRoute.answeredCount("get_audio_devices") > 0, "the other loads answered");
    await settled(failing);
    expect(await widget(failing, "source-selectors").count()).toBe(0);
    await failing.close();
  });

  it("draws a region through the shell on the effective display; a cancelled drawing changes nothing", async () => {
    await device("src-draw", SCREEN_FX);
    await call("set_scope_screen_index", { port: "src-draw", screenIndex: 1 });
    await call("set_scope_screen_region", { port: "src-draw", outputId: "o", region: { kind: "custom", x: 1, y: 2, width: 3, height: 4 } });
    let route!: Awaited<ReturnType<typeof routeCore>>;
    const page = await open("src-draw", {
      bridge: true,
      answers: { select_screen_region: { value: { x: 50, y: 100, width: 50, height: 200 } } },
      before: async (p) => void (route = await routeCore(p, stack.core.port)),
    });
    await widget(page, "select-area").click();
    const drawn = { kind: "custom", x: 50, y: 100, width: 50, height: 200 };
    await waitFor(async () => isDeepStrictEqual((await screenState("src-draw", "o")).selected_region, drawn), "the drawn region in Core");
    await waitFor(async () => (await fields(page)).join() === "50,100,50,200", "the drawn region in the fields");
    const shellCalls = () => page.evaluate(() => (window as unknown as { __shellCalls: { cmd: string; args: unknown }[] }).__shellCalls.filter((c) => c.cmd === "select_screen_region"));
    expect((await shellCalls())[0].args).toEqual({ displayIndex: 1, displayWidth: 1920, displayHeight: 1080 });

    // Cancelled, then drawn again: Core hears of the second drawing only.
    await page.evaluate(() => ((window as unknown as { __shellAnswers: Record<string, unknown> }).__shellAnswers.select_screen_region = { value: null }));
    await widget(page, "select-area").click();
    await waitFor(async () => (await shellCalls()).length === 2, "the cancelled drawing");
    await page.evaluate(() => ((window as unknown as { __shellAnswers: Record<string, unknown> }).__shellAnswers.select_screen_region = { reject: "Target monitor has an invalid size" }));
    await widget(page, "select-area").click();
    await waitFor(async () => (await shellCalls()).length === 3, "the failed drawing");
    expect(await fields(page)).toEqual(["50", "100", "50", "200"]);
    await page.evaluate(() => ((window as unknown as { __shellAnswers: Record<string, unknown> }).__shellAnswers.select_screen_region = { value: { x: 7, y: 8, width: 9, height: 10 } }));
    await widget(page, "select-area").click();
    await waitFor(async () => (await screenState("src-draw", "o")).selected_region.x === 7, "the second drawing in Core");
    expect(route.sent("set_scope_screen_region").map((r) => r.params.region)).toEqual([drawn, { kind: "custom", x: 7, y: 8, width: 9, height: 10 }]);
    await page.close();
  });

  it("works from the keyboard", async () => {
    await device("src-keys", BOTH_FX);
    const page = await open("src-keys");
    await widget(page, "audio-source").waitFor();
    // Each key waits for the list to mark the option it moved to.
    const press = async (key: string, marked: string) => {
      await page.keyboard.press(key);
      await page.locator(`[role="option"][data-combobox-selected][value="${marked}"]:visible`).waitFor();
    };
    await input(page, "audio-source").focus();
    await press("ArrowDown", "4294967295");
    await press("ArrowDown", "1");
    await press("ArrowDown", "0");
    await page.keyboard.press("Enter");
    await waitFor(async () => (await audioState("src-keys", "o")).selected_index === 0, "the input chosen by keys");

    await input(page, "screen-region").focus();
    // The list opens at the chosen option and wraps around: up from Full Screen is Custom.
    await press("ArrowDown", "full");
    await press("ArrowUp", "custom");
    await page.keyboard.press("Enter");
    await waitFor(async () => (await screenState("src-keys", "o")).selected_region.kind === "custom", "Custom chosen by keys");
    await widget(page, "region-y").focus();
    await page.keyboard.press("Control+A");
    await page.keyboard.type("25");
    await page.keyboard.press("Tab");
    await waitFor(async () => (await screenState("src-keys", "o")).selected_region.y === 25, "Y typed and left");
    await page.close();
  });
});

// Core's single-instance rule allows one Core per network namespace: this one follows the first.
describe.skipIf(missing)("the source selectors of a Core without a display", () => {
  beforeAll(async () => {
    stack = await startStack();
  });
  afterEach(removeAdded);
  afterAll(async () => {
    if (stack) await stopStack(stack);
  });

  it("show the empty display list as Unknown and disabled, with the region still to choose", async () => {
    await device("src-bare", SCREEN_FX);
    expect(await stack.events.call("get_displays")).toEqual([]);
    const page = await open("src-bare");
    await widget(page, "screen-source").waitFor();
    expect(await valueText(page, "screen-source")).toBe("Unknown");
    expect(await input(page, "screen-source").isDisabled()).toBe(true);
    expect(await input(page, "screen-region").isDisabled()).toBe(false);
    await choose(page, "screen-region", "left");
    await waitFor(async () => (await screenState("src-bare", "o")).selected_region.kind === "left", "the region chosen");
    await page.close();
  });
});
