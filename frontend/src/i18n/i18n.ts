import i18next, { type i18n as I18n } from "i18next";
import { initReactI18next } from "react-i18next";
import { chooseLocale, fallbackLocale, resources, supportedLocales } from "./locales";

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

export async function createI18n(initial: string): Promise<I18n> {
  const instance = i18next.createInstance();
  await instance.use(initReactI18next).init({
    resources: Object.fromEntries(Object.entries(resources).map(([code, table]) => [code, { translation: table }])),
    lng: initial,
    supportedLngs: supportedLocales,
    fallbackLng: fallbackLocale,
    keySeparator: false,
    nsSeparator: false,
    interpolation: { prefix: "{", suffix: "}", escapeValue: false },
    react: { useSuspense: false },
    returnNull: false,
  });
  return instance;
}

export function initialLocale(): string {
  const langs = typeof navigator === "undefined" ? [] : [navigator.language, ...(navigator.languages ?? [])];
  return chooseLocale(readStoredLocale(), langs);
}
