import { describe, expect, it } from "vitest";
import brand from "../../../../branding/brand.json";
import { createI18n } from "../../i18n/i18n";
import type { OutputRecord, SegmentRecord } from "../types";
import {
  displayLabel, editedOutputs, equalsCurrent, firstLayout, frameMatrix, ledsPerMeter, maxLeds, monitorBox,
  previewColors, previewSessionId, readSideField, readStripField, recogniseSegments, saveProblem, seedSideCounts,
  segmentFor, sideBounds, type DisplayRecord, type LayoutMode, type WorkingLayout,
} from "./layout";

const NO_MAX = 9223372036854775807;
const output = (o: Partial<OutputRecord> & { caps?: OutputRecord["capabilities"] } = {}): OutputRecord => ({
  id: o.id ?? "strip",
  name: o.name ?? "Strip",
  leds_count: "leds_count" in o ? o.leds_count : 30,
  segments: o.segments ?? [],
  capabilities: { editable: true, min_total_leds: 10, max_total_leds: 290, ...o.caps },
});
const matrixSegment = (mode: "three" | "four", sides: number, horizontal: number, id = "frame"): SegmentRecord => ({
  id,
  name: "Monitor Frame",
  segment_type: "Matrix",
  leds_count: mode === "three" ? 2 * sides + horizontal : 2 * sides + 2 * horizontal,
  matrix: frameMatrix(mode, { sides, horizontal })!,
});
const at = (m: { width: number; map: number[] }, row: number, col: number) => m.map[row * m.width + col];

describe("frame matrices", () => {
  it.each([
    // Three sides of 2 and 3: up the right, along the top from the right, down the left.
    ["three", 2, 3, { width: 5, height: 3, map: [-1, 4, 3, 2, -1, 5, -1, -1, -1, 1, 6, -1, -1, -1, 0] }],
    ["four", 1, 1, { width: 3, height: 3, map: [-1, 1, -1, 2, -1, 0, -1, 3, -1] }],
    ["four", 2, 2, { width: 4, height: 4, map: [-1, 3, 2, -1, 4, -1, -1, 1, 5, -1, -1, 0, -1, 6, 7, -1] }],
    ["three", 0, 2, { width: 4, height: 1, map: [-1, 1, 0, -1] }],
    ["three", 0, 0, null],
    ["three", -3, -1, null],
    ["four", 0, 5, null],
    ["four", 5, 0, null],
  ] as const)("%s sides of %i and %i", (mode, sides, horizontal, expected) => {
    expect(frameMatrix(mode, { sides, horizontal })).toEqual(expected);
  });

  it("places the 10/20 frames around the monitor", () => {
    const three = frameMatrix("three", { sides: 10, horizontal: 20 })!;
    expect([three.width, three.height]).toEqual([22, 11]);
    expect([at(three, 10, 21), at(three, 0, 20), at(three, 10, 0)]).toEqual([0, 10, 39]);
    expect([at(three, 0, 0), at(three, 0, 21)]).toEqual([-1, -1]);
    expect(three.map.slice(10 * 22 + 1, 10 * 22 + 21).every((v) => v === -1)).toBe(true);
    expect(three.map.filter((v) => v >= 0).sort((a, b) => a - b)).toEqual([...Array(40).keys()]);

    const four = frameMatrix("four", { sides: 10, horizontal: 20 })!;
    expect([four.width, four.height]).toEqual([22, 12]);
    expect([at(four, 0, 0), at(four, 0, 21), at(four, 11, 0), at(four, 11, 21)]).toEqual([-1, -1, -1, -1]);
    expect([at(four, 10, 21), at(four, 11, 1), at(four, 11, 20)]).toEqual([0, 40, 59]);
    expect(four.map.filter((v) => v >= 0).sort((a, b) => a - b)).toEqual([...Array(60).keys()]);
  });
});

