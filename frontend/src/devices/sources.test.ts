import { describe, expect, it } from "vitest";
import {
  DEFAULT_OUTPUT_INDEX, DEFAULT_REGION_FIELDS, audioKindKey, audioOptions, customRegion, displayOptions, drawnRegionFields,
  nextRegionFields, orderAudioDevices, readRegionField, regionValueText, selectAreaRequest, selectedAudioValue,
  selectedDisplayValue, sourceNeeds, visibleSources, type AudioDevice, type DisplayInfo, type ScreenRegion,
} from "./sources";

const t = (key: string) => `<${key}>`;
const defaultOutput: AudioDevice = { index: DEFAULT_OUTPUT_INDEX, kind: "Output", name: "Default Output" };
const out = (index: number, name: string, description?: string): AudioDevice => ({ index, kind: "Output", name, description });
const inp = (index: number, name: string, description?: string): AudioDevice => ({ index, kind: "Input", name, description });
const displays: DisplayInfo[] = [
  { index: 0, name: "Left", width: 960, height: 1080 },
  { index: 1, name: "screen", width: 1920, height: 1080 },
];
const custom = (x: number, y: number, width: number, height: number): ScreenRegion => ({ kind: "custom", x, y, width, height });

describe("which selectors an effect shows", () => {
  it.each([
    ["no capture", [], { screen: false, audio: false }],
    ["screen", ["screen:capture"], { screen: true, audio: false }],
    ["audio", ["audio:capture", "media:album_art"], { screen: false, audio: true }],
    ["both", ["audio:capture", "screen:capture"], { screen: true, audio: true }],
  ])("needs of an effect with %s", (_n, permissions, needs) => expect(sourceNeeds({ permissions })).toEqual(needs));

  it.each([
    // needs, screen loaded, audio loaded, shown
    [{ screen: true, audio: false }, true, false, { screen: true, audio: false }],
    [{ screen: true, audio: false }, false, false, { screen: false, audio: false }],
    [{ screen: false, audio: true }, false, true, { screen: false, audio: true }],
    [{ screen: true, audio: true }, true, false, { screen: false, audio: false }],
    [{ screen: true, audio: true }, false, true, { screen: false, audio: false }],
    [{ screen: true, audio: true }, true, true, { screen: true, audio: true }],
    [{ screen: false, audio: false }, true, true, { screen: false, audio: false }],
  ])("%j with screen loaded %s and audio loaded %s shows %j", (needs, screen, audio, shown) =>
    expect(visibleSources(needs, screen, audio)).toEqual(shown));
});

