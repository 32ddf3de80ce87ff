// The desktop paths with a fake shell bridge and the real Core: settings, update check, close dialog.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import {
  CoreEvents,
  fakeBridge,
  requireTools,
  startStack,
  stopStack,
  waitFor,
  type BrowserHandle,
  type Stack,
  type CoreHandle,
  type ShellAnswer,
  type UpdateAnswer,
} from "./harness";

const missing = requireTools();
let core: CoreHandle;
let events: CoreEvents;
let site: Stack["site"];
let browser: BrowserHandle;

type Call = { cmd: string; args: Record<string, unknown> };
const calls = (page: Page) => page.evaluate(() => (window as unknown as { __shellCalls: Call[] }).__shellCalls);
const answer = (page: Page, cmd: string, a: ShellAnswer | null) =>
  page.evaluate(
    ([c, v]) => {
      const answers = (window as unknown as { __shellAnswers: Record<string, unknown> }).__shellAnswers;
      if (v === null) delete answers[c as string];
      else answers[c as string] = v;
    },
    [cmd, a] as const,
  );
const noUpdate: UpdateAnswer = { status: 200, body: { success: true, data: { hasUpdate: false, latestVersion: "3.0.0-676" } } };

describe.skipIf(missing)("the desktop app", () => {
  beforeAll(async () => {
    ({ core, events, site, browser } = await startStack());
  });
  afterAll(async () => {
    await stopStack({ core, events, site, browser });
  });

  const open = async (answers: Record<string, ShellAnswer> = {}, update: UpdateAnswer = noUpdate) => {
    browser.answerUpdates(update);
    const page = await browser.newPage({ bridge: fakeBridge({ wsUrl: `ws://127.0.0.1:${core.port}`, answers }) });
    await page.goto(site.origin);
    await waitFor(async () => (await page.getByTestId("connection-dot").getAttribute("data-state")) === "connected", "connected");
    return page;
  };

  it("shows the settings texts, system information and the displayed version", async () => {
    const page = await open();
    await page.getByTestId("settings-button").click();
    const view = page.getByTestId("settings-view");
    await view.waitFor();
    await waitFor(async () => (await page.getByTestId("app-version").textContent()) === "3.0.0.676", "the version");
    const text = await view.innerText();
    for (const expected of ["Settings", "Personalize how the app works for you", "Launch on startup", "When closing the window", "3 options", "Debian GNU/Linux", "UI Framework:", "2.4.0-test", "Open Logs Folder", "Check for Updates"]) {
      expect(text).toContain(expected);
    }
    // Not Windows: the screen-sync card has only its heading.
    expect(await page.locator("section", { hasText: "Screen Sync" }).locator(".settings-row").count()).toBe(0);
    await page.close();
  });

  it("opens Core's folder through Core, and the shell's through the shell when they differ", async () => {
    const page = await open({ get_shell_config_dir: { value: `${core.configDir}/` } });
    await page.getByTestId("settings-button").click();
    await page.getByTestId("open-config").click();
    await waitFor(() => core.openedUrls().includes(core.configDir), "xdg-open with Core's folder");
    expect(await page.getByTestId("open-shell-config").count()).toBe(0);
    await page.close();

    const other = await open();
    await other.getByTestId("settings-button").click();
    await other.getByTestId("open-shell-config").click();
    await waitFor(async () => (await calls(other)).some((c) => c.cmd === "open_shell_config_dir"), "the shell's folder opened");
    await other.getByTestId("open-logs").click();
    await waitFor(async () => (await calls(other)).some((c) => c.cmd === "open_logs_dir"), "the logs folder opened");
    await other.close();
  });

  it("opens a mandatory update found at start-up and keeps its dialog", async () => {
    const seen = browser.updateRequests.length;
    const page = await open({}, {
      status: 200,
      body: { success: true, data: { hasUpdate: true, latestVersion: "3.1.0-700", log: "Line one\n<b>Line two</b>", downloadUrl: "https://updates.example/get", forceUpdate: true } },
    });
    const dialog = page.getByRole("dialog");
    await dialog.waitFor();
    const request = new URL(browser.updateRequests[seen]);
    expect([...request.searchParams.entries()]).toEqual([["appId", "TevraDev"], ["version", "3.0.0-676"], ["lang", "en-US"]]);
    expect(request.pathname).toBe("/api/update/check");
    expect(await dialog.innerText()).toContain("Version 3.1.0.700");
    expect(await page.getByTestId("release-notes").innerText()).toBe("Line one\n<b>Line two</b>");
    expect(await dialog.getByText("Maybe Later").count()).toBe(0);
    await page.getByTestId("update-now").click();
    await waitFor(async () => (await calls(page)).some((c) => c.cmd === "plugin:opener|open_url" && c.args.url === "https://updates.example/get"), "the download page opened");
    await page.keyboard.press("Escape");
    await page.mouse.click(5, 690);
    await page.waitForTimeout(400);
    expect(await dialog.isVisible()).toBe(true);
    expect(await page.getByTestId("update-dot").getAttribute("class")).toContain("force");
    await page.close();
  });

  it("shows a failed check only when the user asked for it", async () => {
    const page = await open({}, { status: 503 });
    await waitFor(() => browser.updateRequests.length > 0, "the start-up check");
    await page.waitForTimeout(300);
    expect(await page.getByText("Failed to check for updates").count()).toBe(0);
    await page.getByTestId("settings-button").click();
    await page.getByTestId("check-update").click();
    await page.getByText("Failed to check for updates").waitFor();
    browser.answerUpdates(noUpdate);
    await page.getByTestId("check-update").click();
    await page.getByText("You are using the latest version.").waitFor();
    await page.close();
  });

  it("stores a remembered close choice before acting, and asks again when the shell refuses", async () => {
    const page = await open({ execute_window_close_action: { reject: "window close request cannot be resolved" } });
    await page.evaluate(() => (window as unknown as { __shellEmit: (e: string) => void }).__shellEmit("window-close-requested"));
    const dialog = page.getByRole("dialog");
    await dialog.waitFor();
    expect(await dialog.innerText()).toContain("Close TEVRA");
    expect(await page.getByTestId("close-choice-close_to_tray").getAttribute("aria-checked")).toBe("true");
    await page.getByTestId("close-choice-exit_app").focus();
    await page.keyboard.press("Space");
    expect(await page.getByTestId("close-choice-exit_app").getAttribute("aria-checked")).toBe("true");
    await page.getByLabel("Remember my choice").check();
    await page.getByTestId("close-confirm").click();
    await waitFor(async () => (await calls(page)).some((c) => c.cmd === "execute_window_close_action"), "the action asked for");
    const order = (await calls(page)).filter((c) => c.cmd === "set_app_config" || c.cmd === "execute_window_close_action");
    expect(order).toEqual([
      { cmd: "set_app_config", args: { config: { windowCloseBehavior: "exit_app", launchOnStartup: false } } },
      { cmd: "execute_window_close_action", args: { action: "exit_app" } },
    ]);
    // Refused: the dialog comes back.
    await dialog.waitFor();
    await waitFor(async () => dialog.isVisible(), "the dialog again");
    await answer(page, "execute_window_close_action", null);
    await page.getByTestId("close-confirm").click();
    await waitFor(async () => !(await dialog.isVisible()), "the dialog closed");
    await page.close();
  });

  it("shows launch on startup off again when the system refuses it", async () => {
    const page = await open({ set_app_config: { value: { windowCloseBehavior: "ask", launchOnStartup: false } } });
    await page.getByTestId("settings-button").click();
    const toggle = page.getByLabel("Launch on startup");
    await toggle.click({ force: true });
    await waitFor(async () => (await calls(page)).some((c) => c.cmd === "set_app_config"), "the change sent");
    await waitFor(async () => !(await toggle.isChecked()), "the switch off again");
    await answer(page, "set_app_config", { reject: "Failed to enable autostart: refused" });
    await toggle.click({ force: true });
    await waitFor(async () => (await calls(page)).filter((c) => c.cmd === "set_app_config").length === 2, "the second change");
    await waitFor(async () => !(await toggle.isChecked()), "the switch off after a failure");
    await page.close();
  });

  it("sent nothing beyond loopback", () => {
    expect(browser.strayRequests).toEqual([]);
  });
});
