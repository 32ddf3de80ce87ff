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
