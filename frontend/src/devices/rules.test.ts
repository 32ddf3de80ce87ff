import { describe, expect, it } from "vitest";
import { applyDeviceList, applyDeviceRefresh, deviceDisplayName, isDeviceVisible, normalizeScope, sameRecord, type BrandDeviceRules } from "./rules";
import type { DeviceRecord } from "./types";

const shipped: BrandDeviceRules = {
  id: "tevra",
  device: {
    manufacturerAllowlist: ["TEVRA"],
    qx01Passthrough: true,
    serial: { allowAllModels: false, modelFamilies: { qx0100: { allowed: true, maxLeds: 290 } } },
  },
};
// A brand of another maker, whose rules decide what it shows.
const oem: BrandDeviceRules = {
  id: "oem",
  device: {
    manufacturerAllowlist: [" tevra ", "", "TEVRA"],
    qx01Passthrough: true,
    serial: { allowAllModels: false, modelFamilies: { qx0100: { allowed: true, maxLeds: 290 } } },
  },
};
const dev = (over: Partial<DeviceRecord>): DeviceRecord => ({ port: "p", ...over });

describe("brand device rules", () => {
  it.each([
    ["any manufacturer under the corvalt brand", { ...oem, id: " Corvalt " }, dev({ manufacturer: "Acme", active_controller_id: "x" }), true],
    ["the built-in driver's DRGB controller under the shipped brand", shipped, dev({ manufacturer: "DRGB", model: "LED Controller", active_controller_id: "corvalt_hid" }), true],
    ["a plugin controller's device of any maker under the shipped brand", shipped, dev({ manufacturer: "Acme", active_controller_id: "test.serial_strip" }), true],
    ["an allowed manufacturer on a plugin controller", oem, dev({ manufacturer: "tevra", active_controller_id: "lua" }), true],
    ["another manufacturer on a plugin controller", oem, dev({ manufacturer: "Acme", active_controller_id: "lua" }), false],
    ["a manufacturer that only contains the entry", oem, dev({ manufacturer: "TEVRA Labs", active_controller_id: "lua" }), false],
    ["HID text containing the entry", oem, dev({ manufacturer: "Acme", model: "Tevra Pad", active_controller_id: "corvalt_hid" }), true],
    ["HID QX01 passthrough", oem, dev({ manufacturer: "Acme", model: "Corvalt QX01-B", active_controller_id: "corvalt_hid" }), true],
    ["HID QX01 without passthrough", { ...oem, device: { ...oem.device, qx01Passthrough: false } }, dev({ manufacturer: "Acme", model: "QX01", active_controller_id: "corvalt_hid" }), false],
    ["HID other model", oem, dev({ manufacturer: "Acme", model: "Z9", active_controller_id: "corvalt_hid" }), false],
    ["serial QX0100 family", oem, dev({ model: "CORVALT QX0100", active_controller_id: "corvalt_serial" }), true],
    ["serial QX01 prefix", oem, dev({ model: "qx01-mini", active_controller_id: "corvalt_serial" }), true],
    ["serial other model", oem, dev({ model: "QX02", active_controller_id: "corvalt_serial" }), false],
    ["serial family not allowed", { ...oem, device: { ...oem.device, serial: { modelFamilies: { qx0100: { allowed: false } } } } }, dev({ model: "QX0100", active_controller_id: "corvalt_serial" }), false],
    ["serial with every model allowed", { ...oem, device: { ...oem.device, serial: { allowAllModels: true } } }, dev({ model: "Z", active_controller_id: "corvalt_serial" }), true],
  ])("%s", (_name, brand, device, visible) => {
    expect(isDeviceVisible(device, brand)).toBe(visible);
  });
});

const strip = dev({ port: "s", outputs: [{ id: "o1", name: "O", output_type: "Linear", segments: [{ id: "g1", name: "G" }] }] });
const board = dev({
  port: "b",
  outputs: [
    { id: "a", name: "A", output_type: "Linear", segments: [{ id: "a1", name: "" }, { id: "a2", name: "" }] },
    { id: "m", name: "M", output_type: "Matrix", segments: [{ id: "m1", name: "" }] },
  ],
});
const single = dev({ port: "x", outputs: [{ id: "only", name: "", output_type: "Matrix", segments: [{ id: "z", name: "" }] }] });

describe("scope normalising", () => {
  it.each([
    ["an unknown port unchanged", { port: "nope", outputId: "q" }, { port: "nope", outputId: "q" }],
    ["a single linear strip down to its segment", { port: "s" }, { port: "s", outputId: "o1", segmentId: "g1" }],
    ["several outputs stay at the device", { port: "b" }, { port: "b" }],
    ["a missing output among several drops to the device", { port: "b", outputId: "zz", segmentId: "a1" }, { port: "b" }],
    ["a missing output of a single-output device takes it", { port: "x", outputId: "zz", segmentId: "z" }, { port: "x", outputId: "only" }],
    ["a missing segment is dropped", { port: "b", outputId: "a", segmentId: "q" }, { port: "b", outputId: "a" }],
    ["an existing segment stays", { port: "b", outputId: "m", segmentId: "m1" }, { port: "b", outputId: "m", segmentId: "m1" }],
    ["a matrix output is not narrowed", { port: "x" }, { port: "x", outputId: "only" }],
  ])("%s", (_name, scope, expected) => {
    expect(normalizeScope(scope, [strip, board, single])).toEqual(expected);
  });
});

