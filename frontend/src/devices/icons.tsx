import {
  Activity, ArrowRight, AudioLines, Bell, BookOpen, Box, Cast, CircleEllipsis, Component, Cpu, Dot, Ellipsis,
  Gamepad2, Grip, HardDrive, Headphones, Home, Keyboard, Layers, LayoutGrid, Lightbulb, ListFilter, Mic, Monitor,
  Mouse, Music, Power, Puzzle, RefreshCw, Settings, Sliders, Sparkles, Speaker, Sun, Waves, Zap, type LucideIcon,
} from "lucide-react";
import { useState } from "react";

export const ICON_MAP: Record<string, LucideIcon> = {
  Activity, AudioLines, Monitor, Power, Sparkles, Waves, LayoutGrid, Component, Sun, Sliders, RefreshCw, Zap,
  ArrowRight, BookOpen, Puzzle, Music, Cast, Bell, ListFilter, Settings, Home, Dot, Ellipsis, Grip, CircleEllipsis,
  Layers,
};

const warned = new Set<string>();

// An effect's icon by name; an unknown name draws the generic component (and is reported once).
export function DynamicIcon({ name, size = 20 }: { name?: string; size?: number }) {
  const Icon = name ? ICON_MAP[name] : Component;
  if (!Icon) {
    if (!warned.has(name!)) {
      warned.add(name!);
      console.warn(`Unknown icon name: ${name}`);
    }
    return <Component size={size} data-icon="Component" />;
  }
  return <Icon size={size} data-icon={name ?? "Component"} />;
}

const TYPE_ICONS: Record<string, LucideIcon> = {
  Motherboard: Cpu, Dram: Cpu, Gpu: Cpu, Cooler: Cpu, LedStrip: Lightbulb, Light: Lightbulb, Keyboard, Keypad: Keyboard,
  Mouse, MouseMat: Mouse, Headset: Headphones, HeadsetStand: Headphones, Gamepad: Gamepad2, Speaker,
  Storage: HardDrive, Microphone: Mic, Case: Box, Laptop: Monitor, Monitor,
};

import { presetPicture } from "./view";

// The device's own picture, else the preset picture of its type, else a drawn icon.
export function DeviceArtwork({
  imageUrl,
  deviceType,
  name,
  fit = "contain",
  size = 96,
}: {
  imageUrl?: string;
  deviceType?: string;
  name: string;
  fit?: "contain" | "cover";
  size?: number;
}) {
  const sources = [imageUrl?.trim() || null, presetPicture(deviceType)].filter((s): s is string => !!s);
  const [failed, setFailed] = useState(0);
  const key = sources.join("|");
  const [forKey, setForKey] = useState(key);
  if (forKey !== key) {
    setForKey(key);
    setFailed(0);
  }
  const src = sources[failed];
  if (!src) {
    const Icon = TYPE_ICONS[deviceType ?? ""] ?? Component;
    const kind = TYPE_ICONS[deviceType ?? ""] ? (deviceType ?? "") : "generic";
    return (
      <span className="device-artwork icon" data-testid="device-artwork" data-kind={kind} style={{ width: size, height: size }}>
        <Icon size={size * 0.6} />
      </span>
    );
  }
  return (
    <img
      className="device-artwork"
      data-testid="device-artwork"
      src={src}
      alt={`${name} device image`}
      loading="lazy"
      style={{ width: size, height: size, objectFit: fit }}
      onError={() => setFailed((n) => n + 1)}
    />
  );
}
