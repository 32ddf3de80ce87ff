// The frame in a plain browser: theme, language, compact bar, toasts, texts, motion and keyboard.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { CoreEvents, requireTools, startStack, stopStack, waitFor, type BrowserHandle, type Stack, type CoreHandle } from "./harness";

const missing = requireTools();
let core: CoreHandle;
let events: CoreEvents;
let site: Stack["site"];
let browser: BrowserHandle;

// The computed transform of the element `selector` names, over `frames` animation frames (none
// while it is absent).
const pageTransforms = (page: Page, selector: string, frames: number) =>
  page.evaluate(
    async ({ selector, frames }) => {
      const out: string[] = [];
      for (let i = 0; i < frames; i++) {
        const el = document.querySelector(selector);
        if (el) out.push(getComputedStyle(el).transform);
        await new Promise((r) => requestAnimationFrame(r));
      }
      return out;
    },
    { selector, frames },
  );
const unmoved = (transform: string) => transform === "none" || transform === "matrix(1, 0, 0, 1, 0, 0)";

const settingsAtRest = (page: Page) =>
  waitFor(async () => {
    const [transform] = await pageTransforms(page, "[data-testid=page-settings]", 1);
    const opacity = await page.evaluate(() => getComputedStyle(document.querySelector("[data-testid=page-settings]")!).opacity);
    return transform !== undefined && unmoved(transform) && opacity === "1";
  }, "the settings page at rest");

