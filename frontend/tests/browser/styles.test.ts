// The component kit's styles come per component: every kit class the page draws, in each view,
// dialog, pop-up and toast, must have its rules in the page's stylesheets.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { addLaidOutStrip, fakeBridge, requireTools, startStack, stopStack, waitFor, type Stack } from "./harness";

const missing = requireTools();
let stack: Stack;

// The kit's classes on the page that no loaded rule names.
const unstyled = (page: Page) =>
  page.evaluate(() => {
    const named = new Set<string>();
    const visit = (rules: CSSRuleList) => {
      for (const rule of Array.from(rules)) {
        if (rule instanceof CSSStyleRule) for (const m of rule.selectorText.matchAll(/m_[0-9a-f]{8}/g)) named.add(m[0]);
        if ("cssRules" in rule) visit((rule as CSSGroupingRule).cssRules);
      }
    };
    for (const sheet of Array.from(document.styleSheets)) visit(sheet.cssRules);
    const drawn = new Set<string>();
    for (const el of Array.from(document.querySelectorAll("[class*='m_']"))) {
      for (const c of Array.from(el.classList)) if (/^m_[0-9a-f]{8}$/.test(c)) drawn.add(c);
    }
    return { drawn: drawn.size, missing: [...drawn].filter((c) => !named.has(c)) };
  });

describe.skipIf(missing)("every kit class drawn has its rules in", () => {
  beforeAll(async () => {
    stack = await startStack();
    const { events } = stack;
    // A strip laid out already (its editor opens when asked) running the effect with every kind of
    // parameter.
    await addLaidOutStrip(events);
    await events.call("set_scope_effect", { port: "tevra-strip", effectId: "test.all_params" });
  });
  afterAll(async () => {
    await stopStack(stack ?? {});
  });

  // One page walks through the places in turn.
  let page: Page;
  const check = async (where: string) => {
    const { drawn, missing: without } = await unstyled(page);
    expect(drawn, `kit classes drawn in ${where}`).toBeGreaterThan(0);
    expect(without, `kit classes without rules in ${where}`).toEqual([]);
  };

  it("the home grid with a tooltip", async () => {
    const { core, site, browser } = stack;
    page = await browser.newPage({ bridge: fakeBridge({ wsUrl: `ws://127.0.0.1:${core.port}` }) });
    await page.goto(`${site.origin}/`);
    await page.getByTestId("linked-control").hover();
    await page.getByRole("tooltip").waitFor();
    await check("the home grid with a tooltip");
  });

  it("the device detail and its colour picker", async () => {
    await page.locator('.device-card[data-port="tevra-strip"]').click();
    await page.getByTestId("config-panel").locator('[data-testid="param-section"]').first().waitFor();
    await check("the device detail");
    await page.getByRole("button", { name: "Edit color 1" }).first().click();
    await page.locator(".mantine-ColorPicker-saturation").waitFor();
    await check("the colour picker");
    await page.keyboard.press("Escape");
  });

  it("the rename dialog and the LED editor", async () => {
    await page.getByTestId("rename").click();
    await page.getByTestId("rename-dialog").waitFor();
    await check("the rename dialog");
    await page.keyboard.press("Escape");
    await page.getByTestId("rename-dialog").waitFor({ state: "detached" });
    await page.getByTestId("edit-leds").click();
    await page.locator(".mantine-SegmentedControl-root").waitFor();
    await check("the LED editor");
    await page.keyboard.press("Escape");
    await waitFor(async () => (await page.locator(".mantine-SegmentedControl-root").count()) === 0, "the editor closed");
  });

  it("the settings with a select open", async () => {
    await page.getByTestId("settings-button").click();
    await page.getByTestId("language-select").click();
    await page.getByRole("option").first().waitFor();
    await check("the settings with a select open");
    await page.keyboard.press("Escape");
  });

  it("the close dialog and a toast", async () => {
    await page.evaluate(() => (window as unknown as { __shellEmit: (e: string) => void }).__shellEmit("window-close-requested"));
    await page.getByTestId("close-remember").waitFor();
    await check("the close dialog");
    await page.keyboard.press("Escape");
    await stack.events.extension({ op: "notify", title: "A toast", description: "Its text", level: "warning" });
    await page.locator(".mantine-Notification-root").first().waitFor();
    await check("a toast");
    await page.close();
  });
});
