// The rules of the LED layout editor: a working layout per output (a strip, or a frame on three or
// four sides of a monitor), its frame matrix, how an output's segments are read back into one, the
// first counts from a monitor's size, the bounds of every control, the preview colours, and the one
// segment a save sends.
import type { OutputRecord, SegmentRecord } from "../types";

export type LayoutMode = "single" | "three" | "four";
export interface SideCounts {
  // LEDs on the left side and on the right side, each.
  sides: number;
  // LEDs on the top (and on the bottom for four sides).
  horizontal: number;
}
export interface WorkingLayout {
  mode: LayoutMode;
  singleCount: number;
  sides: SideCounts;
}
export interface FrameMatrix {
  width: number;
  height: number;
  map: number[];
}
export interface Rgb {
  r: number;
  g: number;
  b: number;
}
export interface DisplayRecord {
  index: number;
  name?: string;
  width?: number;
  height?: number;
  width_mm?: number;
  height_mm?: number;
  physical_width_mm?: number;
  physical_height_mm?: number;
}
export interface SegmentToSend {
  id: string;
  name: string;
  segment_type: "Linear" | "Matrix";
  leds_count: number;
  matrix?: FrameMatrix;
}

// The most LEDs Core previews. Outputs without a maximum report one far beyond what a number of
// the page holds exactly (2^63 - 1); every bound, seed, badge and check uses this ceiling instead.
export const MAX_EDITOR_LEDS = 65_536;

const isNumber = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

// The output's maximum as the editor uses it: Core's, held to the preview ceiling.
export function maxLeds(output: OutputRecord): number {
  const max = output.capabilities?.max_total_leds;
  if (typeof max !== "number" || Number.isNaN(max)) return MAX_EDITOR_LEDS;
  return Math.max(0, Math.min(Math.floor(max), MAX_EDITOR_LEDS));
}

export function minLeds(output: OutputRecord): number {
  const min = output.capabilities?.min_total_leds;
  return isNumber(min) ? Math.min(Math.max(0, min), MAX_EDITOR_LEDS) : 0;
}

export function layoutTotal(layout: WorkingLayout): number {
  const { sides, horizontal } = layout.sides;
  if (layout.mode === "single") return layout.singleCount;
  return layout.mode === "three" ? 2 * sides + horizontal : 2 * sides + 2 * horizontal;
}

// Cells hold the LED index along the chain, -1 where there is none. The chain runs up the right
// side, right to left along the top, down the left side and (four sides) left to right along the
// bottom.
export function frameMatrix(mode: LayoutMode, counts: SideCounts): FrameMatrix | null {
  if (mode === "single") return null;
  const s = Math.max(0, counts.sides);
  const h = Math.max(0, counts.horizontal);
  const four = mode === "four";
  if (four ? s === 0 || h === 0 : s === 0 && h === 0) return null;
  const width = h + 2;
  const height = four ? s + 2 : s + 1;
  const map = new Array<number>(width * height).fill(-1);
  const set = (row: number, col: number, led: number) => (map[row * width + col] = led);
  let led = 0;
  for (let row = s; row >= 1; row--) set(row, width - 1, led++);
  for (let col = h; col >= 1; col--) set(0, col, led++);
  for (let row = 1; row <= s; row++) set(row, 0, led++);
  if (four) for (let col = 1; col <= h; col++) set(height - 1, col, led++);
  return { width, height, map };
}

type Recognised = { mode: "single"; count: number } | { mode: "three" | "four"; counts: SideCounts } | null;

