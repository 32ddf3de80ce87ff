import type { MantineColorSchemeManager } from "@mantine/core";

export type Theme = "light" | "dark";

const isTheme = (v: unknown): v is Theme => v === "light" || v === "dark";

// The page script's attribute first, then the stored choice, else light. The system's
// preference is not followed.
export function initialTheme(attribute: string | null, stored: string | null): Theme {
  if (isTheme(attribute)) return attribute;
  if (isTheme(stored)) return stored;
  return "light";
}

export function readStoredTheme(): string | null {
  try {
    return window.localStorage.getItem("light.theme");
  } catch {
    return null;
  }
}

export function applyTheme(theme: Theme): void {
  document.documentElement.setAttribute("data-theme", theme);
  try {
    window.localStorage.setItem("light.theme", theme);
  } catch {
    // storage refused
  }
}

// The component kit's colour scheme is the page's theme: it starts as the theme the page started
// with, and the frame sets it when the theme changes. It keeps nothing of its own in storage.
export function kitColorSchemeManager(): MantineColorSchemeManager {
  return {
    get: () => initialTheme(document.documentElement.getAttribute("data-theme"), readStoredTheme()),
    set: () => {},
    subscribe: () => {},
    unsubscribe: () => {},
    clear: () => {},
  };
}
