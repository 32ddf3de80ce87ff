// The translation tables, one module per locale under messages/, each in a chunk of its own: the
// page loads the table in use before its first paint and the others only when asked. The locale
// list is the modules' names.
import type { MessageKey } from "./messages/en-US";

const loaders = new Map(
  Object.entries(import.meta.glob<{ default: Record<string, string> }>("./messages/*.ts")).map(([path, load]) => [
    /\/([^/]+)\.ts$/.exec(path)![1],
    load,
  ]),
);

export const supportedLocales: string[] = [...loaders.keys()].sort();
export const fallbackLocale = supportedLocales.includes("en-US") ? "en-US" : supportedLocales[0];

export async function loadMessages(code: string): Promise<Record<string, string>> {
  const load = loaders.get(code);
  if (!load) throw new Error(`no texts for locale ${code}`);
  return (await load()).default;
}

export type { MessageKey };

// The stored choice when supported; else the browser's languages in order: an exact match, else
// the first supported locale with the same primary subtag; else the fallback.
export function chooseLocale(
  stored: string | null | undefined,
  browserLanguages: readonly string[],
  supported: readonly string[] = supportedLocales,
  fallback: string = fallbackLocale,
): string {
  const saved = stored?.trim();
  if (saved && supported.includes(saved)) return saved;
  for (const lang of browserLanguages) {
    if (!lang) continue;
    if (supported.includes(lang)) return lang;
    const primary = lang.split("-")[0].toLowerCase();
    const match = supported.find((s) => s.split("-")[0].toLowerCase() === primary);
    if (match) return match;
  }
  return fallback;
}

export function supportedOrFallback(code: string): string {
  const trimmed = code.trim();
  return supportedLocales.includes(trimmed) ? trimmed : fallbackLocale;
}

// Fills {name} placeholders; values are inserted as they are (the page renders texts as text).
export function interpolate(text: string, values?: Record<string, unknown>): string {
  if (!values) return text;
  return text.replace(/\{(\w+)\}/g, (whole, name: string) => (name in values ? String(values[name]) : whole));
}

export const LANGUAGE_NAMES: Record<string, string> = {
  "en-US": "English",
  "zh-CN": "简体中文",
  "zh-TW": "繁體中文",
  ru: "Русский",
  tr: "Türkçe",
};