// The layout a single segment describes, or null when it is none of the editor's.
export function recogniseSegments(segments: readonly SegmentRecord[] | undefined): Recognised {
  if (!segments || segments.length !== 1) return null;
  const [segment] = segments;
  if (segment.segment_type === "Linear") return { mode: "single", count: Number(segment.leds_count) };
  const matrix = segment.matrix;
  if (segment.segment_type !== "Matrix" || !matrix || !Array.isArray(matrix.map)) return null;
  const w = matrix.width;
  const r = matrix.height;
  if (!Number.isInteger(w) || !Number.isInteger(r) || w < 3 || r < 2) return null;
  const led = (row: number, col: number) => {
    const v = matrix.map[row * w + col];
    return typeof v === "number" && v >= 0;
  };
  const count = (cells: [number, number][]) => cells.filter(([row, col]) => led(row, col)).length;
  const range = (from: number, to: number) => Array.from({ length: Math.max(0, to - from + 1) }, (_, i) => from + i);
  const top = count(range(1, w - 2).map((c) => [0, c]));
  if (r >= 3 && !led(r - 1, 0) && !led(r - 1, w - 1)) {
    const bottom = count(range(1, w - 2).map((c) => [r - 1, c]));
    const left = count(range(1, r - 2).map((row) => [row, 0]));
    const right = count(range(1, r - 2).map((row) => [row, w - 1]));
    if (bottom > 0 && top === bottom && left === right && left > 0) {
      return { mode: "four", counts: { sides: left, horizontal: top } };
    }
  }
  const left = count(range(1, r - 1).map((row) => [row, 0]));
  const right = count(range(1, r - 1).map((row) => [row, w - 1]));
  if (top > 0 && left === right && left > 0) return { mode: "three", counts: { sides: left, horizontal: top } };
  return null;
}

const clamp = (v: number, lo: number, hi: number) => Math.min(Math.max(v, lo), hi);

// The layout the editor starts from: what the output's segments say, else a strip of its LEDs.
export function firstLayout(output: OutputRecord): WorkingLayout {
  const recognised = recogniseSegments(output.segments);
  const m = Math.max(1, maxLeds(output));
  const min = minLeds(output);
  const length = recognised?.mode === "single" ? recognised.count : Number(output.leds_count);
  const singleCount = isNumber(length) ? clamp(Math.round(length), min, m) : Math.min(min, m);
  const quarter = Math.floor(m / 4);
  const sides =
    recognised && recognised.mode !== "single"
      ? recognised.counts
      : { sides: Math.max(1, Math.min(quarter, 20)), horizontal: Math.max(1, Math.min(quarter, 30)) };
  return { mode: recognised?.mode ?? "single", singleCount, sides };
}

export function ledsPerMeter(brand: { device?: { hid?: { defaultLedsPerMeter?: unknown } } }): number {
  const v = brand.device?.hid?.defaultLedsPerMeter;
  return isNumber(v) && v >= 1 ? Math.floor(v) : 60;
}

// A display's physical size in millimetres, or null when it is not known.
export function physicalSize(display: DisplayRecord): { width: number; height: number } | null {
  const pick = (...values: (number | undefined)[]) => values.find((v) => isNumber(v) && v > 0);
  const width = pick(display.physical_width_mm, display.width_mm);
  const height = pick(display.physical_height_mm, display.height_mm);
  return width !== undefined && height !== undefined ? { width, height } : null;
}

const sidesTotal = (mode: "three" | "four", s: number, h: number) => (mode === "three" ? 2 * s + h : 2 * s + 2 * h);

// First side counts for a frame around the display, within the output's maximum.
export function seedSideCounts(
  mode: "three" | "four",
  display: DisplayRecord | null | undefined,
  maxTotal: number,
  perMeter: number,
): SideCounts {
  const n = Math.max(2, Math.floor(Math.min(maxTotal, MAX_EDITOR_LEDS)));
  const pw = display?.width ?? 0;
  const ph = display?.height ?? 0;
  if (!display || !(pw > 0) || !(ph > 0)) {
    if (mode === "three") {
      const horizontal = Math.max(1, Math.floor(n / 2));
      return { sides: Math.max(1, Math.floor((n - horizontal) / 2)), horizontal };
    }
    const each = Math.max(1, Math.floor(n / 4));
    return { sides: each, horizontal: each };
  }
  let h: number;
  let s: number;
  const mm = physicalSize(display);
  if (mm) {
    h = Math.max(1, Math.round((mm.width / 1000) * perMeter));
    s = Math.max(1, Math.round((mm.height / 1000) * perMeter));
  } else {
    const aspect = Math.max(1, pw) / Math.max(1, ph);
    const side = mode === "three" ? n / (aspect + 2) : n / 2 / (aspect + 1);
    h = Math.max(1, Math.round(aspect * side));
    s = Math.max(1, Math.round(side));
  }
  const total = sidesTotal(mode, s, h);
  if (total > n) {
    const scale = n / total;
    h = Math.max(1, Math.floor(h * scale));
    s = Math.max(1, Math.floor(s * scale));
    while (sidesTotal(mode, s, h) < n) {
      if (h >= s && sidesTotal(mode, s, h + 1) <= n) h++;
      else if (sidesTotal(mode, s + 1, h) <= n) s++;
      else break;
    }
  }
  return { sides: s, horizontal: h };
}

