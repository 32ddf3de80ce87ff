// Effect parameters as the controls see them: descriptions made safe to draw, the dependency rule,
// value texts, colour reading, the palette and the colour list's limits.
import type { LocalizedText } from "../localizedText";

export interface SelectOption {
  label: LocalizedText;
  value: number;
}
export interface Dependency {
  key?: string;
  equals?: number;
  notEquals?: number;
  behavior?: string;
}
interface Common {
  key: string;
  label: LocalizedText;
  group?: LocalizedText;
  groupCollapsed?: boolean;
  dependency?: Dependency;
}
export type ParamDescription =
  | (Common & { type: "slider"; min: number; max: number; step: number; default: number })
  | (Common & { type: "range-slider"; min: number; max: number; step: number; default: [number, number] })
  | (Common & { type: "select"; options: SelectOption[]; default: number })
  | (Common & { type: "toggle"; default: boolean })
  | (Common & { type: "color"; default: string })
  | (Common & { type: "multi-color"; default: string[]; fixedCount?: number; minCount?: number; maxCount?: number })
  | (Common & { type: string; default?: unknown });

export interface EffectRecord {
  id: string;
  name: LocalizedText;
  description?: LocalizedText;
  icon?: string;
  permissions?: string[];
  params?: ParamDescription[];
}

export type ParamValue = number | boolean | string | number[] | string[];

const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

// Core passes a manifest's slider numbers on unchecked and writes non-finite numbers as null: a
// missing number takes its usual value (min 0, max 100, default min), the range is put in order and
// a step that is not a positive number becomes 1, so no slider hangs or divides by zero.
export function sliderBounds(p: { min?: unknown; max?: unknown; step?: unknown }): { min: number; max: number; step: number } {
  const a = finite(p.min) ? p.min : 0;
  const b = finite(p.max) ? p.max : 100;
  const step = finite(p.step) && p.step > 0 ? p.step : 1;
  return { min: Math.min(a, b), max: Math.max(a, b), step };
}

const clamp = (v: number, min: number, max: number) => Math.min(max, Math.max(min, v));

// The description with every slider number usable (see sliderBounds).
export function saneParam(p: ParamDescription): ParamDescription {
  if (p.type === "slider") {
    const s = p as { min?: unknown; max?: unknown; step?: unknown; default?: unknown };
    const b = sliderBounds(s);
    const rawMin = finite(s.min) ? s.min : 0;
    return { ...p, ...b, default: clamp(finite(s.default) ? s.default : rawMin, b.min, b.max) } as ParamDescription;
  }
  if (p.type === "range-slider") {
    const s = p as { min?: unknown; max?: unknown; step?: unknown; default?: unknown };
    const b = sliderBounds(s);
    const d = Array.isArray(s.default) ? s.default : [];
    const lo = clamp(finite(d[0]) ? d[0] : b.min, b.min, b.max);
    const hi = clamp(finite(d[1]) ? d[1] : b.max, b.min, b.max);
    return { ...p, ...b, default: [Math.min(lo, hi), Math.max(lo, hi)] } as ParamDescription;
  }
  return p;
}

// Only these forms enter the value map from Core.
export function acceptedValue(v: unknown): v is ParamValue {
  if (typeof v === "number" || typeof v === "boolean" || typeof v === "string") return true;
  if (!Array.isArray(v)) return false;
  if (v.length === 2 && v.every((x) => typeof x === "number")) return true;
  return v.every((x) => typeof x === "string");
}

export const valueKey = (effectId: string, key: string) => `${effectId}:${key}`;

export function paramValue(values: ReadonlyMap<string, ParamValue>, effectId: string, p: ParamDescription): unknown {
  const k = valueKey(effectId, p.key);
  return values.has(k) ? values.get(k) : p.default;
}

export interface DependencyState {
  visible: boolean;
  disabled: boolean;
}

const EPS = 2 ** -52;

export function evaluateDependency(
  param: ParamDescription,
  params: readonly ParamDescription[],
  values: ReadonlyMap<string, ParamValue>,
  effectId: string,
): DependencyState {
  const d = param.dependency;
  const open = { visible: true, disabled: false };
  if (!d) return open;
  const failed = d.behavior === "hide" ? { visible: false, disabled: false } : { visible: true, disabled: true };
  if (d.key === undefined) {
    if (d.behavior === "hide" || d.behavior === "disable") return failed;
    return open;
  }
  const source = params.find((p) => p.key === d.key);
  if (!source) return open;
  const raw = paramValue(values, effectId, source);
  let v: number;
  if (typeof raw === "boolean") v = raw ? 1 : 0;
  else if (typeof raw === "number") v = raw;
  else return open;
  const holds = !(
    (d.equals !== undefined && Math.abs(v - d.equals) > EPS) ||
    (d.notEquals !== undefined && Math.abs(v - d.notEquals) < EPS)
  );
  return holds ? open : failed;
}

export function formatSliderNumber(v: number, step: number): string {
  return step < 1 ? v.toFixed(1) : String(Math.round(v));
}