describe("recognising an output's segments", () => {
  it.each([
    ["three", 1, 1],
    ["three", 2, 3],
    ["three", 14, 24],
    ["four", 1, 1],
    ["four", 10, 20],
    ["four", 3, 7],
  ] as const)("reads back the %s-sides frame of %i and %i", (mode, sides, horizontal) => {
    expect(recogniseSegments([matrixSegment(mode, sides, horizontal)])).toEqual({ mode, counts: { sides, horizontal } });
  });

  const three = matrixSegment("three", 3, 4);
  const lopsided = { ...three, matrix: { ...three.matrix!, map: three.matrix!.map.map((v) => (v === 0 ? -1 : v)) } };
  const grid = { width: 2, height: 4, map: [0, 1, 2, 3, 4, 5, 6, 7] };
  it.each<[string, SegmentRecord[] | undefined, ReturnType<typeof recogniseSegments>]>([
    ["one linear segment", [{ id: "a", name: "A", segment_type: "Linear", leds_count: 42 }], { mode: "single", count: 42 }],
    ["no segments", [], null],
    ["none at all", undefined, null],
    ["two segments", [three, { ...three, id: "b" }], null],
    ["a single LED", [{ id: "a", name: "A", segment_type: "Single", leds_count: 1 }], null],
    ["a matrix without a map", [{ id: "a", name: "A", segment_type: "Matrix", leds_count: 3 }], null],
    ["a frame with uneven sides", [lopsided], null],
    ["a matrix two wide", [{ id: "a", name: "A", segment_type: "Matrix", leds_count: 8, matrix: grid }], null],
    [
      "a top row without LEDs",
      [{ id: "a", name: "A", segment_type: "Matrix", leds_count: 4, matrix: { width: 3, height: 3, map: [-1, -1, -1, 0, -1, 1, 2, -1, 3] } }],
      null,
    ],
  ])("%s", (_, segments, expected) => {
    expect(recogniseSegments(segments)).toEqual(expected);
  });
});

describe("the first working layout", () => {
  it.each<[string, OutputRecord, WorkingLayout]>([
    ["a strip of the output's LEDs", output(), { mode: "single", singleCount: 30, sides: { sides: 20, horizontal: 30 } }],
    ["raised to the minimum", output({ leds_count: 5 }), { mode: "single", singleCount: 10, sides: { sides: 20, horizontal: 30 } }],
    ["held to the maximum", output({ leds_count: 500 }), { mode: "single", singleCount: 290, sides: { sides: 20, horizontal: 30 } }],
    ["the minimum when no count is given", output({ leds_count: undefined }), { mode: "single", singleCount: 10, sides: { sides: 20, horizontal: 30 } }],
    ["a quarter of a small maximum", output({ caps: { max_total_leds: 100 } }), { mode: "single", singleCount: 30, sides: { sides: 20, horizontal: 25 } }],
    ["one of each for a maximum of 0", output({ caps: { max_total_leds: 0, min_total_leds: 0 } }), { mode: "single", singleCount: 1, sides: { sides: 1, horizontal: 1 } }],
    [
      "no maximum: the preview ceiling",
      output({ leds_count: 70000, caps: { max_total_leds: NO_MAX, min_total_leds: 0 } }),
      { mode: "single", singleCount: 65536, sides: { sides: 20, horizontal: 30 } },
    ],
    [
      "the linear segment's length",
      output({ segments: [{ id: "all", name: "All", segment_type: "Linear", leds_count: 42 }] }),
      { mode: "single", singleCount: 42, sides: { sides: 20, horizontal: 30 } },
    ],
    [
      "a recognised frame",
      output({ leds_count: 52, segments: [matrixSegment("three", 14, 24)] }),
      { mode: "three", singleCount: 52, sides: { sides: 14, horizontal: 24 } },
    ],
  ])("%s", (_, o, expected) => {
    expect(firstLayout(o)).toEqual(expected);
  });
});

