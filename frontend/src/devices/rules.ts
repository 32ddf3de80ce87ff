// What the brand lets the user see of the devices, and how a device is named and addressed.
import type { DeviceRecord, Scope } from "./types";

export interface BrandDeviceRules {
  id?: string;
  device?: {
    manufacturerAllowlist?: string[];
    qx01Passthrough?: boolean;
    serial?: {
      allowAllModels?: boolean;
      modelFamilies?: Record<string, { allowed?: boolean; maxLeds?: number | null }>;
    };
  };
}

const upper = (s: string | undefined) => (s ?? "").trim().toUpperCase();

function modelKey(model: string | undefined): string {
  const m = upper(model);
  return m.startsWith("CORVALT ") ? m.slice(8) : m;
}

// The product's own brands show every device Core drives (its built-in driver's, every
// controller plugin's and every extension's); the brands of others see what their rules allow.
const OWN_BRAND_KEYS: ReadonlySet<string> = new Set(["corvalt", "tevra"]);

export function isDeviceVisible(device: DeviceRecord, brand: BrandDeviceRules): boolean {
  const key = (brand.id ?? "").trim().toLowerCase();
  if (OWN_BRAND_KEYS.has(key)) return true;
  const rules = brand.device ?? {};
  const allow = [...new Set((rules.manufacturerAllowlist ?? []).map((e) => e.trim().toUpperCase()).filter(Boolean))];
  const controller = device.active_controller_id;
  if (controller === "corvalt_serial") {
    if (rules.serial?.allowAllModels === true) return true;
    const family = rules.serial?.modelFamilies?.qx0100;
    const mk = modelKey(device.model);
    return family?.allowed === true && (mk === "QX0100" || mk.startsWith("QX01"));
  }
  if (controller === "corvalt_hid") {
    const text = [upper(device.manufacturer), upper(device.model)].filter(Boolean).join(" ");
    if (allow.some((entry) => text.includes(entry))) return true;
    return rules.qx01Passthrough === true && modelKey(device.model).includes("QX01");
  }
  return allow.includes(upper(device.manufacturer));
}

// Fills in what the device leaves no choice about: its sole output, and the sole segment of a
// linear output; drops ids that do not exist.
export function normalizeScope(scope: Scope, devices: readonly DeviceRecord[]): Scope {
  const device = devices.find((d) => d.port === scope.port);
  if (!device) return scope;
  const outputs = device.outputs ?? [];
  let outputId = scope.outputId;
  let segmentId = scope.segmentId;
  if (outputId === undefined) {
    if (outputs.length !== 1) return { port: scope.port };
    outputId = outputs[0].id;
  } else if (!outputs.some((o) => o.id === outputId)) {
    if (outputs.length !== 1) return { port: scope.port };
    outputId = outputs[0].id;
    segmentId = undefined;
  }
  const output = outputs.find((o) => o.id === outputId)!;
  const segments = output.segments ?? [];
  if (output.output_type === "Linear" && segments.length === 1) segmentId = segments[0].id;
  else if (segmentId !== undefined && !segments.some((s) => s.id === segmentId)) segmentId = undefined;
  return segmentId !== undefined ? { port: scope.port, outputId, segmentId } : { port: scope.port, outputId };
}

function descriptionSummary(description: string | undefined): string {
  const text = (description ?? "").trim();
  if (text.startsWith("{") || text.startsWith("[")) {
    try {
      const parsed: unknown = JSON.parse(text);
      if (parsed && typeof parsed === "object" && !Array.isArray(parsed)) {
        for (const k of ["summary", "name", "title", "description"]) {
          const v = (parsed as Record<string, unknown>)[k];
          if (typeof v === "string" && v.trim()) return v.trim();
        }
      }
    } catch {
      // plain text
    }
  }
  return text;
}

export function deviceDisplayName(device: DeviceRecord): string {
  const model = (device.model ?? "").trim();
  const summary = descriptionSummary(device.description);
  const name = (device.name ?? "").trim();
  const fallback = model || summary || name || device.id || "";
  const nick = (device.nickname ?? "").trim();
  const placeholder = /^pw-\d{6}$/i.test(nick) && nick !== fallback;
  return nick && !placeholder ? nick : fallback;
}

// Equal JSON values: what Core sends again for a device that did not change. Runs over every
// record of every list Core sends, so it walks the values without building key lists.
export function sameRecord(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (!sameRecord(a[i], b[i])) return false;
    return true;
  }
  if (Array.isArray(b)) return false;
  const oa = a as Record<string, unknown>;
  const ob = b as Record<string, unknown>;
  let keys = 0;
  for (const k in oa) {
    if (!Object.hasOwn(oa, k)) continue;
    if (!Object.hasOwn(ob, k) || !sameRecord(oa[k], ob[k])) return false;
    keys++;
  }
  for (const k in ob) if (Object.hasOwn(ob, k)) keys--;
  return keys === 0;
}

// The new list with the records, the list and the scope of before wherever they did not change,
// so that the views of unchanged devices are not drawn again.
function keepUnchanged(
  next: { devices: DeviceRecord[]; selectedScope: Scope | null },
  previous: readonly DeviceRecord[],
  selected: Scope | null,
): { devices: DeviceRecord[]; selectedScope: Scope | null } {
  const byPort = new Map(previous.map((d) => [d.port, d]));
  const devices = next.devices.map((d) => {
    const before = byPort.get(d.port);
    return before && sameRecord(before, d) ? before : d;
  });
  const kept = devices.length === previous.length && devices.every((d, i) => d === previous[i]);
  const scope = next.selectedScope;
  return {
    devices: kept ? (previous as DeviceRecord[]) : devices,
    selectedScope: selected && scope && sameRecord(selected, scope) ? selected : scope,
  };
}

// The list after a full list from Core: filtered, with the selection kept when its device stays,
// else the first device, else none. Records equal to those in `previous` stay those objects.
export function applyDeviceList(
  incoming: readonly DeviceRecord[],
  selected: Scope | null,
  brand: BrandDeviceRules,
  previous: readonly DeviceRecord[] = [],
): { devices: DeviceRecord[]; selectedScope: Scope | null } {
  const devices = incoming.filter((d) => isDeviceVisible(d, brand));
  if (devices.length === 0) return { devices: previous.length === 0 ? (previous as DeviceRecord[]) : devices, selectedScope: null };
  const scope =
    selected && devices.some((d) => d.port === selected.port)
      ? normalizeScope(selected, devices)
      : normalizeScope({ port: devices[0].port }, devices);
  return keepUnchanged({ devices, selectedScope: scope }, previous, selected);
}

// The list after "get_device" returned one record.
export function applyDeviceRefresh(
  current: readonly DeviceRecord[],
  fresh: DeviceRecord,
  selected: Scope | null,
  brand: BrandDeviceRules,
): { devices: DeviceRecord[]; selectedScope: Scope | null } | null {
  const index = current.findIndex((d) => d.port === fresh.port);
  if (index < 0) return null;
  const devices = isDeviceVisible(fresh, brand)
    ? current.map((d, i) => (i === index ? fresh : d))
    : current.filter((_, i) => i !== index);
  if (devices.length === 0 || !selected) return keepUnchanged({ devices, selectedScope: null }, current, selected);
  const scope = devices.some((d) => d.port === selected.port)
    ? normalizeScope(selected, devices)
    : normalizeScope({ port: devices[0].port }, devices);
  return keepUnchanged({ devices, selectedScope: scope }, current, selected);
}
