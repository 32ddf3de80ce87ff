import type { NotificationData } from "@mantine/notifications";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { holdTimers, needsHold, releaseTimers, watchIdle, type HeldTimers } from "./idleToasts";

class FakeDocument extends EventTarget {
  hidden = false;
  setHidden(hidden: boolean) {
    this.hidden = hidden;
    this.dispatchEvent(new Event("visibilitychange"));
  }
}

describe("watchIdle", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("turns idle after a quiet spell and active again on input", () => {
    const doc = new FakeDocument();
    const changes: boolean[] = [];
    const stop = watchIdle(doc, 1000, (idle) => changes.push(idle));
    vi.advanceTimersByTime(900);
    doc.dispatchEvent(new Event("pointermove"));
    vi.advanceTimersByTime(900);
    expect(changes).toEqual([]); // the input started the quiet spell again
    vi.advanceTimersByTime(100);
    expect(changes).toEqual([true]);
    doc.dispatchEvent(new Event("keydown"));
    doc.dispatchEvent(new Event("keydown"));
    expect(changes).toEqual([true, false]);
    stop();
    vi.advanceTimersByTime(5000);
    doc.dispatchEvent(new Event("keydown"));
    expect(changes).toEqual([true, false]);
  });

  it("is idle while the page is hidden, whatever the input, and active once it shows again", () => {
    const doc = new FakeDocument();
    doc.hidden = true;
    const changes: boolean[] = [];
    const stop = watchIdle(doc, 1000, (idle) => changes.push(idle));
    expect(changes).toEqual([true]);
    doc.dispatchEvent(new Event("pointerdown"));
    vi.advanceTimersByTime(5000);
    expect(changes).toEqual([true]);
    doc.setHidden(false);
    expect(changes).toEqual([true, false]);
    vi.advanceTimersByTime(500);
    doc.setHidden(true);
    expect(changes).toEqual([true, false, true]);
    stop();
  });
});

describe("holding toast timers", () => {
  const toast = (id: string, autoClose?: number | boolean): NotificationData =>
    autoClose === undefined ? { id, message: id } : { id, message: id, autoClose };

  it("stops running timers and gives each toast its own setting back", () => {
    const held: HeldTimers = new Map();
    const list = [toast("default"), toast("long", 1_000_000_000), toast("sticky", false), toast("short", 500)];
    expect(needsHold(list, held)).toBe(true);
    const holding = holdTimers(list, held);
    expect(holding.map((n) => n.autoClose)).toEqual([false, false, false, false]);
    expect(needsHold(holding, held)).toBe(false);

    // A toast that arrives while idle is held too; one that went away is forgotten.
    const later = [...holding.filter((n) => n.id !== "short"), toast("new", 3000)];
    expect(needsHold(later, held)).toBe(true);
    const released = releaseTimers(holdTimers(later, held), held);
    expect(released).toEqual([toast("default"), toast("long", 1_000_000_000), toast("sticky", false), toast("new", 3000)]);
    expect("autoClose" in released[0]!).toBe(false);
    expect(held.size).toBe(0);
  });
});
