// Views and dialogs the first screen does not show live in chunks of their own: loaded on first
// use, or earlier through `preload` once the first screen is up, after which they render at once
// (no Suspense fallback in between).
import { createElement, lazy, memo, Suspense, useState, useSyncExternalStore, type ComponentType } from "react";

export interface LazyView<P extends object> {
  View: ComponentType<P>;
  preload: () => Promise<unknown>;
  /** True once the chunk is in (the caller is drawn again when it arrives); loads nothing itself. */
  useLoaded: () => boolean;
}

export function lazyView<P extends object>(load: () => Promise<{ default: ComponentType<P> }>): LazyView<P> {
  let loaded: ComponentType<P> | null = null;
  let pending: Promise<ComponentType<P>> | null = null;
  const listeners = new Set<() => void>();
  const preload = () =>
    (pending ??= load().then(
      (m) => {
        loaded = m.default;
        for (const fn of listeners) fn();
        return m.default;
      },
      (e: unknown) => {
        // A failed preload may be tried again.
        pending = null;
        throw e;
      },
    ));
  const Lazy = lazy(() => preload().then((component) => ({ default: component })));
  // Drawn again only when its props change, like a view that is not split off; nothing shows
  // while its chunk is on the way. Each use keeps the component it started with, so that the
  // chunk's arrival never mounts the view afresh.
  const View = memo(function View(props: P) {
    const [component] = useState<ComponentType<P>>(() => loaded ?? Lazy);
    return createElement(Suspense, { fallback: null }, createElement(component, props));
  }) as unknown as ComponentType<P>;
  const subscribe = (fn: () => void) => {
    listeners.add(fn);
    return () => void listeners.delete(fn);
  };
  const useLoaded = () => useSyncExternalStore(subscribe, () => loaded !== null);
  return { View, preload, useLoaded };
}

// Runs `task` when the page is idle (or after `timeoutMs` at the latest).
export function whenIdle(task: () => void, timeoutMs = 1500): () => void {
  if (typeof window.requestIdleCallback === "function") {
    const id = window.requestIdleCallback(task, { timeout: timeoutMs });
    return () => window.cancelIdleCallback(id);
  }
  const id = window.setTimeout(task, 200);
  return () => window.clearTimeout(id);
}