describe("seeding side counts", () => {
  const screen = (d: Partial<DisplayRecord>): DisplayRecord => ({ index: 0, name: "", width: 1920, height: 1080, ...d });
  const mm = (width: number, height: number) => screen({ physical_width_mm: width, physical_height_mm: height });
  it.each<[string, "three" | "four", DisplayRecord | null, number, { sides: number; horizontal: number }]>([
    ["four, no display", "four", null, 100, { sides: 25, horizontal: 25 }],
    ["three, no display", "three", null, 290, { sides: 72, horizontal: 145 }],
    ["a display without a size counts as none", "four", screen({ width: 0 }), 100, { sides: 25, horizontal: 25 }],
    ["the smallest limit", "three", null, 1, { sides: 1, horizontal: 1 }],
    ["no maximum: the preview ceiling", "four", null, NO_MAX, { sides: 16384, horizontal: 16384 }],
    ["millimetres, within the limit", "three", mm(600, 340), 290, { sides: 14, horizontal: 24 }],
    ["the physical size before the reported one", "three", { ...mm(600, 340), width_mm: 10, height_mm: 10 }, 290, { sides: 14, horizontal: 24 }],
    ["the reported size", "four", screen({ width_mm: 508, height_mm: 286 }), 290, { sides: 11, horizontal: 20 }],
    ["the aspect, three sides", "three", screen({}), 290, { sides: 77, horizontal: 136 }],
    ["the aspect, four sides", "four", screen({}), 100, { sides: 18, horizontal: 32 }],
    ["an unknown physical height falls back to the aspect", "four", screen({ width_mm: 508 }), 100, { sides: 18, horizontal: 32 }],
    // 24 + 2 x 14 = 52 over 40: scaled to 18 and 10, then the top grows to fill.
    ["scaled into the limit", "three", mm(600, 340), 40, { sides: 10, horizontal: 20 }],
    ["scaled, four sides", "four", mm(600, 340), 50, { sides: 9, horizontal: 16 }],
    // 50 after scaling; one more LED on either pair would make 52.
    ["the loop ends when nothing fits", "four", mm(600, 340), 51, { sides: 9, horizontal: 16 }],
    // Portrait: the sides are the longer pair, and only they may grow.
    ["a portrait monitor", "three", mm(340, 600), 40, { sides: 15, horizontal: 9 }],
  ])("%s", (_, mode, display, max, expected) => {
    expect(seedSideCounts(mode, display, max, 40)).toEqual(expected);
  });
});

describe("bounds and typed values", () => {
  it.each<["three" | "four", number, number, number, { sides: number; horizontal: number }]>([
    ["three", 14, 24, 290, { sides: 133, horizontal: 262 }],
    ["four", 25, 25, 100, { sides: 25, horizontal: 25 }],
    ["four", 10, 20, 100, { sides: 30, horizontal: 40 }],
    ["three", 1, 1, 3, { sides: 1, horizontal: 1 }],
    ["four", 5, 5, 0, { sides: 1, horizontal: 1 }],
  ])("%s sides of %i and %i within %i", (mode, sides, horizontal, max, expected) => {
    expect(sideBounds(mode, { sides, horizontal }, max)).toEqual(expected);
  });

  it.each([
    ["12.6", 13],
    ["999", 20],
    ["0", 1],
    ["-4", 1],
    ["abc", 1],
    ["", 1],
    ["Infinity", 1],
  ])("a side count typed as %j reads %i", (text, expected) => {
    expect(readSideField(text, 20)).toBe(expected);
  });

  it.each([
    ["12.4", 12],
    ["5", 10],
    ["1e9", 290],
    ["abc", null],
    ["  ", null],
  ])("a strip length typed as %j reads %j", (text, expected) => {
    expect(readStripField(text, 10, 290)).toBe(expected);
  });

  it.each([
    [NO_MAX, 65536],
    [18446744073709551615, 65536],
    [290, 290],
    [undefined, 65536],
  ])("a maximum of %s is used as %i", (max, expected) => {
    expect(maxLeds(output({ caps: { max_total_leds: max } }))).toBe(expected);
  });
});

