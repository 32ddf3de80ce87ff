import { describe, expect, it } from "vitest";
import { cleanFavorites, orderByFavorites } from "./favorites";
import {
  canAddColor, canRemoveColor, colorListLimits, evaluateDependency, mergeEffectiveParams, paletteCells, paramSections,
  readColor, saneParam, valueText, type ParamDescription, type ParamValue,
} from "./params";
import { createCoalescedSender } from "./sender";
import type { DeviceRecord } from "./types";
import { cardEffectId, deviceTypeKey, flipAvailability, presetPicture, scopeView, serialLine } from "./view";

const text = (raw: string) => ({ raw });
const on = { effective_is_off: false };
const off = { effective_is_off: true };
const mode = (id: string | null, selected: string | null = id) => ({ effective_effect_id: id, selected_effect_id: selected });

describe("what a card and the detail header show", () => {
  it.each([
    ["a serial that differs from the port", { port: "COM3", serial_id: "ab-12" }, "AB-12"],
    ["a serial equal to the port", { port: "ab", serial_id: "ab" }, null],
    ["no serial", { port: "ab", serial_id: "" }, null],
  ])("serial line: %s", (_n, device, line) => expect(serialLine(device as DeviceRecord, "en-US")).toBe(line));

  it("upper-cases the serial by the locale's rules", () => {
    expect(serialLine({ port: "p", serial_id: "id-i" }, "tr")).toBe("İD-İ");
  });

  it.each([
    ["Gpu", "device.type.Gpu"],
    ["HeadsetStand", "device.type.HeadsetStand"],
    ["Toaster", "device.type.Unknown"],
    [undefined, "device.type.Unknown"],
  ])("type %s reads %s", (type, key) => expect(deviceTypeKey(type)).toBe(key));

  it.each([
    ["Gpu", "/DeviceIcons/GPU.png"],
    ["MouseMat", "/DeviceIcons/mouse.png"],
    ["Monitor", "/DeviceIcons/Laptop.png"],
    [undefined, "/DeviceIcons/Unknown.png"],
    ["Toaster", null],
  ])("preset picture of %s", (type, path) => expect(presetPicture(type)).toBe(path));

  const out = (id: string, power: object, m: object, segments: object[] = []) => ({ id, name: id, power, mode: m, segments });
  it.each([
    ["the device's own effect", { power: on, mode: mode("rainbow"), outputs: [out("o", on, mode("wave"))] }, "rainbow"],
    ["an off device gives way to its first running output", { power: off, mode: mode("rainbow"), outputs: [out("a", off, mode("x")), out("b", on, mode("wave"))] }, "wave"],
    ["then the first running segment", { power: off, mode: mode(null), outputs: [out("a", on, mode(null), [{ id: "s1", name: "", power: off, mode: mode("q") }, { id: "s2", name: "", power: on, mode: mode("fire") }])] }, "fire"],
    ["nothing running", { power: off, mode: mode("rainbow"), outputs: [] }, null],
  ])("card effect: %s", (_n, fields, id) => expect(cardEffectId({ port: "p", ...fields } as DeviceRecord)).toBe(id));
});

const strip: DeviceRecord = {
  port: "p",
  mode: mode("rainbow"),
  brightness: { effective_value: 70 },
  power: on,
  outputs: [
    {
      id: "o",
      name: "o",
      output_type: "Linear",
      mode: mode("rainbow", null),
      power: on,
      segments: [{ id: "s", name: "s", segment_type: "Linear", mode: mode("rainbow", null), brightness: { effective_value: 70, is_following: true }, power: off }],
    },
    { id: "m", name: "m", output_type: "Matrix", segments: [], mode: mode("wave") },
    { id: "single", name: "x", output_type: "Single", segments: [{ id: "one", name: "", segment_type: "Single" }] },
  ],
};