// Upper bounds of the side controls, so that the other count still fits the maximum.
export function sideBounds(mode: "three" | "four", counts: SideCounts, maxTotal: number): SideCounts {
  const x = maxTotal;
  if (mode === "three") {
    return {
      sides: Math.max(1, Math.floor((x - counts.horizontal) / 2)),
      horizontal: Math.max(1, x - 2 * counts.sides),
    };
  }
  return {
    sides: Math.max(1, Math.floor((x - 2 * counts.horizontal) / 2)),
    horizontal: Math.max(1, Math.floor((x - 2 * counts.sides) / 2)),
  };
}

// A typed strip length: rounded into the bounds; null (ignored) when it is not a number.
export function readStripField(text: string, min: number, max: number): number | null {
  if (!text.trim()) return null;
  const v = Number(text);
  return Number.isFinite(v) ? clamp(Math.round(v), min, max) : null;
}

// A typed side count: rounded into 1..bound; anything that is not a finite number gives 1.
export function readSideField(text: string, bound: number): number {
  const v = text.trim() ? Number(text) : NaN;
  return Number.isFinite(v) ? clamp(Math.round(v), 1, Math.max(1, bound)) : 1;
}

// The full colours at a tenth, rounded half up.
const dim = (r: number, g: number, b: number): Rgb => ({
  r: Math.floor(r * 0.1 + 0.5),
  g: Math.floor(g * 0.1 + 0.5),
  b: Math.floor(b * 0.1 + 0.5),
});
export const PREVIEW_COLORS = {
  red: dim(255, 0, 0),
  green: dim(0, 255, 0),
  orange: dim(255, 165, 0),
  blue: dim(0, 136, 255),
  purple: dim(160, 96, 255),
  black: { r: 0, g: 0, b: 0 },
} as const;

// What the LEDs show while editing: green LEDs with the ends of each run marked, so the user sees
// where the strip (or each side) starts and stops. None when there is nothing to light.
export function previewColors(layout: WorkingLayout): Rgb[] | null {
  const { red, green, orange, blue, purple } = PREVIEW_COLORS;
  if (layout.mode === "single") {
    const n = Math.max(0, layout.singleCount);
    if (n === 0) return null;
    if (n === 1) return [red];
    return [red, ...new Array<Rgb>(n - 2).fill(green), red];
  }
  const s = Math.max(0, layout.sides.sides);
  const h = Math.max(0, layout.sides.horizontal);
  const runs: [number, Rgb][] = [
    [s, red],
    [h, orange],
    [s, blue],
  ];
  if (layout.mode === "four") runs.push([h, purple]);
  const total = runs.reduce((sum, [n]) => sum + n, 0);
  if (total === 0) return null;
  const colors = new Array<Rgb>(total).fill(green);
  let start = 0;
  for (const [n, color] of runs) {
    if (n > 0) {
      colors[start] = color;
      colors[start + n - 1] = color;
    }
    start += n;
  }
  return colors;
}

export function sameColors(a: readonly Rgb[] | null, b: readonly Rgb[] | null): boolean {
  if (a === null || b === null) return a === b;
  return a.length === b.length && a.every((c, i) => c.r === b[i].r && c.g === b[i].g && c.b === b[i].b);
}