describe("device list updates", () => {
  const tevra = (port: string, extra: Partial<DeviceRecord> = {}) => dev({ port, manufacturer: "TEVRA", ...extra });
  it.each([
    ["keeps a selection that stays", [tevra("a"), tevra("b")], { port: "b" }, ["a", "b"], { port: "b" }],
    ["selects the first when the selected device goes", [tevra("a")], { port: "b" }, ["a"], { port: "a" }],
    ["selects the first when nothing was selected", [tevra("a")], null, ["a"], { port: "a" }],
    ["selects nothing in an empty list", [], { port: "a" }, [], null],
    ["hides what the brand hides", [dev({ port: "h", manufacturer: "Acme" }), tevra("a")], null, ["a"], { port: "a" }],
  ])("%s", (_name, incoming, selected, ports, scope) => {
    const next = applyDeviceList(incoming, selected, oem);
    expect(next.devices.map((d) => d.port)).toEqual(ports);
    expect(next.selectedScope).toEqual(scope);
  });

  // Core sends the whole list again on every change: the records it repeats must stay the objects
  // the page holds, so that only the changed devices' views are drawn again.
  const before = [
    tevra("a", { outputs: [{ id: "o", name: "O", output_type: "Linear", segments: [{ id: "g", name: "G" }] }] }),
    tevra("b", { mode: { effective_effect_id: "fx", effective_params: { c: [1, 2] } } }),
  ];
  const copy = (d: DeviceRecord, extra: Partial<DeviceRecord> = {}): DeviceRecord => ({ ...structuredClone(d), ...extra });
  it.each([
    ["the same list again", [copy(before[0]), copy(before[1])], [true, true], true],
    ["one device renamed", [copy(before[0]), copy(before[1], { nickname: "Desk" })], [true, false], false],
    ["a parameter changed deep inside", [copy(before[0]), copy(before[1], { mode: { effective_effect_id: "fx", effective_params: { c: [1, 3] } } })], [true, false], false],
    ["a device added", [copy(before[0]), copy(before[1]), tevra("c")], [true, true, false], false],
    ["the order changed", [copy(before[1]), copy(before[0])], [true, true], false],
  ])("keeps what did not change: %s", (_name, incoming, keptRecords, keptList) => {
    const selected = { port: "a", outputId: "o", segmentId: "g" };
    const next = applyDeviceList(incoming, selected, oem, before);
    expect(next.devices).toEqual(incoming);
    expect(next.devices.map((d) => before.includes(d))).toEqual(keptRecords);
    expect(next.devices === before).toBe(keptList);
    expect(next.selectedScope).toBe(selected);
  });

  it("keeps the list when a refreshed device did not change, and takes one that did", () => {
    const selected = { port: "b" };
    const same = applyDeviceRefresh(before, copy(before[1]), selected, oem)!;
    expect(same.devices).toBe(before);
    expect(same.selectedScope).toBe(selected);
    const renamed = applyDeviceRefresh(before, copy(before[1], { nickname: "Desk" }), selected, oem)!;
    expect(renamed.devices[0]).toBe(before[0]);
    expect(renamed.devices[1].nickname).toBe("Desk");
  });

  it("removes a refreshed device the brand now hides and ignores unknown ports", () => {
    const list = [tevra("a"), tevra("b")];
    const hidden = applyDeviceRefresh(list, dev({ port: "a", manufacturer: "Acme" }), { port: "a" }, oem);
    expect(hidden).toEqual({ devices: [list[1]], selectedScope: { port: "b" } });
    const renamed = applyDeviceRefresh(list, tevra("b", { nickname: "Desk" }), { port: "a" }, oem);
    expect(renamed?.devices[1].nickname).toBe("Desk");
    expect(applyDeviceRefresh(list, tevra("c"), null, oem)).toBeNull();
  });
});

describe("record comparison", () => {
  it.each([
    ["equal nested values", { a: 1, b: { c: [1, { d: "x" }] } }, { b: { c: [1, { d: "x" }] }, a: 1 }, true],
    ["a key only in the first", { a: 1, b: 2 }, { a: 1 }, false],
    ["a key only in the second", { a: 1 }, { a: 1, b: 2 }, false],
    ["as many keys, one of them other", { a: 1, b: 2 }, { a: 1, c: 2 }, false],
    ["a key holding undefined against a missing one", { a: 1, b: undefined }, { a: 1, c: undefined }, false],
    ["null against an object", { a: null }, { a: {} }, false],
    ["an array against an object with its indices", { a: [1] }, { a: { 0: 1 } }, false],
    ["arrays of other lengths", [1, 2], [1, 2, 3], false],
    ["a number against its text", { a: 1 }, { a: "1" }, false],
  ])("%s", (_name, a, b, same) => {
    expect(sameRecord(a, b)).toBe(same);
    expect(sameRecord(b, a)).toBe(same);
  });
});

describe("display names", () => {
  it.each([
    ["the nickname", { model: "M", nickname: " Desk " }, "Desk"],
    ["the model over a placeholder nickname", { model: "M", nickname: "pw-123456" }, "M"],
    ["a placeholder nickname equal to the default", { model: "PW-123456", nickname: "PW-123456" }, "PW-123456"],
    ["a JSON summary when the model is empty", { model: " ", description: '{"summary":" Lamp ","name":"n"}' }, "Lamp"],
    ["a JSON name when there is no summary", { description: '{"summary":"","name":"Lamp"}' }, "Lamp"],
    ["plain description text", { description: " {broken " }, "{broken"],
    ["the name after that", { name: " Strip " }, "Strip"],
    ["the id last", { id: "dev-1" }, "dev-1"],
  ])("%s", (_name, fields, shown) => expect(deviceDisplayName(dev(fields))).toBe(shown));
});
