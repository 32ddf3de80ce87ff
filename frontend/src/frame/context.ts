import { createContext, useContext } from "react";
import type { AppConfigStore } from "../appConfigStore";
import type { CoreApi } from "../coreApi";
import type { Logger } from "../logger";
import type { RpcClient } from "../rpc";
import type { PlatformInfo } from "../shell";
import type { Theme } from "../theme";
import type { UpdateInfo } from "../update";
import { supportedLocales } from "../i18n/locales";

export type ViewKind = "home" | "device-detail" | "settings";

export interface UpdateState {
  appVersion: string | null;
  checking: boolean;
  info: UpdateInfo | null;
  dialogOpen: boolean;
}

export interface CheckOptions {
  openDialogOnUpdate?: boolean;
  showNoUpdateToast?: boolean;
  showErrorToast?: boolean;
  source?: string;
}

export interface FrameValue {
  api: CoreApi;
  client: RpcClient;
  logger: Logger;
  store: AppConfigStore;
  platform: PlatformInfo;
  desktop: boolean;
  frameworkVersion: string;
  theme: Theme;
  setTheme: (t: Theme) => void;
  locale: string;
  setLocale: (code: string) => void;
  t: (key: string, values?: Record<string, unknown>) => string;
  view: ViewKind;
  showView: (v: ViewKind) => void;
  update: UpdateState;
  checkForUpdate: (options?: CheckOptions) => Promise<void>;
  setUpdateDialogOpen: (open: boolean) => void;
}

export const FrameContext = createContext<FrameValue | null>(null);

export function useFrame(): FrameValue {
  const v = useContext(FrameContext);
  if (!v) throw new Error("useFrame outside the frame");
  return v;
}

// The locale hook of the screens: the current locale, its text direction, the switch and `t`.
export function useLocale() {
  const { locale, setLocale, t } = useFrame();
  const dir: "ltr" | "rtl" = typeof document !== "undefined" && document.documentElement.dir === "rtl" ? "rtl" : "ltr";
  return { locale, dir, setLocale, t, supportedLocales };
}
