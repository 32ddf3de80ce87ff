import { beforeAll, describe, expect, it } from "vitest";
import { changeLocale, createI18n } from "./i18n/i18n";
import { loadMessages, supportedLocales } from "./i18n/locales";

const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

describe("text tables", () => {
  const resources: Record<string, Record<string, string>> = {};
  let english: Record<string, string> = {};
  let keys: string[] = [];
  beforeAll(async () => {
    for (const locale of supportedLocales) resources[locale] = await loadMessages(locale);
    english = resources["en-US"];
    keys = Object.keys(english);
  });

  it("are the five locales, sorted, with English holding 169 keys", () => {
    expect(supportedLocales).toEqual(["en-US", "ru", "tr", "zh-CN", "zh-TW"]);
    expect(keys).toHaveLength(169);
  });

  it.each(supportedLocales.filter((l) => l !== "en-US"))("%s has English's keys in English's order", (locale) => {
    expect(Object.keys(resources[locale])).toEqual(keys);
  });

  it.each(supportedLocales.filter((l) => l !== "en-US"))("%s keeps every placeholder of each text", (locale) => {
    const mismatched = keys.filter((k) => placeholders(resources[locale][k]).join() !== placeholders(english[k]).join());
    expect(mismatched).toEqual([]);
  });

  it.each(supportedLocales)("%s has no empty text", (locale) => {
    expect(Object.entries(resources[locale]).filter(([, v]) => !v.trim())).toEqual([]);
  });

  it("fill placeholders by name without escaping and show unknown keys as themselves", async () => {
    const i18n = await createI18n("en-US");
    expect(i18n.t("windowClose.title", { appName: "Tevra" })).toBe("Close Tevra");
    expect(i18n.t("settings.optionsCount", { count: 3 })).toBe("3 options");
    expect(i18n.t("sidebar.renameHint", { name: "<Desk & Co>" })).toContain("<Desk & Co>");
    expect(i18n.t("no.such.key")).toBe("no.such.key");
    await changeLocale(i18n, "ru");
    expect(i18n.t("windowClose.title", { appName: "Tevra" })).toBe("Закрыть Tevra");
  });

  it("start with the chosen language's texts in place", async () => {
    const i18n = await createI18n("zh-TW");
    expect(i18n.t("nav.settings")).toBe(resources["zh-TW"]["nav.settings"]);
  });

  it("switch to the language asked for last when switches overlap", async () => {
    const i18n = await createI18n("en-US");
    await changeLocale(i18n, "ru");
    await changeLocale(i18n, "en-US");
    // Turkish's texts are still to load when Russian, already in, is asked for.
    await Promise.all([changeLocale(i18n, "tr"), changeLocale(i18n, "ru")]);
    expect(i18n.language).toBe("ru");
    expect(i18n.t("nav.settings")).toBe(resources.ru["nav.settings"]);
  });
});
