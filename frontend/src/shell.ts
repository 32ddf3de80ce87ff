// The one way to the desktop shell and its window. In the shell's window the page finds the bridge
// `window.__CORVALT_SHELL__`; in a plain browser there is none and window operations do nothing.

export interface ShellEvent {
  event: string;
  payload: unknown;
}

export interface ShellBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: ShellEvent) => void): () => void;
  platform: string;
  frameworkVersion: string;
}

declare global {
  interface Window {
    __CORVALT_SHELL__?: ShellBridge;
  }
}

function detect(): ShellBridge | null {
  if (typeof window === "undefined") return null;
  return window.__CORVALT_SHELL__ ?? null;
}

// Fixed when the script loads.
const bridge = detect();

export function shellBridge(): ShellBridge | null {
  return bridge;
}

export function isDesktop(): boolean {
  return bridge !== null;
}

export type Platform = "macos" | "windows" | "linux";

export interface PlatformInfo {
  isMacOS: boolean;
  isWindows: boolean;
  isLinux: boolean;
  platform: Platform | null;
}

export function platformInfo(name: string | null | undefined): PlatformInfo {
  const platform = name === "macos" || name === "windows" || name === "linux" ? name : null;
  return {
    isMacOS: platform === "macos",
    isWindows: platform === "windows",
    isLinux: platform === "linux",
    platform,
  };
}

export function currentPlatform(): PlatformInfo {
  return platformInfo(bridge?.platform);
}

// Window operations of the shell's main window; in a browser they do nothing.
export const shellWindow = {
  show: () => windowCall("show"),
  minimize: () => windowCall("minimize"),
  maximize: () => windowCall("maximize"),
  unmaximize: () => windowCall("unmaximize"),
  close: () => windowCall("close"),
  startDragging: () => windowCall("start_dragging"),
  async isMaximized(): Promise<boolean> {
    return bridge ? Boolean(await bridge.invoke("plugin:window|is_maximized")) : false;
  },
  // Subscribes to an event of the shell; nothing happens in a browser.
  listen(event: string, handler: (payload: unknown) => void): () => void {
    if (!bridge) return () => {};
    return bridge.listen(event, (e) => handler(e.payload));
  },
};

async function windowCall(op: string): Promise<void> {
  if (!bridge) return;
  await bridge.invoke(`plugin:window|${op}`);
}