describe("preview frames", () => {
  const R = { r: 26, g: 0, b: 0 };
  const G = { r: 0, g: 26, b: 0 };
  const O = { r: 26, g: 17, b: 0 };
  const B = { r: 0, g: 14, b: 26 };
  const P = { r: 16, g: 10, b: 26 };
  const layout = (mode: LayoutMode, singleCount: number, sides = 1, horizontal = 1): WorkingLayout => ({
    mode,
    singleCount,
    sides: { sides, horizontal },
  });
  it.each([
    ["a strip of 0", layout("single", 0), null],
    ["a strip of 1", layout("single", 1), [R]],
    ["a strip of 2", layout("single", 2), [R, R]],
    ["a strip of 5", layout("single", 5), [R, G, G, G, R]],
    ["three sides of 2 and 3", layout("three", 0, 2, 3), [R, R, O, G, O, B, B]],
    ["four sides of 1 and 1", layout("four", 0, 1, 1), [R, O, B, P]],
    ["four sides of 3 and 2", layout("four", 0, 3, 2), [R, G, R, O, O, B, G, B, P, P]],
    ["three sides without LEDs", layout("three", 0, 0, 0), null],
  ])("%s", (_, l, expected) => {
    expect(previewColors(l)).toEqual(expected);
  });
});

describe("saving", () => {
  const linear = (n: number): SegmentRecord => ({ id: "all", name: "All", segment_type: "Linear", leds_count: n });
  const three = (sides: number, horizontal: number): WorkingLayout => ({ mode: "three", singleCount: 30, sides: { sides, horizontal } });
  const changedCell = (() => {
    const s = matrixSegment("three", 2, 3);
    return { ...s, matrix: { ...s.matrix!, map: s.matrix!.map.map((v) => (v === 4 ? 7 : v === 7 ? 4 : v)) } };
  })();
  it.each<[string, WorkingLayout, SegmentRecord[], boolean]>([
    ["the same strip", { mode: "single", singleCount: 30, sides: { sides: 1, horizontal: 1 } }, [linear(30)], true],
    ["a longer strip", { mode: "single", singleCount: 31, sides: { sides: 1, horizontal: 1 } }, [linear(30)], false],
    ["a strip over two segments", { mode: "single", singleCount: 30, sides: { sides: 1, horizontal: 1 } }, [linear(15), { ...linear(15), id: "b" }], false],
    ["a strip where a frame is", { mode: "single", singleCount: 7, sides: { sides: 2, horizontal: 3 } }, [matrixSegment("three", 2, 3)], false],
    ["the same frame", three(2, 3), [matrixSegment("three", 2, 3)], true],
    ["other counts", three(2, 4), [matrixSegment("three", 2, 3)], false],
    ["four sides where three are", { ...three(2, 3), mode: "four" }, [matrixSegment("three", 2, 3)], false],
    ["a frame whose map differs in one cell", three(2, 3), [changedCell], false],
    ["a frame whose count differs", three(2, 3), [{ ...matrixSegment("three", 2, 3), leds_count: 8 }], false],
    ["a frame where a strip is", three(2, 3), [linear(7)], false],
    ["no segments", three(2, 3), [], false],
  ])("%s", (_, layout, segments, expected) => {
    expect(equalsCurrent(layout, output({ segments }))).toBe(expected);
  });

  it("sends one segment under the output's first segment id, else its own", () => {
    const strip: WorkingLayout = { mode: "single", singleCount: 12, sides: { sides: 2, horizontal: 3 } };
    expect(segmentFor(output({ id: "o1", name: "Desk" }), strip)).toEqual({
      id: "single-o1",
      name: "Desk",
      segment_type: "Linear",
      leds_count: 12,
    });
    expect(segmentFor(output({ segments: [linear(30), { ...linear(1), id: "b" }] }), strip)?.id).toBe("all");
    const frame: WorkingLayout = { ...strip, mode: "four" };
    expect(segmentFor(output({ id: "o1" }), frame)).toEqual({
      id: "sides-o1",
      name: "Monitor Frame",
      segment_type: "Matrix",
      leds_count: 10,
      matrix: frameMatrix("four", { sides: 2, horizontal: 3 }),
    });
    expect(segmentFor(output(), { ...frame, sides: { sides: 0, horizontal: 3 } })).toBeNull();
  });

  it("stops at the first output outside its limits, with the toast's text", async () => {
    const i18n = await createI18n("en-US");
    const strip = (singleCount: number): WorkingLayout => ({ mode: "single", singleCount, sides: { sides: 1, horizontal: 1 } });
    const text = (edits: Parameters<typeof saveProblem>[0]) => {
      const p = saveProblem(edits);
      return p && i18n.t(p.key, p.values);
    };
    const a = output({ name: "Left" });
    const b = output({ name: "Right", caps: { max_total_leds: NO_MAX, min_total_leds: 0 } });
    expect(text([{ output: a, layout: strip(291) }])).toBe("Left total LEDs (291) exceeds limit (290)");
    expect(text([{ output: a, layout: three(1, 1) }])).toBe("Left total LEDs (3) is below minimum requirement (10)");
    expect(text([{ output: a, layout: strip(290) }, { output: b, layout: strip(65537) }])).toBe(
      "Right total LEDs (65537) exceeds limit (65536)",
    );
    expect(text([{ output: a, layout: strip(10) }, { output: b, layout: strip(65536) }])).toBeNull();
  });
});

