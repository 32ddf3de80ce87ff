export interface LocalizedText {
  raw: string;
  byLocale?: Record<string, string>;
}

// The text for the locale, else English, else the first translation, else the raw text.
export function localizedText(text: LocalizedText | string | null | undefined, locale: string): string {
  if (text === null || text === undefined) return "";
  if (typeof text === "string") return text;
  const by = text.byLocale ?? {};
  if (by[locale] !== undefined) return by[locale];
  if (by["en-US"] !== undefined) return by["en-US"];
  const first = Object.values(by)[0];
  return first !== undefined ? first : text.raw;
}