describe("the screen selectors", () => {
  it("lists each display with its pixel size on the second line", () => {
    expect(displayOptions(displays)).toEqual([
      { value: "0", label: "Left", description: "960x1080" },
      { value: "1", label: "screen", description: "1920x1080" },
    ]);
  });

  it.each([
    ["a known index", displays, 1, "1"],
    ["an index no display has", displays, 7, "0"],
    ["indexes that are not places in the list", [displays[1], { ...displays[0], index: 5 }], 5, "5"],
    ["no displays", [], 0, null],
  ])("selects %s", (_n, list, effective, value) => expect(selectedDisplayValue(list as DisplayInfo[], effective)).toBe(value));

  it.each([
    [custom(10, 20, 300, 40), "10,20 300x40"],
    [{ kind: "top" } as ScreenRegion, undefined],
    [{ kind: "full" } as ScreenRegion, undefined],
  ])("region %j has the value text %s", (region, text) => expect(regionValueText(region)).toBe(text));

  it.each([
    ["digits", "250", 250],
    ["digits followed by other text", "12px", 12],
    ["leading blanks", "  7", 7],
    ["a decimal", "3.9", 3],
    ["an exponent", "1e3", 1],
    ["empty", "", 0],
    ["no number", "abc", 0],
    ["a negative number", "-40", 0],
    ["more than Core stores", "99999999999999999999", 4294967295],
  ])("reads a field holding %s", (_n, text, value) => expect(readRegionField(text)).toBe(value));

  it.each([
    ["the fields as they are", { x: 5, y: 6, w: 70, h: 80 }, custom(5, 6, 70, 80)],
    ["an empty width and height", { x: 0, y: 0, w: 0, h: 0 }, custom(0, 0, 1, 1)],
    ["the first custom choice", DEFAULT_REGION_FIELDS, custom(0, 0, 100, 100)],
  ])("sends %s as a custom region", (_n, fields, region) => expect(customRegion(fields)).toEqual(region));

  const typed = { x: 1, y: 2, w: 3, h: 4 };
  it.each([
    ["the effective custom region first", custom(9, 9, 9, 9), custom(1, 1, 50, 60), { x: 1, y: 1, w: 50, h: 60 }],
    ["the scope's own custom region under an inherited kind", custom(9, 8, 7, 6), { kind: "left" }, { x: 9, y: 8, w: 7, h: 6 }],
    ["the inherited custom region when the scope has none of its own", { kind: "full" }, custom(3, 3, 30, 30), { x: 3, y: 3, w: 30, h: 30 }],
    ["what was typed when neither is custom", { kind: "full" }, { kind: "top" }, typed],
  ])("fills the fields from %s", (_n, selected_region, effective_region, fields) =>
    expect(nextRegionFields(typed, { selected_region, effective_region } as never)).toEqual(fields));

  it.each([
    ["a known display with its size", 1, { displayIndex: 1, displayWidth: 1920, displayHeight: 1080 }],
    ["an unknown display without a size", 4, { displayIndex: 4, displayWidth: null, displayHeight: null }],
  ])("asks the shell for %s", (_n, effective, request) => expect(selectAreaRequest(displays, effective)).toEqual(request));

  it.each([
    ["a drawn rectangle", { x: 50, y: 100, width: 50, height: 200 }, { x: 50, y: 100, w: 50, h: 200 }],
    ["a cancelled selection", null, null],
    ["a zero width", { x: 1, y: 1, width: 0, height: 10 }, null],
    ["a zero height", { x: 1, y: 1, width: 10, height: 0 }, null],
    ["a text where a number belongs", { x: "1", y: 1, width: 10, height: 10 }, null],
    ["a negative position", { x: -1, y: 1, width: 10, height: 10 }, null],
    ["a fraction", { x: 1, y: 1, width: 10.5, height: 10 }, null],
    ["something else", "ok", null],
  ])("takes %s", (_n, result, fields) => expect(drawnRegionFields(result)).toEqual(fields));
});

describe("the audio selector", () => {
  it("puts the default output first, then outputs, then inputs, each by name in the default collation", () => {
    const devices = [inp(0, "mic"), out(3, "Zebra"), inp(1, "Array Mic"), defaultOutput, out(2, "beta"), out(4, "Éclair"), out(5, "alpha")];
    expect(orderAudioDevices(devices).map((d) => d.name)).toEqual([
      "Default Output", "alpha", "beta", "Éclair", "Zebra", "Array Mic", "mic",
    ]);
  });

  it("keeps the default output first although other outputs sort before it", () => {
    expect(orderAudioDevices([out(1, "Aux"), defaultOutput, inp(0, "AAA")]).map((d) => d.index)).toEqual([DEFAULT_OUTPUT_INDEX, 1, 0]);
  });

  it("labels the default output by its own texts and the others by name and description, else by their kind", () => {
    const options = audioOptions([inp(0, "Mic", "USB Mic"), out(2, "Speakers"), defaultOutput, out(1, "HDMI", "")], t);
    expect(options).toEqual([
      { value: String(DEFAULT_OUTPUT_INDEX), kind: "Output", label: "<device.audioDefaultOutput>", description: "<device.audioDefaultOutputDesc>" },
      { value: "1", kind: "Output", label: "HDMI", description: "<device.audioKind.output>" },
      { value: "2", kind: "Output", label: "Speakers", description: "<device.audioKind.output>" },
      { value: "0", kind: "Input", label: "Mic", description: "USB Mic" },
    ]);
  });

  const devices = [inp(0, "Mic"), out(1, "Aux"), defaultOutput];
  it.each([
    ["an input", 0, "0", "device.audioKind.input"],
    ["an output", 1, "1", "device.audioKind.output"],
    ["the default output", DEFAULT_OUTPUT_INDEX, String(DEFAULT_OUTPUT_INDEX), "device.audioKind.output"],
    ["a number no device has: the first option", 9, String(DEFAULT_OUTPUT_INDEX), "common.unknown"],
  ])("with %s in effect selects %s and names its kind", (_n, effective, value, kindKey) => {
    expect(selectedAudioValue(devices, effective)).toBe(value);
    expect(audioKindKey(devices, effective)).toBe(kindKey);
  });

  it("selects nothing without devices", () => {
    expect(selectedAudioValue([], DEFAULT_OUTPUT_INDEX)).toBeNull();
    expect(audioKindKey([], DEFAULT_OUTPUT_INDEX)).toBe("common.unknown");
  });
});