describe("the scope's state", () => {
  it.each([
    ["device", { port: "p" }, { kind: "device", inheriting: false, off: false, brightness: 70, following: false }],
    ["segment following its parent", { port: "p", outputId: "o", segmentId: "s" }, { kind: "segment", inheriting: true, off: true, brightness: 70, following: true }],
    ["output with its own effect and no brightness", { port: "p", outputId: "m" }, { kind: "output", inheriting: false, off: false, brightness: 100, following: false }],
    ["an unknown segment falls back to the output", { port: "p", outputId: "o", segmentId: "zz" }, { kind: "output", inheriting: true }],
  ])("%s", (_n, scope, expected) => expect(scopeView(strip, scope)).toMatchObject(expected));

  it.each([
    ["the device over all outputs", { port: "p" }, { horizontal: true, vertical: true }],
    ["a linear output", { port: "p", outputId: "o" }, { horizontal: true, vertical: false }],
    ["a matrix output without segments", { port: "p", outputId: "m" }, { horizontal: true, vertical: true }],
    ["a linear segment", { port: "p", outputId: "o", segmentId: "s" }, { horizontal: true, vertical: false }],
    ["a single-LED output", { port: "p", outputId: "single" }, { horizontal: false, vertical: false }],
  ])("flips of %s", (_n, scope, flips) => expect(flipAvailability(strip, scope)).toEqual(flips));
});

describe("favourites", () => {
  it.each([
    ["repeats, blanks and non-strings", JSON.stringify(["wave", " wave ", "", 7, "  ", "fire"]), ["wave", "fire"]],
    ["an object", JSON.stringify({ a: 1 }), []],
    ["unreadable text", "[oops", []],
    ["nothing stored", null, []],
  ])("reading %s", (_n, stored, list) => expect(cleanFavorites(stored)).toEqual(list));

  it("puts favourites first and keeps each group in list order", () => {
    const effects = ["a", "b", "c", "d"].map((id) => ({ id }));
    expect(orderByFavorites(effects, ["d", "b"]).map((e) => e.id)).toEqual(["b", "d", "a", "c"]);
  });
});

// A send whose answer the test gives by hand.
function manualSend() {
  const sent: unknown[] = [];
  const answers: { resolve: () => void; reject: (e: unknown) => void }[] = [];
  const send = (v: unknown) => {
    sent.push(v);
    return new Promise<void>((resolve, reject) => answers.push({ resolve, reject }));
  };
  const settle = async (ok = true) => {
    const a = answers.shift()!;
    if (ok) a.resolve();
    else a.reject(new Error("no"));
    for (let i = 0; i < 5; i++) await Promise.resolve();
  };
  return { sent, send, settle, open: () => answers.length };
}

describe("the coalesced sender", () => {
  it("keeps one request in flight and only the newest value waiting", async () => {
    const m = manualSend();
    const s = createCoalescedSender<number>(m.send);
    s.schedule(1);
    s.schedule(2);
    s.schedule(3);
    expect(m.sent).toEqual([1]);
    await m.settle();
    expect(m.sent).toEqual([1, 3]);
    await m.settle();
    expect(m.open()).toBe(0);
  });

  it("drops a value equal to the last one sent, unless forced", async () => {
    const m = manualSend();
    const s = createCoalescedSender<{ key: string; value: number[] }>(m.send, {
      equal: (a, b) => a.key === b.key && a.value.every((x, i) => x === b.value[i]),
    });
    s.schedule({ key: "band", value: [1, 2] });
    await m.settle();
    s.schedule({ key: "band", value: [1, 2] });
    expect(m.sent).toHaveLength(1);
    s.schedule({ key: "other", value: [1, 2] });
    await m.settle();
    s.schedule({ key: "other", value: [1, 2] }, { force: true });
    expect(m.sent).toHaveLength(3);
  });

  it("reports a failure and goes on with the waiting value; a failed value is not taken as sent", async () => {
    const m = manualSend();
    const errors: unknown[] = [];
    const s = createCoalescedSender<number>(m.send, { onError: (_e, v) => errors.push(v) });
    s.schedule(5);
    s.schedule(6);
    await m.settle(false);
    expect(errors).toEqual([5]);
    expect(m.sent).toEqual([5, 6]);
    await m.settle();
    s.schedule(5);
    expect(m.sent).toEqual([5, 6, 5]);
  });

  it("cancel drops the waiting value but not the request in flight", async () => {
    const m = manualSend();
    const s = createCoalescedSender<number>(m.send);
    s.schedule(1);
    s.schedule(2);
    s.cancel();
    await m.settle();
    expect(m.sent).toEqual([1]);
  });
});

