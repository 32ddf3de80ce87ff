// What the device screens read from a device record: the scope's state, the card's effect, the
// type name, the serial line and which layout flips apply.
import type { BrightnessState, DeviceRecord, ModeState, Scope, ScopeState } from "./types";

export const DEVICE_TYPES = [
  "Motherboard", "Dram", "Gpu", "Cooler", "LedStrip", "Keyboard", "Mouse", "MouseMat", "Headset", "HeadsetStand",
  "Gamepad", "Light", "Speaker", "Virtual", "Storage", "Case", "Microphone", "Accessory", "Keypad", "Laptop",
  "Monitor", "Unknown",
] as const;

export function deviceTypeKey(type: string | undefined): string {
  return `device.type.${(DEVICE_TYPES as readonly string[]).includes(type ?? "") ? type : "Unknown"}`;
}

// The serial under the name, or null when it says nothing the port does not.
export function serialLine(device: DeviceRecord, locale: string): string | null {
  const serial = device.serial_id;
  if (!serial || serial === device.port) return null;
  try {
    return serial.toLocaleUpperCase(locale);
  } catch {
    return serial.toUpperCase();
  }
}

const isOff = (p: ScopeState | undefined) => p?.effective_is_off === true;

// The effect a home card names: the device's, else the first running output's, else the first
// running segment's.
export function cardEffectId(device: DeviceRecord): string | null {
  if (!isOff(device.power) && device.mode?.effective_effect_id) return device.mode.effective_effect_id;
  for (const o of device.outputs ?? []) {
    if (!isOff(o.power) && o.mode?.effective_effect_id) return o.mode.effective_effect_id;
  }
  for (const o of device.outputs ?? []) {
    for (const s of o.segments ?? []) {
      if (!isOff(s.power) && s.mode?.effective_effect_id) return s.mode.effective_effect_id;
    }
  }
  return null;
}

export interface ScopeView {
  kind: "device" | "output" | "segment";
  mode: ModeState | undefined;
  activeEffectId: string | null;
  inheriting: boolean;
  off: boolean;
  brightness: number;
  following: boolean;
}

export function scopeView(device: DeviceRecord, scope: Scope): ScopeView {
  const output = scope.outputId !== undefined ? device.outputs?.find((o) => o.id === scope.outputId) : undefined;
  const segment =
    output && scope.segmentId !== undefined ? output.segments?.find((s) => s.id === scope.segmentId) : undefined;
  const [kind, holder]: [ScopeView["kind"], { mode?: ModeState; brightness?: BrightnessState; power?: ScopeState }] =
    segment ? ["segment", segment] : output ? ["output", output] : ["device", device];
  const mode = holder.mode;
  const active = mode?.effective_effect_id ?? null;
  return {
    kind,
    mode,
    activeEffectId: active,
    inheriting: kind !== "device" && !mode?.selected_effect_id && !!active,
    off: isOff(holder.power),
    brightness: holder.brightness?.effective_value ?? 100,
    following: holder.brightness?.is_following === true,
  };
}

export function flipAvailability(device: DeviceRecord, scope: Scope): { horizontal: boolean; vertical: boolean } {
  const kinds: (string | undefined)[] = [];
  const output = scope.outputId !== undefined ? device.outputs?.find((o) => o.id === scope.outputId) : undefined;
  const segment =
    output && scope.segmentId !== undefined ? output.segments?.find((s) => s.id === scope.segmentId) : undefined;
  if (segment) kinds.push(segment.segment_type);
  else {
    for (const o of output ? [output] : (device.outputs ?? [])) {
      kinds.push(o.output_type, ...(o.segments ?? []).map((s) => s.segment_type));
    }
  }
  return {
    horizontal: kinds.some((k) => k === "Matrix" || k === "Linear"),
    vertical: kinds.some((k) => k === "Matrix"),
  };
}

export const PRESET_PICTURES: Record<string, string> = {
  Motherboard: "Motherboard.png", Dram: "DRAM.png", Gpu: "GPU.png", Cooler: "Cooler.png", LedStrip: "LED.png",
  Light: "LED.png", Keyboard: "Keyboard.png", Keypad: "Keyboard.png", Mouse: "mouse.png", MouseMat: "mouse.png",
  Headset: "Headset.png", HeadsetStand: "Headset.png", Gamepad: "Controller.png", Speaker: "Speaker.png",
  Virtual: "Unknown.png", Unknown: "Unknown.png", Storage: "Storage.png", Case: "Case.png",
  Microphone: "Microphone.png", Accessory: "Accessory.png", Laptop: "Laptop.png", Monitor: "Laptop.png",
};

export function presetPicture(type: string | undefined): string | null {
  const file = PRESET_PICTURES[type ?? "Unknown"];
  return file ? `/DeviceIcons/${file}` : null;
}

// Who a following scope takes its effect from: the output named by the mode's `effective_from`,
// else the device (by its display name).
export function inheritedFrom(device: DeviceRecord, mode: ModeState | undefined, deviceName: string): string {
  const outputId = mode?.effective_from?.output_id;
  const output = outputId !== undefined ? device.outputs?.find((o) => o.id === outputId) : undefined;
  return output ? outputLabel(output) : deviceName;
}

export const outputLabel = (o: { id: string; name?: string; nickname?: string }) =>
  (o.nickname ?? "").trim() || (o.name ?? "").trim() || o.id;

export interface OutputRow {
  id: string;
  label: string;
  /** The effect the output holds itself, null when it follows the device. */
  ownEffectId: string | null;
  effectiveEffectId: string | null;
}

// Each output of a device with what it runs: its own effect, or whether it follows the device.
export function outputRows(device: DeviceRecord): OutputRow[] {
  return (device.outputs ?? []).map((o) => ({
    id: o.id,
    label: outputLabel(o),
    ownEffectId: o.mode?.selected_effect_id ?? null,
    effectiveEffectId: o.mode?.effective_effect_id ?? null,
  }));
}