describe("edited outputs", () => {
  const a = output({ id: "a" });
  const fixed = output({ id: "fixed", caps: { editable: false } });
  const b = output({ id: "b" });
  it.each<[string | undefined, string[]]>([
    [undefined, ["a", "b"]],
    ["b", ["b"]],
    ["fixed", ["a"]],
    ["gone", ["a"]],
  ])("with the output id %s", (id, expected) => {
    expect(editedOutputs([fixed, a, b], id).map((o) => o.id)).toEqual(expected);
  });
  it("are none without editable outputs", () => {
    expect(editedOutputs([fixed], undefined)).toEqual([]);
    expect(editedOutputs(undefined, "a")).toEqual([]);
  });
});

describe("small rules", () => {
  it("takes LEDs per metre from the brand, else 60", () => {
    expect(ledsPerMeter(brand)).toBe(40);
    const of = (v: unknown) => ledsPerMeter({ device: { hid: { defaultLedsPerMeter: v } } });
    expect([of(40.9), of(0), of(-1), of("40"), of(Number.NaN), of(Infinity), ledsPerMeter({})]).toEqual([40, 60, 60, 60, 60, 60, 60]);
  });

  it("names sessions by a random UUID, else by time and eight random characters", () => {
    expect(previewSessionId({ randomUUID: () => "uuid-1" })).toBe("uuid-1");
    const fallback = previewSessionId({}, () => 1700000000000);
    expect(fallback).toMatch(/^preview-1700000000000-[0-9a-z]{8}$/);
    const refused = previewSessionId({ randomUUID: () => { throw new Error("insecure"); } }, () => 5, () => 0.5);
    expect(refused).toBe("preview-5-iiiiiiii");
  });

  it.each<[DisplayRecord, { label: string; description: string }]>([
    [{ index: 0, name: "DP-1", width: 1920, height: 1080, physical_width_mm: 508, physical_height_mm: 286 }, { label: "DP-1", description: '1920x1080 - 23.0"' }],
    [{ index: 1, name: "", width: 2560, height: 1440 }, { label: "Display 2", description: "2560x1440" }],
  ])("labels a display", (display, expected) => {
    expect(displayLabel(display)).toEqual(expected);
  });

  it.each<[DisplayRecord | null, { width: number; height: number }]>([
    [{ index: 0, width: 1920, height: 1080 }, { width: 260, height: 146.25 }],
    [{ index: 0, width: 1080, height: 1920 }, { width: 112.5, height: 200 }],
    [null, { width: 260, height: 146.25 }],
  ])("draws the monitor in its aspect", (display, expected) => {
    expect(monitorBox(display)).toEqual(expected);
  });
});