const toggle: ParamDescription = { key: "on", label: text("On"), type: "toggle", default: false };
const speed: ParamDescription = { key: "speed", label: text("Speed"), type: "slider", min: 0, max: 10, step: 1, default: 3 };
const word: ParamDescription = { key: "word", label: text("W"), type: "color", default: "#fff" };
const dep = (d: object): ParamDescription => ({ ...speed, key: "dep", dependency: d });

describe("the dependency rule", () => {
  const params = [toggle, speed, word];
  const values = (entries: [string, ParamValue][]) => new Map(entries.map(([k, v]) => [`fx:${k}`, v]));
  it.each([
    ["no dependency", undefined, [], true, false],
    ["no key, hide", { behavior: "hide" }, [], false, false],
    ["no key, disable", { behavior: "disable" }, [], true, true],
    ["no key, another behaviour", { behavior: "blink" }, [], true, false],
    ["a key no parameter has", { key: "ghost", equals: 1, behavior: "hide" }, [], true, false],
    ["a toggle off (default) with equals 1, hide", { key: "on", equals: 1, behavior: "hide" }, [], false, false],
    ["a toggle off with equals 1, disable", { key: "on", equals: 1, behavior: "disable" }, [], true, true],
    ["a toggle committed on", { key: "on", equals: 1, behavior: "hide" }, [["on", true]], true, false],
    ["notEquals holding the value", { key: "speed", notEquals: 3, behavior: "hide" }, [], false, false],
    ["notEquals with another value", { key: "speed", notEquals: 3, behavior: "hide" }, [["speed", 4]], true, false],
    ["equals within 2^-52 holds", { key: "speed", equals: 0.3, behavior: "hide" }, [["speed", 0.1 + 0.2]], true, false],
    ["equals with a value off by more", { key: "speed", equals: 0.3, behavior: "hide" }, [["speed", 0.31]], false, false],
    ["a string source never hides", { key: "word", equals: 1, behavior: "hide" }, [], true, false],
    ["a list source never hides", { key: "word", equals: 1, behavior: "hide" }, [["word", ["#fff"]]], true, false],
  ] as [string, object | undefined, [string, ParamValue][], boolean, boolean][])("%s", (_n, d, entries, visible, disabled) => {
    const p = d ? dep(d) : speed;
    expect(evaluateDependency(p, [...params, p], values(entries), "fx")).toEqual({ visible, disabled });
  });

  it("starts a section where the group changes and skips hidden parameters", () => {
    const g = (key: string, group?: string, d?: object): ParamDescription => ({ ...speed, key, group: group ? text(group) : undefined, dependency: d as never });
    const list = [g("a", "Look"), g("b", "Look"), g("hidden", "Motion", { behavior: "hide" }), g("c", "Look"), g("d"), g("e", "Motion")];
    const sections = paramSections(list, new Map(), "fx").map((s) => s.map((x) => x.param.key));
    expect(sections).toEqual([["a", "b", "c"], ["d"], ["e"]]);
  });
});

describe("value texts", () => {
  const opts = (n: number) => Array.from({ length: n }, (_, i) => ({ label: text(`o${i}`), value: i }));
  it.each([
    ["step 0.5", { ...speed, step: 0.5 }, 2.6, "2.6"],
    ["step 1", speed, 2.6, "3"],
    ["a range, low first", { ...speed, type: "range-slider", default: [0, 1] }, [7, 2.4], "2 - 7"],
    ["a range with step 0.5", { ...speed, type: "range-slider", step: 0.5, default: [0, 1] }, [1, 2], "1.0 - 2.0"],
    ["one option", { key: "s", label: text("S"), type: "select", options: opts(1), default: 0 }, 0, "1 option"],
    ["three options", { key: "s", label: text("S"), type: "select", options: opts(3), default: 0 }, 0, "3 options"],
    ["a step of 0 is read as 1", { ...speed, step: 0 }, 2.6, "3"],
  ] as [string, ParamDescription, unknown, string][])("%s", (_n, p, v, shown) => expect(valueText(p, v)).toBe(shown));
});

