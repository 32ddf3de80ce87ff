import type { NotificationData } from "@mantine/notifications";

// No keyboard or pointer input for this long counts as the user being away.
export const IDLE_AFTER_MS = 15_000;

const INPUT_EVENTS = ["keydown", "pointerdown", "pointermove", "wheel", "touchstart"];

export interface ActivitySource extends EventTarget {
  readonly hidden: boolean;
}

// Reports the page as idle after `idleMs` without input and at once while it is hidden; input on a
// visible page, or the page becoming visible again, reports it active. Returns the unsubscribe.
export function watchIdle(source: ActivitySource, idleMs: number, onChange: (idle: boolean) => void): () => void {
  let idle = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const set = (value: boolean) => {
    if (value === idle) return;
    idle = value;
    onChange(value);
  };
  const onInput = () => {
    if (source.hidden) return;
    set(false);
    clearTimeout(timer);
    timer = setTimeout(() => set(true), idleMs);
  };
  const onVisibility = () => {
    if (!source.hidden) return onInput();
    clearTimeout(timer);
    set(true);
  };
  for (const name of INPUT_EVENTS) source.addEventListener(name, onInput, { capture: true, passive: true });
  source.addEventListener("visibilitychange", onVisibility);
  onVisibility();
  return () => {
    clearTimeout(timer);
    for (const name of INPUT_EVENTS) source.removeEventListener(name, onInput, { capture: true });
    source.removeEventListener("visibilitychange", onVisibility);
  };
}

// Toast ids whose own auto-close setting is set aside while their timer is held.
export type HeldTimers = Map<string, NotificationData["autoClose"]>;

const holdable = (n: NotificationData, held: HeldTimers) => n.id !== undefined && !held.has(n.id) && n.autoClose !== false;

export function needsHold(list: readonly NotificationData[], held: HeldTimers): boolean {
  return list.some((n) => holdable(n, held));
}

// Stops the timer of every toast that has one: the toast library cancels a timer whose toast turns
// auto-close off.
export function holdTimers(list: NotificationData[], held: HeldTimers): NotificationData[] {
  return list.map((n) => {
    if (!holdable(n, held)) return n;
    held.set(n.id!, n.autoClose);
    return { ...n, autoClose: false };
  });
}

// Gives every held toast its own setting back, which starts its timer again; forgets the rest.
export function releaseTimers(list: NotificationData[], held: HeldTimers): NotificationData[] {
  const out = list.map((n) => {
    if (n.id === undefined || !held.has(n.id)) return n;
    const { autoClose: _held, ...rest } = n;
    const own = held.get(n.id);
    return own === undefined ? rest : { ...rest, autoClose: own };
  });
  held.clear();
  return out;
}
