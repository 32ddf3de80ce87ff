import { useCallback, useEffect, useState } from "react";

export const FAVORITES_KEY = "light.effectFavorites";

// The stored favourites: trimmed ids, no blanks, no repeats; anything unreadable is an empty list.
export function cleanFavorites(raw: unknown): string[] {
  let list: unknown = raw;
  if (typeof raw === "string" || raw === null) {
    try {
      list = raw === null ? [] : JSON.parse(raw);
    } catch {
      return [];
    }
  }
  if (!Array.isArray(list)) return [];
  const out: string[] = [];
  for (const item of list) {
    if (typeof item !== "string") continue;
    const id = item.trim();
    if (id && !out.includes(id)) out.push(id);
  }
  return out;
}

function readFavorites(): string[] {
  try {
    return cleanFavorites(localStorage.getItem(FAVORITES_KEY));
  } catch {
    return [];
  }
}

function writeFavorites(list: string[]) {
  try {
    if (list.length === 0) localStorage.removeItem(FAVORITES_KEY);
    else localStorage.setItem(FAVORITES_KEY, JSON.stringify(list));
  } catch {
    // storage unavailable: the list lives for this page only
  }
}

export function useEffectFavorites(): { favorites: string[]; toggle: (id: string) => void } {
  const [favorites, setFavorites] = useState<string[]>(readFavorites);
  useEffect(() => {
    const onStorage = (e: StorageEvent) => {
      if (e.key === FAVORITES_KEY || e.key === null) setFavorites(readFavorites());
    };
    window.addEventListener("storage", onStorage);
    return () => window.removeEventListener("storage", onStorage);
  }, []);
  const toggle = useCallback((id: string) => {
    const current = readFavorites();
    const next = cleanFavorites(current.includes(id) ? current.filter((f) => f !== id) : [...current, id]);
    writeFavorites(next);
    setFavorites(next);
  }, []);
  return { favorites, toggle };
}

// Favourites first, each group in the list's order.
export function orderByFavorites<T extends { id: string }>(effects: readonly T[], favorites: readonly string[]): T[] {
  return [...effects.filter((e) => favorites.includes(e.id)), ...effects.filter((e) => !favorites.includes(e.id))];
}