// Whether saving the working layout would change nothing in Core.
export function equalsCurrent(layout: WorkingLayout, output: OutputRecord): boolean {
  const segments = output.segments ?? [];
  if (segments.length !== 1) return false;
  const [segment] = segments;
  if (layout.mode === "single") return segment.segment_type === "Linear" && segment.leds_count === layout.singleCount;
  const frame = frameMatrix(layout.mode, layout.sides);
  const matrix = segment.matrix;
  if (segment.segment_type !== "Matrix" || !frame || !matrix) return false;
  return (
    segment.leds_count === layoutTotal(layout) &&
    matrix.width === frame.width &&
    matrix.height === frame.height &&
    Array.isArray(matrix.map) &&
    matrix.map.length === frame.map.length &&
    frame.map.every((v, i) => matrix.map[i] === v)
  );
}

// The one segment that replaces the output's list, or null for a frame without LEDs.
export function segmentFor(output: OutputRecord, layout: WorkingLayout): SegmentToSend | null {
  const existing = output.segments?.[0]?.id;
  if (layout.mode === "single") {
    return {
      id: existing ?? `single-${output.id}`,
      name: output.name,
      segment_type: "Linear",
      leds_count: layout.singleCount,
    };
  }
  const matrix = frameMatrix(layout.mode, layout.sides);
  if (!matrix) return null;
  return {
    id: existing ?? `sides-${output.id}`,
    name: "Monitor Frame",
    segment_type: "Matrix",
    leds_count: layoutTotal(layout),
    matrix,
  };
}

export type SaveProblem =
  | { key: "ledEdit.limitExceeded"; values: { name: string; total: number; max: number } }
  | { key: "ledEdit.belowMinimum"; values: { name: string; total: number; min: number } };

// The first edited output whose total lies outside its limits.
export function saveProblem(edits: readonly { output: OutputRecord; layout: WorkingLayout }[]): SaveProblem | null {
  for (const { output, layout } of edits) {
    const total = layoutTotal(layout);
    const max = maxLeds(output);
    const min = minLeds(output);
    if (total > max) return { key: "ledEdit.limitExceeded", values: { name: output.name, total, max } };
    if (total < min) return { key: "ledEdit.belowMinimum", values: { name: output.name, total, min } };
  }
  return null;
}

// The outputs the editor works on: the named one when it is editable, else the first editable one;
// all editable ones when none is named.
export function editedOutputs(outputs: readonly OutputRecord[] | undefined, outputId?: string): OutputRecord[] {
  const editable = (outputs ?? []).filter((o) => o.capabilities?.editable);
  if (outputId === undefined) return editable;
  const named = editable.find((o) => o.id === outputId);
  return named ? [named] : editable.slice(0, 1);
}

export function previewSessionId(
  crypto: { randomUUID?: () => string } | undefined = globalThis.crypto,
  now: () => number = Date.now,
  random: () => number = Math.random,
): string {
  if (crypto && typeof crypto.randomUUID === "function") {
    try {
      return crypto.randomUUID();
    } catch {
      // not offered here (an insecure page): the fallback below
    }
  }
  let tail = "";
  while (tail.length < 8) tail += Math.floor(random() * 36).toString(36);
  return `preview-${now()}-${tail}`;
}

// The monitor select's entry for a display.
export function displayLabel(display: DisplayRecord): { label: string; description: string } {
  const label = display.name && display.name.length > 0 ? display.name : `Display ${display.index + 1}`;
  let description = `${display.width ?? 0}x${display.height ?? 0}`;
  const mm = physicalSize(display);
  if (mm) description += ` - ${(Math.sqrt(mm.width ** 2 + mm.height ** 2) / 25.4).toFixed(1)}"`;
  return { label, description };
}

// The monitor drawing: 260 px wide in the display's aspect, or 200 px high when that is lower.
export function monitorBox(display: DisplayRecord | null | undefined): { width: number; height: number } {
  const w = display?.width ?? 0;
  const h = display?.height ?? 0;
  const aspect = w > 0 && h > 0 ? w / h : 16 / 9;
  const height = 260 / aspect;
  return height > 200 ? { width: 200 * aspect, height: 200 } : { width: 260, height };
}

// The display a frame is seeded from: the output's own screen, else the first one.
export function displayFor(displays: readonly DisplayRecord[], screenIndex: number | undefined): DisplayRecord | null {
  return displays.find((d) => d.index === screenIndex) ?? displays[0] ?? null;
}
