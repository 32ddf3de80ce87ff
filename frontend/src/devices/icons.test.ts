import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { ICON_MAP } from "./icons";

// The effects shipped beside Core, as their manifests name them.
const pluginsDir = join(import.meta.dirname, "../../../plugins");
const shipped = readdirSync(pluginsDir).map((dir) => {
  const manifest = JSON.parse(readFileSync(join(pluginsDir, dir, "manifest.json"), "utf8")) as { id: string; icon?: string };
  return { id: manifest.id, icon: manifest.icon };
});

describe("the shipped effects' icons", () => {
  it("are five effects, each naming an icon of the icon table", () => {
    expect(shipped).toHaveLength(5);
    expect(shipped.filter((e) => !e.icon || !Object.hasOwn(ICON_MAP, e.icon))).toEqual([]);
  });

  it("are each an icon of its own", () => {
    expect(new Set(shipped.map((e) => ICON_MAP[e.icon ?? ""])).size).toBe(shipped.length);
  });
});