// The text at the right of a control's label.
export function valueText(p: ParamDescription, value: unknown): string {
  if (p.type === "slider") {
    const { step } = sliderBounds(p as { step?: unknown });
    return typeof value === "number" ? formatSliderNumber(value, step) : "";
  }
  if (p.type === "range-slider") {
    const { step } = sliderBounds(p as { step?: unknown });
    if (!Array.isArray(value) || value.length !== 2) return "";
    const [lo, hi] = orderedPair(value as number[]);
    return `${formatSliderNumber(lo, step)} - ${formatSliderNumber(hi, step)}`;
  }
  if (p.type === "select") {
    const n = ((p as { options?: unknown[] }).options ?? []).length;
    return `${n} ${n >= 2 ? "options" : "option"}`;
  }
  return "";
}

export const orderedPair = (v: readonly number[]): [number, number] =>
  v[0] <= v[1] ? [v[0], v[1]] : [v[1], v[0]];

// A colour text as the colour controls read it; what cannot be read is white.
export function readColor(text: unknown): string {
  let s = typeof text === "string" ? text.trim() : "";
  if (!s) return "#ffffff";
  if (!s.startsWith("#") && !s.includes("(")) s = `#${s}`;
  if (s.includes("(")) return cssColorReadable(s) ? s : "#ffffff";
  return /^#([0-9a-f]{3}|[0-9a-f]{4}|[0-9a-f]{6}|[0-9a-f]{8})$/i.test(s) ? s : "#ffffff";
}

function cssColorReadable(s: string): boolean {
  if (typeof CSS !== "undefined" && typeof CSS.supports === "function") return CSS.supports("color", s);
  return /^(rgb|rgba|hsl|hsla)\([^()]*\)$/i.test(s);
}

export function sameColor(a: string, b: string): boolean {
  return a.replace(/^#/, "").toLowerCase() === b.replace(/^#/, "").toLowerCase();
}

export function hsvToHex(h: number, s: number, v: number): string {
  const c = v * s;
  const hp = (h % 360) / 60;
  const x = c * (1 - Math.abs((hp % 2) - 1));
  const [r, g, b] =
    hp < 1 ? [c, x, 0] : hp < 2 ? [x, c, 0] : hp < 3 ? [0, c, x] : hp < 4 ? [0, x, c] : hp < 5 ? [x, 0, c] : [c, 0, x];
  const m = v - c;
  const hex = (n: number) => Math.round((n + m) * 255).toString(16).padStart(2, "0");
  return `#${hex(r)}${hex(g)}${hex(b)}`;
}

export interface PaletteCell {
  row: number;
  x: number;
  color: string;
}

// The hexagonal palette: nine rows of 5 to 9 cells, white in the middle, hue by angle and
// saturation by distance from the centre.
export function paletteCells(): PaletteCell[] {
  const cells: PaletteCell[] = [];
  for (let r = -4; r <= 4; r++) {
    const n = 9 - Math.abs(r);
    for (let c = 0; c < n; c++) {
      const x = c - (n - 1) / 2;
      const y = r;
      if (x === 0 && y === 0) {
        cells.push({ row: r, x, color: "#ffffff" });
        continue;
      }
      let hue = (Math.atan2(y, x) * 180) / Math.PI;
      if (hue < 0) hue += 360;
      hue = Math.round(hue) % 360;
      const sat = Math.round(Math.min(1, Math.sqrt(x * x + y * y) / 4) * 100) / 100;
      cells.push({ row: r, x, color: hsvToHex(hue, sat, 1) });
    }
  }
  return cells;
}

export interface ColorListLimits {
  min: number;
  max: number | null;
  fixed: boolean;
}

export function colorListLimits(p: { fixedCount?: number; minCount?: number; maxCount?: number }): ColorListLimits {
  const fixed = typeof p.fixedCount === "number";
  return {
    min: fixed ? p.fixedCount! : (p.minCount ?? 0),
    max: fixed ? p.fixedCount! : (p.maxCount ?? null),
    fixed,
  };
}

export function canAddColor(limits: ColorListLimits, length: number, enabled: boolean): boolean {
  return enabled && (limits.max === null || length < limits.max);
}
export function canRemoveColor(limits: ColorListLimits, length: number, enabled: boolean): boolean {
  return enabled && !limits.fixed && length > limits.min;
}

// Visible parameters in sections: a new section starts where the group text changes.
export function paramSections(
  params: readonly ParamDescription[],
  values: ReadonlyMap<string, ParamValue>,
  effectId: string,
): { param: ParamDescription; disabled: boolean }[][] {
  const sections: { param: ParamDescription; disabled: boolean }[][] = [];
  let group: string | null = null;
  for (const p of params) {
    const dep = evaluateDependency(p, params, values, effectId);
    if (!dep.visible) continue;
    const g = p.group?.raw ?? "";
    if (group === null || g !== group) sections.push([]);
    group = g;
    sections[sections.length - 1].push({ param: p, disabled: dep.disabled });
  }
  return sections;
}

// Merges a scope's running parameters into the value map under the running effect's id.
export function mergeEffectiveParams(
  values: ReadonlyMap<string, ParamValue>,
  effectId: string | null | undefined,
  params: Record<string, unknown> | undefined,
): Map<string, ParamValue> {
  const next = new Map(values);
  if (!effectId || !params) return next;
  for (const [k, v] of Object.entries(params)) if (acceptedValue(v)) next.set(valueKey(effectId, k), v);
  return next;
}

export function sameValue(a: unknown, b: unknown): boolean {
  if (Array.isArray(a) && Array.isArray(b)) return a.length === b.length && a.every((x, i) => x === b[i]);
  return a === b;
}
