export interface LocalizedText {
  raw: string;
  byLocale?: Record<string, string>;
}

// A plugin's translations are keyed by the names of its locale files: full tags ("zh-TW") or
// bare languages ("de", "en"). The text for the page's locale is the exact tag's, else its
// language's ("zh-TW" before "zh"), else English ("en", then any "en-*"), else the first
// translation, else the raw text. Tags compare without regard to case.
export function localizedText(text: LocalizedText | string | null | undefined, locale: string): string {
  if (text === null || text === undefined) return "";
  if (typeof text === "string") return text;
  const by = text.byLocale ?? {};
  const keys = Object.keys(by);
  const language = (tag: string) => tag.toLowerCase().split("-")[0];
  const wanted = locale.toLowerCase();
  const key =
    keys.find((k) => k.toLowerCase() === wanted) ??
    keys.find((k) => k.toLowerCase() === language(locale)) ??
    keys.find((k) => k.toLowerCase() === "en") ??
    keys.find((k) => language(k) === "en") ??
    keys[0];
  return key !== undefined ? by[key] : text.raw;
}
