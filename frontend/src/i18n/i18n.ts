import i18next, { type i18n as I18n } from "i18next";
import { initReactI18next } from "react-i18next";
import { chooseLocale, fallbackLocale, loadMessages, supportedLocales } from "./locales";

export function readStoredLocale(): string | null {
  try {
    return window.localStorage.getItem("light.locale");
  } catch {
    return null;
  }
}

export function writeStoredLocale(code: string): void {
  try {
    window.localStorage.setItem("light.locale", code);
  } catch {
    // storage refused: the choice lasts for this page only
  }
}

// Starts with the texts of `initial` only; the fallback's follow without being waited for (every
// table holds every key).
export async function createI18n(initial: string): Promise<I18n> {
  const instance = i18next.createInstance();
  await instance.use(initReactI18next).init({
    resources: { [initial]: { translation: await loadMessages(initial) } },
    partialBundledLanguages: true,
    lng: initial,
    supportedLngs: supportedLocales,
    fallbackLng: fallbackLocale,
    keySeparator: false,
    nsSeparator: false,
    interpolation: { prefix: "{", suffix: "}", escapeValue: false },
    react: { useSuspense: false },
    returnNull: false,
  });
  if (initial !== fallbackLocale) void addLocale(instance, fallbackLocale).catch(() => {});
  return instance;
}

async function addLocale(i18n: I18n, code: string): Promise<void> {
  if (i18n.hasResourceBundle(code, "translation")) return;
  const table = await loadMessages(code);
  if (!i18n.hasResourceBundle(code, "translation")) i18n.addResourceBundle(code, "translation", table);
}

// Loads every locale's texts, so that a later switch shows at once.
export async function preloadLocales(i18n: I18n): Promise<void> {
  await Promise.all(supportedLocales.map((code) => addLocale(i18n, code)));
}

const wanted = new WeakMap<I18n, string>();

// Switches to `code` once its texts are in. Of switches that overlap while texts load, the last
// one asked for wins.
export async function changeLocale(i18n: I18n, code: string): Promise<void> {
  wanted.set(i18n, code);
  await addLocale(i18n, code);
  if (wanted.get(i18n) === code) await i18n.changeLanguage(code);
}

export function initialLocale(): string {
  const langs = typeof navigator === "undefined" ? [] : [navigator.language, ...(navigator.languages ?? [])];
  return chooseLocale(readStoredLocale(), langs);
}