describe.skipIf(missing)("the frame", () => {
  beforeAll(async () => {
    ({ core, events, site, browser } = await startStack());
  });
  afterAll(async () => {
    await stopStack({ core, events, site, browser });
  });

  const open = async (options: Parameters<BrowserHandle["newPage"]>[0] = {}) => {
    const page = await browser.newPage(options);
    await page.goto(`${site.origin}/?ws=ws://127.0.0.1:${core.port}`);
    await waitFor(async () => (await page.getByTestId("connection-dot").getAttribute("data-state")) === "connected", "connected");
    return page;
  };
  const storage = (page: Page, key: string) => page.evaluate((k) => localStorage.getItem(k), key);

  it("starts light when the stored theme is not one it knows, and keeps a dark choice", async () => {
    const page = await open({ storage: { "light.theme": "blue" } });
    expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe("light");
    expect(await storage(page, "light.theme")).toBe("light");
    const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    expect(background).toBe("rgb(243, 243, 243)");
    await page.evaluate(() => localStorage.setItem("light.theme", "dark"));
    await page.reload();
    expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe("rgb(28, 28, 28)");
    await page.close();
  });

  it("tells Core the language at start and when it changes, and remembers it", async () => {
    const seen = events.events.length;
    const page = await open({ locale: "ru-RU" });
    await waitFor(() => events.events.slice(seen).some((e) => e.event === "locale-changed" && (e.data as { locale: string }).locale === "ru"), "ru sent to Core");
    expect(await page.getByTestId("scan").textContent()).toBe("Найти устройства");
    expect(await page.evaluate(() => document.documentElement.lang)).toBe("ru");
    await page.getByTestId("settings-button").click();
    await page.getByTestId("language-select").click();
    await page.getByRole("option", { name: "繁體中文" }).click();
    await waitFor(() => events.events.slice(seen).some((e) => e.event === "locale-changed" && (e.data as { locale: string }).locale === "zh-TW"), "zh-TW sent to Core");
    expect(await storage(page, "light.locale")).toBe("zh-TW");
    expect(await page.locator("h1").textContent()).toBe("設定");
    await page.close();
  });

  it("turns the title bar compact in a narrow window and back when it widens", async () => {
    const page = await open({ viewport: { width: 1200, height: 600 } });
    await page.getByTestId("all-on").waitFor();
    expect(await page.getByTestId("titlebar").getAttribute("data-compact")).toBe("false");
    expect(await page.getByTestId("all-on").textContent()).toBe("Turn All On");
    await page.setViewportSize({ width: 520, height: 600 });
    await waitFor(async () => (await page.getByTestId("titlebar").getAttribute("data-compact")) === "true", "compact");
    expect(await page.getByTestId("all-on").textContent()).toBe("");
    await page.getByTestId("all-on").hover();
    await expect(page.getByRole("tooltip").textContent()).resolves.toBe("Turn All On");
    await page.setViewportSize({ width: 1200, height: 600 });
    await waitFor(async () => (await page.getByTestId("titlebar").getAttribute("data-compact")) === "false", "wide again");
    expect(await page.getByTestId("scan").textContent()).toBe("Scan devices");
    await page.close();
  });

  // Long words (Russian, Turkish) and wide glyphs (Chinese), each chosen in the settings.
  const LANGUAGES = [["en-US", "English"], ["ru", "Русский"], ["tr", "Türkçe"], ["zh-CN", "简体中文"], ["zh-TW", "繁體中文"]];
  const openSettingsAt800 = async () => {
    const page = await open({ viewport: { width: 800, height: 600 } });
    await page.getByTestId("all-on").waitFor();
    await page.getByTestId("settings-button").click();
    await page.getByTestId("settings-view").waitFor();
    return page;
  };
  const choose = async (page: Page, locale: string, name: string) => {
    await page.getByTestId("language-select").click();
    await page.getByRole("option", { name }).click();
    await waitFor(async () => (await page.evaluate(() => document.documentElement.lang)) === locale, `${locale} chosen`);
    await page.evaluate(() => document.fonts.ready);
  };

  // With devices listed the bar holds all its controls. Every control of the bar counts, wherever
  // it sits in the bar: whatever can be found by its name or role must lie inside the window.
  it("keeps every title-bar control inside the window in every language, with devices listed", async () => {
    const page = await openSettingsAt800();
    const controls = (selector: string) =>
      page.evaluate((selector) => {
        const width = document.documentElement.clientWidth;
        const found = document.querySelectorAll(`[data-testid=titlebar] :is(${selector})`);
        return [...found].map((el) => {
          const box = el.getBoundingClientRect();
          const name = el.getAttribute("data-testid") ?? el.getAttribute("aria-label") ?? el.getAttribute("alt") ?? el.className;
          return { name, left: box.left, right: box.right, inside: box.left >= 0 && box.right <= width };
        });
      }, selector);
    const CONTROLS = "button, a, img, [role], [tabindex], [aria-label], [alt], [data-testid]";
    const outside = async () =>
      (await controls(CONTROLS)).filter((c) => !c.inside).map((c) => `${c.name} at ${Math.round(c.left)}-${Math.round(c.right)}`);
    const compact = async () => (await page.getByTestId("titlebar").getAttribute("data-compact")) === "true";
    // The bar settles once it has measured its labels; a control left outside fails.
    const allInside = (what: string) =>
      waitFor(async () => (await outside()).length === 0, what).catch(async (e: Error) => {
        throw new Error(`${e.message}: ${(await outside()).join(", ")}`);
      });
    for (const [locale, name] of LANGUAGES) {
      await page.setViewportSize({ width: 800, height: 600 });
      await choose(page, locale, name);
      expect(await page.getByTestId("all-off").isVisible(), `${locale}: the device controls show`).toBe(true);
      await allInside(`the ${locale} title bar inside an 800 px window`);
      // Wide enough for every label, the bar's spacer takes what is left over: the labels need
      // the rest. At exactly that width the labels show; one pixel less and the bar is compact.
      await page.setViewportSize({ width: 1400, height: 600 });
      await waitFor(async () => !(await compact()), `the ${locale} bar with labels at 1400 px`);
      const spacer = await page.locator("[data-testid=titlebar] > .tb-spacer").evaluate((el) => el.getBoundingClientRect().width);
      const needed = Math.ceil(1400 - spacer + 8);
      await page.setViewportSize({ width: needed, height: 600 });
      await waitFor(async () => !(await compact()), `the ${locale} bar with labels at ${needed} px`);
      await allInside(`the ${locale} title bar inside a ${needed} px window`);
      await page.setViewportSize({ width: needed - 1, height: 600 });
      await waitFor(compact, `the ${locale} bar compact at ${needed - 1} px`);
      // The narrowest window the compact bar is made for.
      await page.setViewportSize({ width: 520, height: 600 });
      await allInside(`the ${locale} title bar inside a 520 px window`);
    }
    await page.close();
  });

  it("shows the whole text of every choice of the settings' selects in every language", async () => {
    const page = await openSettingsAt800();
    // A select's text that does not fit scrolls inside its input: wider than the box showing it.
    const cut = (testId: string) =>
      page.getByTestId(testId).evaluate((input: HTMLInputElement) => (input.scrollWidth > input.clientWidth ? input.value : null));
    for (const [locale, name] of LANGUAGES) {
      await choose(page, locale, name);
      expect(await cut("language-select"), locale).toBeNull();
      for (const testId of ["theme-select", "close-behavior-select"]) {
        await page.getByTestId(testId).click();
        const count = await page.getByRole("option").count();
        await page.keyboard.press("Escape");
        for (let i = 0; i < count; i++) {
          await page.getByTestId(testId).click();
          await page.getByRole("option").nth(i).click();
          expect(await cut(testId), `${locale} ${testId}`).toBeNull();
        }
      }
    }
    await page.close();
  });

  it("keeps a persistent toast until it is dismissed and shows extension texts as text", async () => {
    const page = await open();
    await events.extension({ op: "notify_persistent", id: "sync", title: "Syncing <b>lights</b>", description: "<img src=x onerror=alert(1)>" });
    const toast = page.locator(".mantine-Notification-root", { hasText: "Syncing <b>lights</b>" });
    await toast.waitFor();
    expect(await toast.textContent()).toContain("<img src=x onerror=alert(1)>");
    expect(await page.locator(".mantine-Notification-root img").count()).toBe(0);
    await events.extension({ op: "notify", title: "Done", description: "one-shot", level: "success" });
    await page.locator(".mantine-Notification-root", { hasText: "one-shot" }).waitFor();
    await events.extension({ op: "dismiss", id: "unknown" });
    await page.waitForTimeout(300);
    expect(await toast.count()).toBe(1);
    await events.extension({ op: "dismiss", id: "sync" });
    await toast.waitFor({ state: "detached" });
    await page.close();
  });

  it("holds a toast while the page is hidden and lets it go once the page shows again", async () => {
    const page = await open();
    const setHidden = (hidden: boolean) =>
      page.evaluate((h) => {
        Object.defineProperty(document, "hidden", { configurable: true, get: () => h });
        Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (h ? "hidden" : "visible") });
        document.dispatchEvent(new Event("visibilitychange"));
      }, hidden);
    await setHidden(true);
    await events.extension({ op: "notify", title: "Away", description: "while hidden", level: "info" });
    const toast = page.locator(".mantine-Notification-root", { hasText: "while hidden" });
    await toast.waitFor();
    // Longer than a toast's four-second lifetime: a running timer would have closed it by now.
    await page.waitForTimeout(4500);
    expect(await toast.count()).toBe(1);
    await setHidden(false);
    await toast.waitFor({ state: "detached" });
    await page.close();
  });

  it("keeps copy and selection inside text fields only", async () => {
    const page = await open();
    const prevented = await page.evaluate(() => {
      const fire = (target: EventTarget, type: string) => {
        const e = new Event(type, { bubbles: true, cancelable: true });
        target.dispatchEvent(e);
        return e.defaultPrevented;
      };
      const input = document.createElement("input");
      input.type = "number";
      document.body.appendChild(input);
      const result = {
        bodyCopy: fire(document.body, "copy"),
        bodySelect: fire(document.body, "selectstart"),
        fieldCopy: fire(input, "copy"),
        fieldPaste: fire(input, "paste"),
        fieldSelect: fire(input, "selectstart"),
      };
      input.remove();
      return result;
    });
    expect(prevented).toEqual({ bodyCopy: true, bodySelect: true, fieldCopy: false, fieldPaste: false, fieldSelect: false });
    await page.close();
  });

  it("moves between views without sliding when reduced motion is asked for", async () => {
    const page = await open({ reducedMotion: "reduce" });
    await page.getByTestId("settings-button").click();
    const settings = page.getByTestId("page-settings");
    await settings.waitFor();
    // No vertical offset at any moment of the change.
    expect((await pageTransforms(page, "[data-testid=page-settings]", 10)).every(unmoved)).toBe(true);
    await page.close();
  });

  it("slides between views when motion is allowed", async () => {
    const page = await open();
    await page.getByTestId("all-on").waitFor();
    await page.getByTestId("settings-button").click();
    // The pages slide while they change...
    expect((await pageTransforms(page, "[data-testid^=page-]", 60)).some((t) => !unmoved(t))).toBe(true);
    // ...and the new one comes to rest in place.
    await settingsAtRest(page);
    await page.close();
  });

  it("changes view before its animations are in, and the new view comes to rest once they are", async () => {
    const page = await browser.newPage();
    let release = () => {};
    const held = new Promise<void>((r) => (release = r));
    await page.route("**/assets/motionFeatures-*.js", async (route) => {
      await held;
      await route.continue();
    });
    await page.goto(`${site.origin}/?ws=ws://127.0.0.1:${core.port}`);
    await page.getByTestId("all-on").waitFor();
    await page.getByTestId("settings-button").click();
    await page.waitForTimeout(500);
    release();
    await settingsAtRest(page);
    await page.getByTestId("settings-back").click();
    await page.getByTestId("device-list").waitFor();
    await page.close();
  });

  it("can be used from the keyboard", async () => {
    const page = await open();
    await page.getByTestId("all-on").waitFor();
    // Tab walks the bar's controls in order, starting at the first.
    const reached: string[] = [];
    for (let i = 0; i < 5; i++) {
      await page.keyboard.press("Tab");
      reached.push((await page.evaluate(() => document.activeElement?.getAttribute("data-testid"))) ?? "");
    }
    expect(reached).toEqual(["linked-control", "all-on", "all-off", "connection-dot", "scan"]);
    await page.getByTestId("settings-button").focus();
    await page.keyboard.press("Enter");
    await page.getByTestId("settings-view").waitFor();
    await page.getByTestId("settings-back").focus();
    await page.keyboard.press("Enter");
    await page.getByTestId("device-list").waitFor();
    await page.close();
  });

  it("sent nothing beyond loopback", () => {
    expect(browser.strayRequests).toEqual([]);
  });
});