describe("slider numbers Core passes on unchecked", () => {
  it.each([
    ["step 0", { min: 0, max: 10, step: 0, default: 5 }, { min: 0, max: 10, step: 1, default: 5 }],
    ["a negative step", { min: 0, max: 10, step: -2, default: 5 }, { min: 0, max: 10, step: 1, default: 5 }],
    ["min above max", { min: 10, max: 0, step: 1, default: 3 }, { min: 0, max: 10, step: 1, default: 3 }],
    ["nulls for non-finite numbers", { min: null, max: null, step: null, default: null }, { min: 0, max: 100, step: 1, default: 0 }],
    ["a null default is the min", { min: 20, max: 30, step: 1, default: null }, { min: 20, max: 30, step: 1, default: 20 }],
  ])("%s", (_n, fields, expected) => {
    expect(saneParam({ key: "k", label: text("K"), type: "slider", ...fields } as never)).toMatchObject(expected);
  });

  it("orders a range's default and reads nulls in it", () => {
    const p = saneParam({ key: "r", label: text("R"), type: "range-slider", min: 50, max: 0, step: 0, default: [40, null] } as never);
    expect(p).toMatchObject({ min: 0, max: 50, step: 1, default: [40, 50] });
  });
});

describe("colours", () => {
  it.each([
    ["six digits without #", "ff8800", "#ff8800"],
    ["blanks around", "  #00FF00 ", "#00FF00"],
    ["empty", "", "#ffffff"],
    ["not a colour", "banana", "#ffffff"],
    ["functional notation", "rgb(1, 2, 3)", "rgb(1, 2, 3)"],
    ["not text", 7, "#ffffff"],
  ])("reads %s", (_n, input, color) => expect(readColor(input)).toBe(color));

  it("lays out 61 palette cells in rows of 5 to 9, white in the middle, the middle row from cyan to red", () => {
    const cells = paletteCells();
    expect(cells).toHaveLength(61);
    const rows = [-4, -3, -2, -1, 0, 1, 2, 3, 4].map((r) => cells.filter((c) => c.row === r).map((c) => c.color));
    expect(rows.map((r) => r.length)).toEqual([5, 6, 7, 8, 9, 8, 7, 6, 5]);
    expect(rows[4]).toEqual(["#00ffff", "#40ffff", "#80ffff", "#bfffff", "#ffffff", "#ffbfbf", "#ff8080", "#ff4040", "#ff0000"]);
    expect(new Set(cells.map((c) => c.color)).size).toBe(61);
  });

  it.each([
    ["fixedCount 3", { fixedCount: 3, maxCount: 9 }, 3, true, false, false],
    ["maxCount 4 with four colours", { maxCount: 4 }, 4, true, false, true],
    ["maxCount 4 with three colours", { maxCount: 4 }, 3, true, true, true],
    ["at minCount", { minCount: 2 }, 2, true, true, false],
    ["no limits, empty", {}, 0, true, true, false],
    ["disabled", {}, 2, false, false, false],
  ])("colour list %s", (_n, p, length, enabled, add, remove) => {
    const limits = colorListLimits(p);
    expect([canAddColor(limits, length, enabled), canRemoveColor(limits, length, enabled)]).toEqual([add, remove]);
  });
});

describe("values from Core", () => {
  it("takes only the forms the controls can hold, under the running effect", () => {
    const start = new Map<string, ParamValue>([["fx:keep", 1]]);
    const next = mergeEffectiveParams(start, "fx", { a: 1, b: [1, 2], c: ["#fff"], d: [], e: [1, 2, 3], f: { x: 1 }, g: null, keep: 2 });
    expect(Object.fromEntries(next)).toEqual({ "fx:keep": 2, "fx:a": 1, "fx:b": [1, 2], "fx:c": ["#fff"], "fx:d": [] });
    expect(mergeEffectiveParams(start, null, { a: 1 })).toEqual(start);
  });
});
