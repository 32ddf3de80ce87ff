// What a capture effect reads at a scope: which display and which part of it, and which audio
// device. Core keeps the choices per scope with inheritance; these rules turn its records into the
// selectors' options, selections and texts, and the typed or drawn region into what Core is sent.

export type RegionKind = "full" | "top" | "bottom" | "left" | "right" | "custom";
export const REGION_KINDS: readonly RegionKind[] = ["full", "top", "bottom", "left", "right", "custom"];

export type ScreenRegion =
  | { kind: Exclude<RegionKind, "custom"> }
  | { kind: "custom"; x: number; y: number; width: number; height: number };

export interface ScreenState {
  selected_index: number | null;
  effective_index: number;
  selected_region: ScreenRegion;
  effective_region: ScreenRegion;
}
export interface AudioState {
  selected_index: number | null;
  effective_index: number;
}
export interface DisplayInfo {
  index: number;
  name: string;
  width: number;
  height: number;
}
export interface AudioDevice {
  index: number;
  name: string;
  kind: "Output" | "Input";
  description?: string;
}

/** The audio device number that stands for the system's default output. */
export const DEFAULT_OUTPUT_INDEX = 4294967295;
const U32_MAX = 4294967295;

export interface SourceNeeds {
  screen: boolean;
  audio: boolean;
}

export function sourceNeeds(effect: { permissions?: string[] } | undefined): SourceNeeds {
  const permissions = effect?.permissions ?? [];
  return { screen: permissions.includes("screen:capture"), audio: permissions.includes("audio:capture") };
}

/** An effect that needs both shows neither selector until both states are loaded. */
export function visibleSources(needs: SourceNeeds, screenLoaded: boolean, audioLoaded: boolean): SourceNeeds {
  const screenReady = !needs.screen || screenLoaded;
  const audioReady = !needs.audio || audioLoaded;
  return { screen: needs.screen && screenReady && audioReady, audio: needs.audio && screenReady && audioReady };
}

export const sizeText = (d: { width: number; height: number }) => `${d.width}x${d.height}`;

export interface SourceOption {
  value: string;
  label: string;
  description: string;
}

export function displayOptions(displays: DisplayInfo[]): SourceOption[] {
  return displays.map((d) => ({ value: String(d.index), label: d.name, description: sizeText(d) }));
}

export function displayAt(displays: DisplayInfo[], index: number): DisplayInfo | undefined {
  return displays.find((d) => d.index === index);
}

/** The option shown as chosen: the effective display, else the first one; none without displays. */
export function selectedDisplayValue(displays: DisplayInfo[], effectiveIndex: number): string | null {
  const shown = displayAt(displays, effectiveIndex) ?? displays[0];
  return shown ? String(shown.index) : null;
}

/** "x,y wxh" of a custom region; nothing for the other kinds. */
export function regionValueText(region: ScreenRegion): string | undefined {
  if (region.kind !== "custom") return undefined;
  return `${region.x},${region.y} ${region.width}x${region.height}`;
}

export interface RegionFields {
  x: number;
  y: number;
  w: number;
  h: number;
}
export const DEFAULT_REGION_FIELDS: RegionFields = { x: 0, y: 0, w: 100, h: 100 };

/** The fields after the state's regions changed: the effective custom region, else the scope's own, else as they were. */
export function nextRegionFields(previous: RegionFields, state: Pick<ScreenState, "selected_region" | "effective_region">): RegionFields {
  for (const r of [state.effective_region, state.selected_region]) {
    if (r.kind === "custom") return { x: r.x, y: r.y, w: r.width, h: r.height };
  }
  return previous;
}

/** The whole number at the start of a field's text; 0 without one, never below 0 nor above what Core stores. */
export function readRegionField(text: string): number {
  const n = Number.parseInt(text, 10);
  if (!Number.isFinite(n) || n < 0) return 0;
  return Math.min(n, U32_MAX);
}

/** The custom region the fields stand for; width and height at least 1. */
export function customRegion(fields: RegionFields): ScreenRegion {
  return { kind: "custom", x: fields.x, y: fields.y, width: Math.max(1, fields.w), height: Math.max(1, fields.h) };
}

/** What the shell's region selection is asked for: the effective display and its size when known. */
export function selectAreaRequest(displays: DisplayInfo[], effectiveIndex: number) {
  const display = displayAt(displays, effectiveIndex);
  return { displayIndex: effectiveIndex, displayWidth: display?.width ?? null, displayHeight: display?.height ?? null };
}

const whole = (v: unknown): v is number => typeof v === "number" && Number.isInteger(v) && v >= 0 && v <= U32_MAX;

/** The fields of a region the user drew; null (cancelled) and anything without a width and height above 0 change nothing. */
export function drawnRegionFields(result: unknown): RegionFields | null {
  if (typeof result !== "object" || result === null) return null;
  const { x, y, width, height } = result as Record<string, unknown>;
  if (!whole(x) || !whole(y) || !whole(width) || !whole(height) || width === 0 || height === 0) return null;
  return { x, y, w: width, h: height };
}

export const isDefaultOutput = (d: AudioDevice) => d.kind === "Output" && d.index === DEFAULT_OUTPUT_INDEX;

/** The default output, then the other outputs, then the inputs; each group by name in the default collation. */
export function orderAudioDevices(devices: AudioDevice[]): AudioDevice[] {
  const rank = (d: AudioDevice) => (isDefaultOutput(d) ? 0 : d.kind === "Output" ? 1 : 2);
  const collator = new Intl.Collator();
  return [...devices].sort((a, b) => rank(a) - rank(b) || collator.compare(a.name, b.name));
}

export interface AudioOption extends SourceOption {
  kind: AudioDevice["kind"];
}

/** Options in display order; `t` gives the texts of the default output and of the kinds. A device
 *  that tells nothing more than its name (a sound server's sink without product data) is described
 *  by its kind rather than as unknown. */
export function audioOptions(devices: AudioDevice[], t: (key: string) => string): AudioOption[] {
  return orderAudioDevices(devices).map((d) => ({
    value: String(d.index),
    kind: d.kind,
    label: isDefaultOutput(d) ? t("device.audioDefaultOutput") : d.name,
    description: isDefaultOutput(d) ? t("device.audioDefaultOutputDesc") : d.description || t(kindKey(d)),
  }));
}

/** The option shown as chosen: the effective device, else the first option; none without devices. */
export function selectedAudioValue(devices: AudioDevice[], effectiveIndex: number): string | null {
  if (devices.some((d) => d.index === effectiveIndex)) return String(effectiveIndex);
  const first = orderAudioDevices(devices)[0];
  return first ? String(first.index) : null;
}

const kindKey = (d: AudioDevice) => (d.kind === "Output" ? "device.audioKind.output" : "device.audioKind.input");

/** The translation key of the effective device's kind; "Unknown" when no device has that number. */
export function audioKindKey(devices: AudioDevice[], effectiveIndex: number): string {
  const device = devices.find((d) => d.index === effectiveIndex);
  return device ? kindKey(device) : "common.unknown";
}
